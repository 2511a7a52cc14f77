#pragma once
// The few exchanges the attached-account operations share: a blocking HTTP call run
// on the blocking pool, and the cookies of a set of domains read and deleted in a
// browser.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/cookie_sync/model.h"
#include "vorlix/error/error.h"
#include "vorlix/http/client.h"
#include "vorlix/json/json.h"

namespace vorlix::attached_accounts::detail {

// The browser's /json listing is a few KiB per tab; a reply past this is refused.
inline constexpr std::size_t kMaxListing = std::size_t{8} << 20;

// A loopback DevTools request (the browser's /json listing).
boost::asio::awaitable<Result<http::Response>> send(boost::asio::any_io_executor blocking, http::Request request);

// POST {resource}/{leaf} with `body` (keys sorted) and the bearer token, within `limit`.
boost::asio::awaitable<cloud_client::CloudResult<cloud_client::Reply>> post_json(cloud_client::Endpoint resource,
                                                                                 std::string leaf, json::Json body,
                                                                                 std::string token,
                                                                                 std::chrono::milliseconds limit);

// The host a cookie or scope domain names: leading dots removed, ASCII lower-cased.
std::string domain_host(std::string_view domain);
// `host` is one of `domains` (already domain_host'ed) or a subdomain of one.
bool in_scope(std::string_view host, const std::vector<std::string>& domains);

// The string elements of a JSON array (anything else dropped); none when not an array.
std::optional<std::vector<std::string>> strings_of(const json::Json* value);

// Network.getAllCookies, then, once every cookie in scope was checked to carry a text
// name and domain ("Cookie名称无效", "Cookie域名无效"), Network.deleteCookies for each
// (name, domain, path and any partition key as the browser gave them). The deleted
// cookies come back as records with empty values.
boost::asio::awaitable<Result<std::vector<cookie_sync::CookieRecord>>> delete_cookies_in(
    cdp::CdpSession& session, const std::vector<std::string>& domains);


}  // namespace vorlix::attached_accounts::detail
