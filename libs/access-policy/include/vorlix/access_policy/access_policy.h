#pragma once
// The cloud's access policy of one browser profile: may passkeys live on this machine's
// own authenticators, and which sites must be neither open nor keep data. Fetched before
// a browser starts and enforced on the running browser.

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/cloud_client/error.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::access_policy {

struct AccountStatePolicy {
  bool allow_local_passkeys = true;
  std::vector<std::string> denied_domains;
  std::vector<std::string> denied_origins;
  bool operator==(const AccountStatePolicy&) const = default;
};

// The reply as an object (allowLocalPasskeys optional, both lists required, other keys
// ignored) or an array of the three; JSON `text` with a key given twice is refused.
Result<AccountStatePolicy> parse_state_policy(std::string_view text);

// Why the policy could not be had.
struct StatePolicyError {
  enum class Kind {
    unreachable,    // no answer: "无法获取账号状态授权，请联网重试"
    refused,        // a status outside 2xx: "账号状态授权被拒绝 (503 Service Unavailable)"
    invalid_reply,  // a 2xx that is no JSON (or passed the cap): "账号状态授权响应无效"
    unsupported,    // JSON that is no policy: "服务器尚未支持账号状态隔离，请先升级服务器"
  };
  Kind kind = Kind::unreachable;
  cloud_client::CloudError cloud;  // what the client said (unreachable, refused)

  // Whether the cloud may well answer later: it could not be reached, or refused for
  // now (429, 5xx).
  bool retryable() const;
  std::string message() const;
};

template <class T>
using PolicyResult = std::expected<T, StatePolicyError>;

// GET {base}/browser-states/{profile}/access-policy, 10 s, on the caller's executor.
boost::asio::awaitable<PolicyResult<AccountStatePolicy>> fetch_state_policy(cloud_client::Endpoint cloud,
                                                                            std::string profile_id,
                                                                            std::string token);

// Closes the pages on denied hosts and clears each denied domain's data; when local
// passkeys are forbidden, first proves the browser enforces that.
boost::asio::awaitable<Status> reconcile_account_state_at(boost::asio::any_io_executor blocking, std::string endpoint,
                                                          AccountStatePolicy policy);

}  // namespace vorlix::access_policy
