#pragma once
// Helpers shared by the client's tests: running a coroutine to its end, short limits,
// and DevTools replies for the fake peer.

#include <chrono>
#include <string>

#include "vorlix/cdp/error.h"
#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::cdp::testkit {

using namespace std::chrono_literals;
using json::Json;
using testsupport::FakeDevtools;
using testsupport::Send;

template <class T>
T run(asio::awaitable<T> work) {
  return testsupport::block_on(std::move(work));
}

inline void run(asio::awaitable<void> work) { testsupport::block_on(std::move(work)); }

// Where the client's blocking calls go: the tests' own run time.
inline asio::any_io_executor blocking() { return testsupport::run_time().blocking; }

// The product's limits, with the waits a test provokes made short. Connecting and a
// reply keep seconds: on a loaded machine (sanitizers, browsers beside, two cores) a
// connection or a reply meant to come can take longer than half a second. A test that
// provokes the reply limit sets a short one itself.
inline Limits quick() {
  Limits limits;
  limits.reply = 30s;
  limits.socket.connect = 5s;
  limits.socket.send = 500ms;
  limits.socket.close = 500ms;
  return limits;
}

// `quick()` for a test that provokes the connect limit itself.
inline Limits quick_connect() {
  Limits limits = quick();
  limits.socket.connect = 500ms;
  return limits;
}

inline Send reply(const Json& request, Json result) {
  return Send::json({{"id", request.at("id")}, {"result", std::move(result)}});
}

inline std::string text_of(const CdpError& error) { return error.message(); }
inline std::string text_of(const Error& error) { return error.message; }

inline std::string error_of(const auto& result) { return result ? std::string("<ok>") : text_of(result.error()); }

// The value as text, or the error's text.
inline std::string value_or_error(const auto& result) {
  if (!result) return text_of(result.error());
  return std::string(*result);
}

}  // namespace vorlix::cdp::testkit
