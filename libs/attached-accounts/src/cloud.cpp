/*
 * Two pure checks, on a cloud base address and on an account id, that touch neither the network
 * nor shared state.
 */
#include "vorlix/attached_accounts/cloud.h"

#include "vorlix/url/url.h"

namespace vorlix::attached_accounts {

BaseCheck check_base(std::string_view base, std::string_view production_base) {
  auto parsed = url::parse_absolute(base);
  if (!parsed) return BaseCheck::not_url;
  auto production = url::parse_absolute(production_base);
  // An unusable production base makes each parsed base come out as not_production, so a broken
  // setting refuses rather than admits. Port and path are not compared.
  if (!production || !production->host || parsed->scheme != "https" || !parsed->host ||
      *parsed->host != *production->host) {
    return BaseCheck::not_production;
  }
  return BaseCheck::ok;
}

bool valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 21) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vorlix::attached_accounts
