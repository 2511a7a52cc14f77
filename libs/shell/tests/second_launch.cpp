// A later start of a single-instance program: hands its arguments to the running
// instance and ends. It never opens a window, so it runs without a display.
//
//   shell_second_launch <socket> [args...]
// The program sees itself started with [args...] (its own path first).

#include <string>
#include <vector>

#include "vorlix/shell/app.h"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::vector<std::string> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  return vorlix::shell::Builder{}.single_instance({argv[1], nullptr}).run(vorlix::shell::Context{}, args);
}
