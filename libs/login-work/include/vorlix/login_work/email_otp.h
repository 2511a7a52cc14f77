#pragma once
// Waiting for the e-mail one-time code the cloud holds for a shop. A session fixes
// since when codes count and how long it may be used, and hands each code out at most
// once, so one login never types the same code twice.
//
//   login_work::EmailOtpSession otp(/*lookback=*/false);
//   auto code = co_await otp.fetch_with_interval(cloud, jwt, shop, 120000, 3s);
//
// Failures: "Email OTP timed out", "Email OTP rejected (HTTP 404)",
// "Email OTP response invalid", "Email OTP HTTP client unavailable". Network failures
// and 1xx/3xx/5xx replies are polled again until the deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::login_work {

namespace asio = boost::asio;

// How long one session may be polled, from its creation.
inline constexpr std::chrono::seconds kEmailOtpSessionLife{480};
// The longest single fetch, whatever the caller asks for.
inline constexpr std::uint64_t kEmailOtpMaxWaitMs = 120000;
// How far back a session with look-back lets codes count.
inline constexpr std::uint64_t kEmailOtpLookbackMs = 30000;

class EmailOtpSession {
 public:
  // Now, by the system's clocks.
  explicit EmailOtpSession(bool lookback);
  // At the given clock readings (a wall clock before the epoch reads as 0).
  EmailOtpSession(bool lookback, std::chrono::system_clock::time_point wall_now,
                  std::chrono::steady_clock::time_point monotonic_now);

  // Milliseconds since the epoch; codes the cloud received earlier do not count.
  std::uint64_t since_ms() const { return since_ms_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Polls GET {base}/seller/shops/{shop}/email-otp?sinceMs=... every `interval` until
  // a code this session has not handed out arrives, for at most min(max_wait_ms,
  // 120000) ms and never past the session's deadline. The caller runs on a strand.
  asio::awaitable<Result<std::string>> fetch_with_interval(cloud_client::Endpoint cloud, std::string jwt,
                                                           std::string shop,
                                                           std::uint64_t max_wait_ms,
                                                           std::chrono::milliseconds interval);

 private:
  struct Seen;
  std::uint64_t since_ms_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<Seen> seen_;  // shared with a poll still winding down after its deadline
};

// A reply's code: `code` inside `data`, or the reply's own `code` without `data`.
// Null: no code yet (nothing). Six ASCII digits: the code. Missing or anything else:
// "Email OTP response invalid".
Result<std::optional<std::string>> parse_code(const json::Json& reply);

}  // namespace vorlix::login_work
