#pragma once
// Waiting (real time, generous) for what a peer or a background loop does after the
// call under test returned.

#include <chrono>
#include <thread>

namespace vorlix::mail_pull::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorlix::mail_pull::testing
