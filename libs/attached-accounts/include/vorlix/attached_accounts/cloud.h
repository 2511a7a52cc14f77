#pragma once
// How the attached-account, data-clearing and account-guard operations reach the
// cloud: only over HTTPS on the production API host, never through a proxy.

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::attached_accounts {

struct CloudAccess {
  // The production API base; only its host is compared with a caller's base.
  std::string production_base;
  // Trust these PEM certificates instead of the system's store (a test's own cloud).
  std::optional<std::string> ca_file;
};

enum class BaseCheck { ok, not_url, not_production };

// `base` must parse as a URL with the scheme "https" and exactly the host of
// `production_base`; path, port and query are not looked at.
BaseCheck check_base(std::string_view base, std::string_view production_base);

// `base` without its trailing "/" characters.
std::string trim_base(std::string_view base);

// 1 to 21 bytes, each an ASCII letter, digit, '-' or '_': safe to put into a URL path.
bool valid_account_id(std::string_view id);

}  // namespace vorlix::attached_accounts
