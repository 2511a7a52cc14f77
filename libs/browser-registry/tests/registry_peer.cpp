// Another process that works on the shared registry, for the cross-process tests.
//
//   browser_registry_peer churn <prefix> <n>
//     upserts the entries <prefix>-0 … <prefix>-<n-1>, then removes the odd ones;
//     prints "done", or "failed: <message>" and exits 1.
//   browser_registry_peer hold
//     takes .state.lock, prints "held"; for every line on its input prints whether
//     state.json has an entry "waiter" ("present"/"absent"); releases at end of input.
//   browser_registry_peer cycle <prefix> <n>
//     n operations, each upsert of <prefix>-<k> followed by its removal (the last one
//     may be an upsert left standing); prints "done", or "failed: <k>: <message>".
//   browser_registry_peer big <file-size-limit>
//     upserts "big" with a DevTools URL longer than the limit lets it write;
//     prints "written" or "failed: <message>".
//   browser_registry_peer killed <file-size-limit>
//     the same write, but the system kills the process (SIGXFSZ) while it writes its
//     temporary file, lock held.

#include <signal.h>
#include <sys/resource.h>

#include <iostream>
#include <string>

#include "vorlix/browser_registry/state.h"
#include "vorlix/files/files.h"
#include "vorlix/files/lock.h"
#include "vorlix/paths/paths.h"

using namespace vorlix::browser_registry;

namespace {

LaunchedBrowser sample(std::string account, std::uint32_t pid) {
  return LaunchedBrowser{.account_id = std::move(account),
                         .profile_id = "profile",
                         .cdp_port = 9100,
                         .pid = pid,
                         .cdp_url = "ws://127.0.0.1:9100/devtools/browser/x",
                         .launched_by = "peer"};
}

int churn(const std::string& prefix, int n) {
  for (int k = 0; k < n; ++k) {
    if (auto done = upsert_shared_state(sample(prefix + "-" + std::to_string(k), 1000 + k)); !done) {
      std::cout << "failed: " << done.error().message << std::endl;
      return 1;
    }
  }
  for (int k = 1; k < n; k += 2) {
    if (auto done = remove_from_shared_state(prefix + "-" + std::to_string(k)); !done) {
      std::cout << "failed: " << done.error().message << std::endl;
      return 1;
    }
  }
  std::cout << "done" << std::endl;
  return 0;
}

int hold() {
  auto dir = vorlix::paths::vorlix_dir();
  if (!dir || !vorlix::files::create_dirs(*dir)) return 2;
  auto held = vorlix::files::LockFile::acquire(*dir / kStateLockName);
  if (!held) {
    std::cout << "busy" << std::endl;
    return 2;
  }
  std::cout << "held" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << (read_shared_state().contains("waiter") ? "present" : "absent") << std::endl;
  }
  return 0;
}

int cycle(const std::string& prefix, int n) {
  for (int op = 0; op < n; ++op) {
    const auto id = prefix + "-" + std::to_string(op / 2);
    auto done = op % 2 == 0 ? upsert_shared_state(sample(id, 1000 + static_cast<std::uint32_t>(op)))
                            : remove_from_shared_state(id);
    if (!done) {
      std::cout << "failed: " << op << ": " << done.error().message << std::endl;
      return 1;
    }
  }
  std::cout << "done" << std::endl;
  return 0;
}

// `killed`: the write past the limit ends the process, as a kill -9 would mid-write.
int big(long limit, bool killed) {
  if (killed) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
  } else {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  }
  rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
  auto browser = sample("big", 1);
  browser.cdp_url = std::string(static_cast<std::size_t>(limit) * 2, 'x');
  if (auto done = upsert_shared_state(browser); !done) {
    std::cout << "failed: " << done.error().message << std::endl;
    return 0;
  }
  std::cout << "written" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "churn" && argc == 4) return churn(argv[2], std::stoi(argv[3]));
  if (verb == "hold") return hold();
  if (verb == "cycle" && argc == 4) return cycle(argv[2], std::stoi(argv[3]));
  if (verb == "big" && argc == 3) return big(std::stol(argv[2]), false);
  if (verb == "killed" && argc == 3) return big(std::stol(argv[2]), true);
  std::cerr << "usage: browser_registry_peer churn <prefix> <n> | cycle <prefix> <n> | hold | big <limit>"
               " | killed <limit>\n";
  return 64;
}
