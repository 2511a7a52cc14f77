// A separate process of the same user for the spawn-lock tests. Writes one line to the
// result file, then waits for its standard input to end:
//   start_helper hold <result>                 takes the spawn lock: "held" or "busy"
//   start_helper start <result> <core base> <user key> <enterprise id> <attempts> <pause ms>
//                                              attach_or_spawn: "spawned <pid> <ws url>",
//                                              "attached <ws url>" or "failed <text>"
// A gateway it spawned is stopped (and reaped) before it exits.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>

#include "vorlix/agent_runtime/attach_or_spawn.h"
#include "vorlix/agent_runtime/shutdown.h"
#include "vorlix/testsupport/block_on.h"

namespace {

void wait_for_end_of_input() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

void report(const char* file, const std::string& line) {
  const std::string temp = std::string(file) + ".tmp";
  std::ofstream(temp) << line << "\n";
  std::rename(temp.c_str(), file);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlix::agent_runtime;
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "hold") {
    auto lock = SpawnLock::try_acquire();
    report(argv[2], !lock ? "failed " + lock.error().display() : *lock ? "held" : "busy");
    wait_for_end_of_input();
    return 0;
  }
  if (mode != "start" || argc != 8) {
    std::fprintf(stderr, "usage: start_helper hold <result> | start <result> <core> <user key> <enterprise> <n> <ms>\n");
    return 2;
  }
  SpawnOpts opts{"", argv[3], argv[4], std::string(argv[5])};
  CoordinatorSettings settings;
  settings.attach_attempts = std::stoi(argv[6]);
  settings.attach_pause = std::chrono::milliseconds(std::stoi(argv[7]));
  auto acquired = vorlix::testsupport::block_on(attach_or_spawn(vorlix::testsupport::run_time(), opts, settings));
  if (!acquired) {
    report(argv[2], "failed " + acquired.error().display());
    wait_for_end_of_input();
    return 0;
  }
  if (auto* spawned = std::get_if<SpawnedRuntime>(&*acquired)) {
    report(argv[2], "spawned " + std::to_string(spawned->pid) + " " + spawned->endpoint.ws_url);
    wait_for_end_of_input();
    (void)shutdown_singleton();
    (void)spawned->child.wait();
    return 0;
  }
  report(argv[2], "attached " + std::get<OpenclawEndpoint>(*acquired).ws_url);
  wait_for_end_of_input();
  return 0;
}
