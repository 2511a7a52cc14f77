/*
 * Reads a profile's stored cookie state from the cloud's browser-states resource and sends cookie
 * changes to it as a PATCH. The blocking methods check the profile id, build a call that carries
 * the bearer token, and hand it to one shared exchange, which sends it, parses the reply and maps
 * failures to error kinds. The awaitable methods run that same blocking code on an executor the
 * caller supplies. A fetched state keeps its cookies as JSON text until a separate step parses
 * them into records; outgoing records become wire items whose JSON is written piece by piece.
 */
#include "vorlix/cookie_sync/client.h"

#include <array>
#include <cmath>
#include <limits>

#include "json_text.h"
#include "vorlix/url/url.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/json/fields.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::cookie_sync {

namespace {

namespace asio = boost::asio;
using Kind = CookieSyncError::Kind;

constexpr std::array<std::string_view, 9> kItemFields = {"name",     "value",    "domain",         "path",   "secure",
                                                         "httpOnly", "sameSite", "expirationDate", "storeId"};
constexpr std::array<std::string_view, 4> kStateFields = {"profileId", "cookies", "cookieHash", "cookieVersion"};
constexpr std::array<std::string_view, 3> kUpdateFields = {"profileId", "cookieHash", "cookieVersion"};
// A stored state carries the profile's whole cookie jar as text; thousands of cookies
// fit many times over.
constexpr std::size_t kMaxStateBytes = 32u << 20;

// Leaves `status` unset, since this kind stands for an exchange that gave no HTTP error status:
// nothing usable came back, or a success body could not be decoded.
CookieSyncError rest_request(std::string context, std::string detail) {
  return CookieSyncError{.kind = Kind::RestRequest, .context = std::move(context), .detail = std::move(detail)};
}

// Reads the nine fields in a fixed order and stops at the first that fails, so with several bad
// fields the error names the earliest in this order. The four texts are required; the other five
// may be absent.
Result<SellerCookieItem> item_from_value(const json::Json& value) {
  auto f = json::Fields::of(value, {.struct_name = "SellerCookieItem", .names = kItemFields});
  if (!f) return std::unexpected(f.error());
  SellerCookieItem item;
  auto name = f->string("name");
  if (!name) return std::unexpected(name.error());
  auto val = f->string("value");
  if (!val) return std::unexpected(val.error());
  auto domain = f->string("domain");
  if (!domain) return std::unexpected(domain.error());
  auto path = f->string("path");
  if (!path) return std::unexpected(path.error());
  auto secure = f->opt_boolean("secure");
  if (!secure) return std::unexpected(secure.error());
  auto http_only = f->opt_boolean("httpOnly");
  if (!http_only) return std::unexpected(http_only.error());
  auto same_site = f->opt_string("sameSite");
  if (!same_site) return std::unexpected(same_site.error());
  auto expiration = f->opt_f64("expirationDate");
  if (!expiration) return std::unexpected(expiration.error());
  auto store_id = f->opt_string("storeId");
  if (!store_id) return std::unexpected(store_id.error());
  item.name = std::move(*name);
  item.value = std::move(*val);
  item.domain = std::move(*domain);
  item.path = std::move(*path);
  item.secure = *secure;
  item.http_only = *http_only;
  item.same_site = std::move(*same_site);
  item.expiration_date = *expiration;
  item.store_id = std::move(*store_id);
  return item;
}

// An empty list still gives "[]", so the payload's keys keep an array as their value.
void append_items(std::string& out, const std::vector<SellerCookieItem>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(to_text(items[i]));
  }
  out.push_back(']');
}

