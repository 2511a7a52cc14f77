// The mail pull in a process of its own, as the app runs it, until it is killed:
//
//   mail_pull_driver <api base> <token> <mail CA file>
//
// The holder id comes from the holder file under $HOME, as the app's.
#include <unistd.h>

#include <cstdio>

#include "vorlix/mail_pull/holder.h"
#include "vorlix/mail_pull/loop.h"
#include "vorlix/runtime/runtime.h"

int main(int argc, char** argv) {
  using namespace vorlix;
  if (argc != 4) return 2;
  auto holder = mail_pull::load_or_create_holder();
  if (!holder) {
    std::fprintf(stderr, "%s\n", holder.error().message.c_str());
    return 2;
  }
  runtime::Pools pools;
  mail_pull::MailPullSettings settings;
  settings.pull.ca_file = argv[3];
  mail_pull::MailPull pull(pools.executors(), settings);
  pull.start(argv[1], argv[2], *holder);
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
