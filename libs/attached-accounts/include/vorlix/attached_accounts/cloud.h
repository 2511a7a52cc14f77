#pragma once
// How the attached-account, data-clearing and account-guard operations reach the
// cloud: only over HTTPS on the production API host, never through a proxy.

#include <optional>
#include <string>
#include <string_view>

#include "vorlix/cloud_client/endpoint.h"

namespace vorlix::attached_accounts {

struct CloudAccess {
  // The production API: only its host is compared with a caller's base, and a caller's
  // base is reached with its trust.
  cloud_client::Endpoint production;

  cloud_client::Endpoint at(std::string_view base) const { return production.at(base); }
};

enum class BaseCheck { ok, not_url, not_production };

// `base` must parse as a URL with the scheme "https" and exactly the host of
// `production_base`; path, port and query are not looked at.
BaseCheck check_base(std::string_view base, std::string_view production_base);

// 1 to 21 bytes, each an ASCII letter, digit, '-' or '_': safe to put into a URL path.
bool valid_account_id(std::string_view id);

}  // namespace vorlix::attached_accounts
