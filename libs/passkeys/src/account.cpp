#include <array>

#include "vorlix/browser_registry/state.h"
#include "vorlix/json/member.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/url/url.h"

namespace vorlix::passkeys {

namespace {

// The marketplace's US storefront (bare and www) and its US seller console: the only
// sites whose passkeys the cloud keeps.
constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "https://amazon.com",
    "https://www.amazon.com",
    "https://sellercentral.amazon.com",
};

bool valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 21) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<browser_registry::BrowserState> local_account(std::string_view account_id) {
  if (!valid_account_id(account_id)) return fail(kAccountIdInvalid);
  auto entry = browser_registry::get_browser_state(account_id);
  if (!entry) return fail(kStartBrowserFirst);
  if (entry->temporary) return fail(kTemporaryBrowser);
  // Any whole number reads as a port here; its range is checked where the port is used.
  if (!entry->session_id || !entry->cdp_port_number) return fail(kSessionNotReady);
  return std::move(*entry);
}

std::optional<std::string> allowed_origin(std::string_view text) {
  auto parsed = url::parse_absolute(text);
  if (!parsed || !parsed->username.empty() || !parsed->password.empty() || !parsed->host) return std::nullopt;
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  for (auto allowed : kAllowedOrigins) {
    if (origin == allowed) return origin;
  }
  return std::nullopt;
}

bool is_passkey_page(const json::Json& target) {
  if (!target.is_object()) return false;
  if (json::text_member(target, "type") != "page") return false;
  const auto url = json::text_member(target, "url");
  return url && allowed_origin(*url).has_value();
}

json::Json target_summary(const json::Json& target) {
  const json::Json url = json::member_or_null(target, "url");
  const auto origin = allowed_origin(url.is_string() ? url.get<std::string>() : std::string());
  json::Json out = json::Json::object();
  out["id"] = json::member_or_null(target, "id");
  out["origin"] = origin ? json::Json(*origin) : json::Json(nullptr);
  out["title"] = json::member_or_null(target, "title");
  return out;
}

}  // namespace vorlix::passkeys