// One exchange; the 2xx body goes to `decode`. Any other status is RestApi with the
// body as far as it could be read (a body that broke off counts as empty).
template <class T>
CookieResult<T> exchange(const cloud_client::Endpoint& cloud, const cloud_client::Call& call,
                         Result<T> (*decode)(const json::Json&)) {
  const auto url = cloud_client::url_of(cloud, call);
  auto reply = cloud_client::send(cloud, call);
  // A nonzero status means the server did answer, and it is kept so that callers can tell one
  // refusal from another. With status 0 there is no answer to report, and the failure falls
  // through to RestRequest below.
  if (!reply && reply.error().status != 0) {
    return std::unexpected(CookieSyncError{.kind = Kind::RestApi,
                                           .context = url,
                                           .detail = std::move(reply.error().detail),
                                           .status = static_cast<std::uint16_t>(reply.error().status)});
  }
  if (!reply) return std::unexpected(rest_request(url, std::move(reply.error().detail)));
  // From here on the server has reported success. A body that cannot be parsed or decoded still
  // ends as RestRequest, so after a PATCH that error does not prove that the change was not
  // applied.
  auto parsed = json::parse(reply->body);
  if (!parsed)
    return std::unexpected(rest_request(url, "error decoding response body: " + parsed.error().message));
  auto value = decode(*parsed);
  if (!value)
    return std::unexpected(rest_request(url, "error decoding response body: " + value.error().message));
  return std::move(*value);
}

}  // namespace

// Copies a zero or negative expiry as it is, although `to_record` drops one: `expires` 0 goes out
// as expirationDate 0 and comes back as no expiry. The conversion to double is exact only up to
// 2^53 in magnitude, far beyond real dates in seconds. `store_id` stays unset because a record has
// no such field.
SellerCookieItem SellerCookieItem::from_record(const CookieRecord& r) {
  SellerCookieItem item;
  item.name = r.name;
  item.value = r.value;
  item.domain = r.domain;
  item.path = r.path;
  item.secure = r.secure;
  item.http_only = r.http_only;
  if (r.same_site) item.same_site = std::string(r.same_site->text());
  if (r.expires) item.expiration_date = static_cast<double>(*r.expires);
  return item;
}

// The way back into a record loses `store_id`, so an item read from the cloud and sent again no
// longer names its store.
CookieRecord SellerCookieItem::to_record() const {
  CookieRecord r;
  r.name = name;
  r.value = value;
  r.domain = domain;
  r.path = path;
  r.secure = secure;
  r.http_only = http_only;
  if (same_site) r.same_site = SameSite::from_str_loose(*same_site);
  // The test also turns away NaN, which compares false with everything, so the cast below never
  // sees it.
  if (expiration_date && *expiration_date > 0.0) {
    // 2^63 is exact as a double, while the largest int64 is not. Casting a double at or above it
    // to int64 is undefined, so such values are clamped first: 1e19 becomes 9223372036854775807,
    // while 1700000000.9 is cut to 1700000000.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    r.expires = *expiration_date >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(std::trunc(*expiration_date));
  }
  return r;
}

// Writes the keys in a fixed order. The first four are always present; an unset optional leaves
// its key out instead of writing null.
std::string to_text(const SellerCookieItem& item) {
  std::string out = "{\"name\":";
  detail::append_string(out, item.name);
  out.append(",\"value\":");
  detail::append_string(out, item.value);
  out.append(",\"domain\":");
  detail::append_string(out, item.domain);
  out.append(",\"path\":");
  detail::append_string(out, item.path);
  // The outer test asks whether the flag is set, the inner one for its value: an explicit false is
  // written, an unset flag is not.
  if (item.secure) out.append(*item.secure ? ",\"secure\":true" : ",\"secure\":false");
  if (item.http_only) out.append(*item.http_only ? ",\"httpOnly\":true" : ",\"httpOnly\":false");
  if (item.same_site) {
    out.append(",\"sameSite\":");
    detail::append_string(out, *item.same_site);
  }
  if (item.expiration_date) {
    out.append(",\"expirationDate\":");
    detail::append_double(out, *item.expiration_date);
  }
  if (item.store_id) {
    out.append(",\"storeId\":");
    detail::append_string(out, *item.store_id);
  }
  out.push_back('}');
  return out;
}

