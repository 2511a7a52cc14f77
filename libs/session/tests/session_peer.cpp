// A second process for tests that need the session lock or a refresh to happen
// somewhere else than in the test process itself.
//
//   session_peer hold <total_ms> [<store_at_ms> <session-file>]
//     takes the lock, prints "held", optionally stores the record read from
//     <session-file> after <store_at_ms>, releases after <total_ms>.
//   session_peer hold-until-eof
//     takes the lock, prints "held", and releases it when its input ends.
//   session_peer refresh <base>
//     prints the token get_valid_token gives, or "error: <message>".

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "vorlix/files/files.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/session/lock.h"
#include "vorlix/session/refresh.h"
#include "vorlix/session/store.h"

using namespace vorlix::session;
using std::chrono::milliseconds;

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "hold" && argc >= 3) {
    const auto started = std::chrono::steady_clock::now();
    auto held = lock::acquire_default();
    if (!held) {
      std::cout << "busy" << std::endl;
      return 2;
    }
    std::cout << "held" << std::endl;
    const long total = std::stol(argv[2]);
    if (argc >= 5) {
      std::this_thread::sleep_until(started + milliseconds(std::stol(argv[3])));
      auto text = vorlix::files::read_all(argv[4]);
      auto record = text ? parse_file_text(*text) : std::unexpected(text.error());
      if (!record || !store::write_unlocked(*record)) {
        std::cout << "store failed" << std::endl;
        return 3;
      }
      std::cout << "stored" << std::endl;
    }
    std::this_thread::sleep_until(started + milliseconds(total));
    return 0;
  }
  if (verb == "hold-until-eof") {
    auto held = lock::acquire_default();
    if (!held) {
      std::cout << "busy" << std::endl;
      return 2;
    }
    std::cout << "held" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  }
  if (verb == "refresh" && argc >= 3) {
    auto token = refresh::get_valid_token("cli", vorlix::cloud_client::Endpoint(argv[2]));
    if (token) {
      std::cout << *token << std::endl;
    } else {
      std::cout << "error: " << token.error().message() << std::endl;
    }
    return 0;
  }
  std::cerr << "usage: session_peer hold <ms> [<store_at_ms> <file>] | hold-until-eof | refresh <base>\n";
  return 64;
}
