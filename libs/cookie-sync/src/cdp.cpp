/*
 * Turns cookie records into the parameter objects of the DevTools command Network.setCookies and
 * sends them through the executor as one batch.
 */
#include "vorlix/cookie_sync/cdp.h"

namespace vorlix::cookie_sync {

json::Json cookie_to_cdp_param(const CookieRecord& r) {
  json::Json out = json::Json::object();
  out["domain"] = r.domain;
  // A missing, zero or negative expiry is left out, which DevTools reads as a session cookie.
  if (r.expires && *r.expires > 0) out["expires"] = static_cast<double>(*r.expires);
  if (r.http_only) out["httpOnly"] = *r.http_only;
  out["name"] = r.name;
  out["path"] = r.path;
  if (r.same_site) out["sameSite"] = std::string(r.same_site->text());
  if (r.secure) out["secure"] = *r.secure;
  out["value"] = r.value;
  return out;
}

boost::asio::awaitable<CookieStatus> CookieEngine::inject(std::vector<CookieRecord> cookies) const {
  json::Json entries = json::Json::array();
  for (const auto& cookie : cookies) {
    // Browsers refuse SameSite=None without Secure, so such a record is skipped without an error;
    // an unset `secure` counts as not secure.
    if (cookie.same_site && *cookie.same_site == SameSite::None && cookie.secure != true) continue;
    entries.push_back(cookie_to_cdp_param(cookie));
  }
  if (entries.empty()) co_return CookieStatus{};
  json::Json params = json::Json::object();
  params["cookies"] = std::move(entries);
  auto reply = co_await executor_->execute("Network.setCookies", std::move(params));
  if (!reply) co_return std::unexpected(reply.error());
  co_return CookieStatus{};
}

}  // namespace vorlix::cookie_sync