// The jar is JSON text inside a JSON string, so it needs this second parse. A missing or empty
// text counts as an empty jar. One bad item fails the whole call, and the records read before it
// are discarded, so a caller never takes a partial jar for the full one.
CookieResult<std::vector<CookieRecord>> SellerBrowserState::parsed_cookies() const {
  std::vector<CookieRecord> out;
  if (!cookies || cookies->empty()) return out;
  auto serialization = [](std::string detail) {
    return std::unexpected(CookieSyncError{.kind = Kind::Serialization, .detail = std::move(detail)});
  };
  auto parsed = json::parse(*cookies);
  if (!parsed) return serialization(parsed.error().message);
  if (!parsed->is_array())
    return serialization("invalid type: " + json::describe_unexpected(*parsed) + ", expected a sequence");
  out.reserve(parsed->size());
  for (const auto& value : *parsed) {
    auto item = item_from_value(value);
    if (!item) return serialization(item.error().message);
    out.push_back(item->to_record());
  }
  return out;
}

// Does not look inside `cookies`: a state with a malformed jar is still accepted here, and the
// error appears only when `parsed_cookies` is called.
Result<SellerBrowserState> SellerBrowserState::from_value(const json::Json& value) {
  auto f = json::Fields::of(value, {.struct_name = "SellerBrowserState", .names = kStateFields});
  if (!f) return std::unexpected(f.error());
  auto profile = f->string("profileId");
  if (!profile) return std::unexpected(profile.error());
  auto cookies = f->opt_string("cookies");
  if (!cookies) return std::unexpected(cookies.error());
  auto hash = f->opt_string("cookieHash");
  if (!hash) return std::unexpected(hash.error());
  auto version = f->i64("cookieVersion");
  if (!version) return std::unexpected(version.error());
  // The values are matched to members by position. `cookies` and `hash` have the same type, so
  // swapping them, here or in the struct's declaration, would still compile.
  return SellerBrowserState{std::move(*profile), std::move(*cookies), std::move(*hash), *version};
}

// Leaves `expected_version` unset, as a diff carries none; the patch method fills it in. Removed
// cookies are sent as whole items, not just by their identity.
SellerCookieDiffPayload SellerCookieDiffPayload::from_diff(const CookieDiff& diff) {
  SellerCookieDiffPayload out;
  for (const auto& r : diff.added) out.added.push_back(SellerCookieItem::from_record(r));
  for (const auto& r : diff.changed) out.changed.push_back(SellerCookieItem::from_record(r));
  for (const auto& r : diff.removed) out.removed.push_back(SellerCookieItem::from_record(r));
  return out;
}

std::string to_text(const SellerCookieDiffPayload& payload) {
  std::string out = "{";
  // The version comes first and brings its own comma, so it can be left out without upsetting the
  // rest. With no version and an empty diff the text is {"added":[],"changed":[],"removed":[]}.
  if (payload.expected_version) {
    out.append("\"expectedVersion\":");
    detail::append_int(out, *payload.expected_version);
    out.push_back(',');
  }
  out.append("\"added\":");
  append_items(out, payload.added);
  out.append(",\"changed\":");
  append_items(out, payload.changed);
  out.append(",\"removed\":");
  append_items(out, payload.removed);
  out.push_back('}');
  return out;
}

// The new version is required in the reply, while the hash may be absent, so callers must be ready
// for an update without one.
Result<SellerCookieUpdateResp> SellerCookieUpdateResp::from_value(const json::Json& value) {
  auto f = json::Fields::of(value, {.struct_name = "SellerCookieUpdateResp", .names = kUpdateFields});
  if (!f) return std::unexpected(f.error());
  auto profile = f->string("profileId");
  if (!profile) return std::unexpected(profile.error());
  auto hash = f->opt_string("cookieHash");
  if (!hash) return std::unexpected(hash.error());
  auto version = f->i64("cookieVersion");
  if (!version) return std::unexpected(version.error());
  return SellerCookieUpdateResp{std::move(*profile), std::move(*hash), *version};
}

CookieResult<CookieHttpClient> build_http_client() { return CookieHttpClient{}; }

