/*
 * Hands out an access token that is still fresh, renewing the stored session when needed. The fast
 * path reads the session without a lock. Otherwise the lock is taken, the session is read again,
 * and the refresher runs and its result is stored before the lock goes. Holding the lock across
 * the network request keeps two processes that honour it from spending the same refresh token at
 * once.
 */
#include "vorlix/session/refresh.h"

#include <chrono>
#include <limits>
#include <thread>

#include "vorlix/cloud_client/client.h"
#include "vorlix/json/member.h"
#include "vorlix/url/url.h"
#include "vorlix/session/lock.h"
#include "vorlix/session/store.h"

namespace vorlix::session {
namespace {

// now + 1000 × seconds, saturating: an absurd expires_in must not wrap around.
std::int64_t expiry_after(std::int64_t now, std::int64_t seconds) {
  // With now = 1000, 3600 seconds gives 3601000. A lifetime of 10^16 seconds overflows the
  // multiplication and gives the largest value, while a hugely negative one gives the smallest and
  // so reads as expired.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ms;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return seconds > 0 ? kMax : kMin;
  std::int64_t at;
  if (__builtin_add_overflow(now, ms, &at)) return ms > 0 ? kMax : kMin;
  return at;
}

}  // namespace

// Builds the next session from the reply and fills gaps from the current one. The user key is
// carried over unchanged, whatever the reply says. Nothing is stored here; that is left to the
// caller, which holds the lock.
Result<Session> refresh_via_core(const cloud_client::Endpoint& cloud, const Session& current) {
  json::Json body = json::Json::object();
  body["refreshToken"] = current.refresh_token;
  if (current.org_id) body["organizationId"] = *current.org_id;

  auto call = cloud_client::Call::post_json({"auth", "refresh"}, body).with_limit(std::chrono::seconds(30));
  // A proxy never sees a refresh sent to this machine.
  call.proxy = url::is_loopback_url(cloud.base()) ? cloud_client::ProxyRule::off : cloud_client::ProxyRule::system;
  auto reply = cloud_client::send(cloud, call);
  // A nonzero status means the server answered, so the status is reported; with zero there is only
  // the transport's detail to show.
  if (!reply && reply.error().status != 0) {
    return fail(cloud_client::error_kind(reply.error()), "refresh HTTP " + cloud_client::status_text(reply.error().status));
  }
  if (!reply) return fail(cloud_client::error_kind(reply.error()), "refresh 请求失败: " + reply.error().detail);

  auto parsed = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!parsed) return fail(Errc::unavailable, "refresh 解析失败: " + parsed.error().message);
  const json::Json& v = *parsed;
  auto access = json::text_member(v, "access_token");
  if (!access) return fail(Errc::unavailable, "refresh 响应无 access_token");

  // Read after the reply arrives, so the lifetime counts from receipt rather than from sending.
  const std::int64_t now = now_ms();
  Session next;
  next.version = 1;
  next.access_token = *access;
  // A reply without a refresh token keeps the current one; dropping it would make the next refresh
  // impossible. The ID token on the next line has no such fallback and becomes absent.
  next.refresh_token = json::text_member(v, "refresh_token").value_or(current.refresh_token);
  next.id_token = json::text_member(v, "id_token");
  // Without a usable lifetime the token is taken to last the usual hour.
  next.expires_at = expiry_after(now, json::i64_member(v, "expires_in").value_or(3600));
  auto org_id = json::text_member(v, "org_id");
  next.org_id = org_id ? std::move(org_id) : current.org_id;
  next.user_key = current.user_key;
  // An array replaces the scopes, even when empty, and elements that are not strings are dropped.
  // A missing or differently typed member keeps the current scopes.
  if (const auto* s = json::member(v, "scopes"); s && s->is_array()) {
    for (const auto& element : *s) {
      if (element.is_string()) next.scopes.push_back(element.get<std::string>());
    }
  } else {
    next.scopes = current.scopes;
  }
  next.updated_at = now_ms();
  next.updated_by = "cli";
  return next;
}

}  // namespace vorlix::session

namespace vorlix::session::refresh {

SessionResult<std::string> get_valid_token(const std::string& updated_by, const cloud_client::Endpoint& cloud) {
  return get_valid_token_with(updated_by, cloud, refresh_via_core, Timing{});
}

// The refresher and the timing are parameters, so the locking steps can run without a network.
SessionResult<std::string> get_valid_token_with(const std::string& updated_by, const cloud_client::Endpoint& cloud,
                                                const Refresher& refresher, const Timing& timing) {
  if (auto stored = store::read(); stored && is_fresh(*stored)) return stored->access_token;

  auto held = lock::acquire_with_timeout(timing.lock_timeout_ms);
  if (!held) {
    // Someone else is refreshing; give them a little longer to store the result.
    for (int i = 0; i < timing.rereads; ++i) {
      std::this_thread::sleep_for(timing.reread_pause);
      if (auto stored = store::read(); stored && is_fresh(*stored)) return stored->access_token;
    }
    return std::unexpected(SessionError::busy());
  }

  // Read again under the lock: another process may have refreshed, or signed out, while this one
  // waited. Without this, an already replaced refresh token could be sent.
  auto stored = store::read();
  if (!stored) return std::unexpected(SessionError::no_session());
  if (is_fresh(*stored)) return stored->access_token;

  auto next = refresher(cloud, *stored);
  if (!next) return std::unexpected(SessionError::refresh(std::move(next.error().message)));
  // A refresher that names an updater keeps it; the caller's name fills only an empty one.
  if (next->updated_by.empty()) next->updated_by = updated_by;
  // If storing fails, the caller gets the error and not the new token.
  if (auto written = store::write_unlocked(*next); !written) return std::unexpected(written.error());
  return next->access_token;
}

}  // namespace vorlix::session::refresh
