/*
 * Polls the cloud for a shop's emailed one-time code until a fresh one arrives, the server rejects
 * the request, the reply is malformed or time runs out. Each reply is first reduced to a Poll, and
 * the loop in fetch_with_interval then decides whether to stop or wait and ask again. The session
 * holds the start time sent with each request, an overall deadline and the codes already handed
 * out, so later fetches on it continue from the earlier ones.
 */
#include "vorlix/login_work/email_otp.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "vorlix/cloud_client/async.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::login_work {

// Held through a shared_ptr, so a polling loop keeps its own reference to the set and its mutex.
struct EmailOtpSession::Seen {
  std::mutex mutex;
  std::set<std::string> codes;
};

namespace {

constexpr std::string_view kInvalid = "Email OTP response invalid";
constexpr std::chrono::seconds kPollRequestLimit{10};

// A clock set before 1970 gives 0; casting the negative count would give a huge start time.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool six_digits(const std::string& code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How one poll ended, before the session's bookkeeping.
struct Poll {
  // retry and empty lead to another poll, rejected and invalid end the fetch, and code ends it if
  // the session has not handed that code out before.
  enum class Kind { retry, rejected, invalid, empty, code } kind;
  int status = 0;
  std::string code;
};

Poll poll_of(const cloud_client::CloudResult<cloud_client::Reply>& reply) {
  if (!reply) {
    const int status = reply.error().status;
    // A 4xx ends the fetch at once. A 503, or no status at all, falls through to retry unless the
    // reply was too large.
    if (status >= 400 && status < 500) return {Poll::Kind::rejected, status};
    // A reply past the cap is no code either.
    if (reply.error().kind == cloud_client::CloudErrc::too_large) return {Poll::Kind::invalid};
    return {Poll::Kind::retry, status};
  }
  const int status = reply->status;
  auto body = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!body) return {Poll::Kind::invalid};
  auto code = parse_code(*body);
  // Two levels: a failed result is a malformed reply, while a good result holding no code means
  // the mail has not come yet.
  if (!code) return {Poll::Kind::invalid};
  if (!*code) return {Poll::Kind::empty};
  return {Poll::Kind::code, status, std::move(**code)};
}

}  // namespace

EmailOtpSession::EmailOtpSession(bool lookback)
    : EmailOtpSession(lookback, std::chrono::system_clock::now(), std::chrono::steady_clock::now()) {}

// The start time sent to the server needs the wall clock; the deadline uses the steady clock, so a
// clock change can't stretch or shorten it.
EmailOtpSession::EmailOtpSession(bool lookback, std::chrono::system_clock::time_point wall_now,
                                 std::chrono::steady_clock::time_point monotonic_now)
    : since_ms_(0), deadline_(monotonic_now + kEmailOtpSessionLife), seen_(std::make_shared<Seen>()) {
  const auto now_ms = epoch_ms(wall_now);
  // Both values are unsigned, so a time smaller than the lookback must become 0 before the
  // subtraction could wrap.
  since_ms_ = lookback ? (now_ms > kEmailOtpLookbackMs ? now_ms - kEmailOtpLookbackMs : 0) : now_ms;
}

Result<std::optional<std::string>> parse_code(const json::Json& reply) {
  const json::Json* object = &reply;
  // Both {"code":"123456"} and {"data":{"code":"123456"}} are accepted. Once "data" is present it
  // alone is searched, so {"data":null,"code":"123456"} is invalid.
  if (reply.is_object() && reply.contains("data")) object = &reply["data"];
  if (!object->is_object() || !object->contains("code")) return fail(std::string(kInvalid));
  const auto& code = (*object)["code"];
  if (code.is_null()) return std::optional<std::string>();
  // The code must be text: "012345" passes with its leading zero, while the number 123456 or a
  // five-digit string is invalid.
  if (code.is_string() && six_digits(code.get<std::string>())) return std::optional<std::string>(code.get<std::string>());
  return fail(std::string(kInvalid));
}

asio::awaitable<Result<std::string>> EmailOtpSession::fetch_with_interval(cloud_client::Endpoint cloud,
                                                                          std::string jwt, std::string shop,
                                                                          std::uint64_t max_wait_ms,
                                                                          std::chrono::milliseconds interval) {
  const auto wait_ms = std::min(max_wait_ms, kEmailOtpMaxWaitMs);
  const auto now = std::chrono::steady_clock::now();
  // The session's own deadline also binds, so a late fetch may get less than it asked for, or no
  // time at all.
  const auto deadline = std::min(now + std::chrono::milliseconds(wait_ms), deadline_);

  auto request = cloud_client::Call::get({"seller", "shops", shop, "email-otp"})
                     .with_query("sinceMs", std::to_string(since_ms_))
                     .with_bearer(std::move(jwt))
                     .with_limit(kPollRequestLimit);

  log::warn("[seller-otp] polling started shop={} transport=core max_wait_ms={}", shop, wait_ms);

  // Everything the loop needs comes in as a parameter by value, so the coroutine's frame owns it.
  auto loop = [](cloud_client::Endpoint cloud, cloud_client::Call request, std::string shop,
                 std::chrono::milliseconds interval, std::shared_ptr<Seen> seen) -> asio::awaitable<Result<std::string>> {
    std::uint64_t failures = 0;
    for (;;) {
      auto exchange = cloud_client::async_send(cloud, request);
      Poll poll = poll_of(co_await std::move(exchange));
      switch (poll.kind) {
        case Poll::Kind::rejected:
          log::warn("[seller-otp] rejected shop={} status={}", shop, poll.status);
          co_return fail("Email OTP rejected (HTTP " + std::to_string(poll.status) + ")");
        case Poll::Kind::invalid:
          co_return fail(std::string(kInvalid));
        case Poll::Kind::retry:
          ++failures;
          // Logs failures 1, 10, 20 and so on. An empty reply in between does not reset the count.
          if (failures == 1 || failures % 10 == 0) {
            log::warn("[seller-otp] temporarily unavailable shop={} retry={}", shop, failures);
          }
          break;
        case Poll::Kind::empty:
          break;
        case Poll::Kind::code: {
          // Checked and taken in one step: two fetches on this session never share a code.
          std::lock_guard lock(seen->mutex);
          // insert reports false for a code handed out earlier, such as an old mail the server
          // still returns; the loop then waits for another. The lock is gone before the next
          // co_await.
          if (seen->codes.insert(poll.code).second) {
            log::warn("[seller-otp] fresh code available shop={}", shop);
            co_return std::move(poll.code);
          }
          break;
        }
      }
      if (!co_await runtime::sleep_for(interval)) co_return fail("Email OTP timed out");
    }
  };
  auto polling = loop(std::move(cloud), std::move(request), shop, interval, seen_);
  const auto remaining = deadline - std::chrono::steady_clock::now();
  // The deadline may already have passed, so a negative remainder is raised to zero.
  auto result = co_await runtime::with_timeout(std::move(polling), std::max(remaining, remaining.zero()));
  // An empty outer result is the time limit; the inner one carries the loop's own code or failure.
  if (!result) {
    log::warn("[seller-otp] deadline reached shop={}", shop);
    co_return fail("Email OTP timed out");
  }
  co_return std::move(*result);
}

}  // namespace vorlix::login_work
