#pragma once
// The cloud's access policy of one browser profile: may passkeys live on this machine's
// own authenticators, and which sites must be neither open nor keep data. Fetched before
// a browser starts and enforced on the running browser.

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::cookie_sync {

struct AccountStatePolicy {
  bool allow_local_passkeys = true;
  std::vector<std::string> denied_domains;
  std::vector<std::string> denied_origins;
  bool operator==(const AccountStatePolicy&) const = default;
};

// The reply as an object (allowLocalPasskeys optional, both lists required, other keys
// ignored) or an array of the three; JSON `text` with a key given twice is refused.
Result<AccountStatePolicy> parse_state_policy(std::string_view text);

// GET {api}/browser-states/{profile}/access-policy.
boost::asio::awaitable<Result<AccountStatePolicy>> fetch_state_policy(boost::asio::any_io_executor blocking,
                                                                      std::string api, std::string profile_id,
                                                                      std::string token);

// Closes the pages on denied hosts and clears each denied domain's data; when local
// passkeys are forbidden, first proves the browser enforces that.
boost::asio::awaitable<Status> reconcile_account_state_at(boost::asio::any_io_executor blocking, std::string endpoint,
                                                          AccountStatePolicy policy);

}  // namespace vorlix::cookie_sync