// Uses the default HTTP settings; the overload below takes the caller's own.
CookieResult<SellerCookieClient> SellerCookieClient::create(cloud_client::Endpoint cloud, std::string token) {
  auto http = build_http_client();
  if (!http) return std::unexpected(http.error());
  return SellerCookieClient(std::move(cloud), std::move(token), *http);
}

CookieResult<SellerCookieClient> SellerCookieClient::create(cloud_client::Endpoint cloud, std::string token,
                                                           CookieHttpClient http) {
  return SellerCookieClient(std::move(cloud), std::move(token), http);
}

// An empty id, "." or ".." would name the collection or another resource: refused
// before anything is sent.
CookieResult<std::string> SellerCookieClient::state_url(std::string_view profile_id) const {
  if (!url::is_resource_id(profile_id))
    return std::unexpected(CookieSyncError{.kind = Kind::Other, .detail = "浏览器环境标识无效"});
  // Uses the same call builder as the fetch, so the URL given here is the one `fetch_blocking`
  // requests.
  return cloud_client::url_of(cloud_, call("GET", profile_id, false));
}

// Gives browser-states/{id}, or browser-states/{id}/cookies when `cookies` is set. It does not
// check the id itself, so a new method that sends a call must go through `state_url` first, as the
// two blocking ones do.
cloud_client::Call SellerCookieClient::call(std::string method, std::string_view profile_id, bool cookies) const {
  cloud_client::Call call;
  call.method = std::move(method);
  call.path = {"browser-states", std::string(profile_id)};
  if (cookies) call.path.emplace_back("cookies");
  return std::move(call).with_bearer(token_).with_limit(http_.limit);
}

CookieResult<SellerBrowserState> SellerCookieClient::fetch_blocking(std::string_view profile_id) const {
  if (auto url = state_url(profile_id); !url) return std::unexpected(url.error());
  // Only this call sets its own body cap, 33554432 bytes, because its reply holds the whole jar;
  // the PATCH reply is read for just an id, a hash and a version.
  return exchange<SellerBrowserState>(cloud_, call("GET", profile_id, false).with_max_body(kMaxStateBytes),
                                      &SellerBrowserState::from_value);
}

CookieResult<SellerCookieUpdateResp> SellerCookieClient::patch_cookies_versioned_blocking(
    std::string_view profile_id, std::optional<std::int64_t> expected_version, const CookieDiff& diff) const {
  // Called for its id check alone; the URL it returns lacks the /cookies part that the PATCH goes
  // to.
  if (auto url = state_url(profile_id); !url) return std::unexpected(url.error());
  // An empty diff is not treated specially: the request is sent all the same.
  auto payload = SellerCookieDiffPayload::from_diff(diff);
  payload.expected_version = expected_version;
  return exchange<SellerCookieUpdateResp>(cloud_, call("PATCH", profile_id, true).with_json_text(to_text(payload)),
                                          &SellerCookieUpdateResp::from_value);
}

asio::awaitable<CookieResult<SellerBrowserState>> SellerCookieClient::fetch(asio::any_io_executor blocking,
                                                                            std::string profile_id) const {
  // The closure owns copies of the client and the id, so the work on the other executor does not
  // depend on this object. An asio awaitable starts only when awaited, though, so the client must
  // still exist at that moment.
  auto work = [client = *this, id = std::move(profile_id)] { return client.fetch_blocking(id); };
  co_return co_await runtime::on_blocking(blocking, std::move(work));
}

asio::awaitable<CookieResult<SellerCookieUpdateResp>> SellerCookieClient::patch_cookies_versioned(
    asio::any_io_executor blocking, std::string profile_id, std::optional<std::int64_t> expected_version,
    CookieDiff diff) const {
  // The diff is moved through to the closure, which spares a copy of its cookies; the blocking
  // method then reads it by reference while the closure keeps it alive.
  auto work = [client = *this, id = std::move(profile_id), expected_version, diff = std::move(diff)] {
    return client.patch_cookies_versioned_blocking(id, expected_version, diff);
  };
  co_return co_await runtime::on_blocking(blocking, std::move(work));
}

}  // namespace vorlix::cookie_sync
