#pragma once
// Helpers shared by the client's tests: running a coroutine to its end, short limits,
// and DevTools replies for the fake peer.

#include <chrono>
#include <string>

#include "vorlix/cdp/run.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::cdp::testkit {

using namespace std::chrono_literals;
using json::Json;
using testsupport::FakeDevtools;
using testsupport::Send;

template <class T>
T run(asio::awaitable<T> work) {
  return block_on(std::move(work));
}

inline void run(asio::awaitable<void> work) { block_on(std::move(work)); }

// The product's limits, with the waits a test provokes made short.
inline Limits quick() {
  Limits limits;
  limits.reply = 300ms;
  limits.socket.connect = 500ms;
  limits.socket.send = 500ms;
  limits.socket.close = 500ms;
  return limits;
}

inline Send reply(const Json& request, Json result) {
  return Send::json({{"id", request.at("id")}, {"result", std::move(result)}});
}

inline std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

}  // namespace vorlix::cdp::testkit
