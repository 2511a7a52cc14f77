#pragma once
// Waiting in a test for something another thread or process brings about: `ready` is
// asked every `tick` until it holds, and once more when `limit` has passed. Limits are
// generous, for a loaded machine; a test never waits on the product's own short limits.
//
//   ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(marker); }));

#include <chrono>
#include <thread>

namespace vorlix::testsupport {

template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds tick = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(tick);
  }
  return static_cast<bool>(ready());
}

}  // namespace vorlix::testsupport
