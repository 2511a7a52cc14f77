// From an endpoint text to the WebSocket URL of a page or the browser.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include <boost/url/parse.hpp>

#include "fail.h"
#include "http_exchange.h"
#include "target_url.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/member.h"

namespace vorlix::cdp {
namespace {

using detail::fail_with;

void strip_all(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// The host[:port] of a DevTools HTTP base, whatever scheme it was written with.
std::string listing_host(std::string_view endpoint) {
  for (std::string_view scheme : {"ws://", "wss://", "http://", "https://"}) strip_all(endpoint, scheme);
  std::string host(endpoint.substr(0, endpoint.find('/')));
  return host.empty() ? "127.0.0.1:9102" : host;
}

// A port written after the host must be a number from 0 to 65535. What does not
// parse as host[:port] at all is left to the HTTP client to refuse.
bool port_in_range(std::string_view host) {
  auto authority = boost::urls::parse_authority(host);
  if (!authority || !authority->has_port()) return true;
  const std::string_view digits = authority->port();
  if (digits.empty()) return true;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value <= 65535;
}

bool is_page(const json::Json& entry) { return json::text_member(entry, "type") == "page"; }

bool shows_devtools(const json::Json& entry) {
  return json::text_member(entry, "url").value_or("").starts_with("devtools://");
}

// The first page that is not a DevTools window, else the first page at all.
const json::Json* choose_page(const json::Json& listing) {
  for (const auto& entry : listing) {
    if (is_page(entry) && !shows_devtools(entry)) return &entry;
  }
  for (const auto& entry : listing) {
    if (is_page(entry)) return &entry;
  }
  return nullptr;
}

// The page's WebSocket URL must lead back to the host and port whose listing named
// it: a listing (or anything answering on that port) cannot send the connection on.
bool on_listing_host(const std::string& ws_text, std::string_view host) {
  auto ws = boost::urls::parse_uri(ws_text);
  auto authority = boost::urls::parse_authority(host);
  if (!ws || !authority) return false;
  const std::uint16_t port = authority->has_port() ? authority->port_number() : 80;
  return detail::names_target(*ws, authority->encoded_host(), port, detail::kPagePath);
}

}  // namespace

asio::awaitable<CdpResult<json::Json>> list_targets(asio::any_io_executor blocking, std::string host,
                                                    std::chrono::milliseconds limit) {
  if (!port_in_range(host)) co_return fail_with(CdpErrc::bad_port, std::move(host));
  http::Request request{.timeout = limit, .max_body = http::BodyCap{detail::kMaxBody}};
  request.url = fmt::format("http://{}/json", host);
  request.proxy = http::Proxy::off;
  auto response = co_await detail::exchange(std::move(blocking), std::move(request));
  if (!response && detail::over_body_cap(response.error())) {
    co_return fail_with(CdpErrc::listing_too_large, detail::size_text(detail::kMaxBody));
  }
  if (!response) {
    const auto kind = response.error().kind == http::TransferErrc::setup ? CdpErrc::client_setup : CdpErrc::lookup;
    co_return fail_with(kind, std::move(response.error().message));
  }
  auto listing = json::parse(response->body, {.duplicates = json::Duplicates::last_wins});
  if (!listing) co_return fail_with(CdpErrc::not_json, std::move(listing.error().message));
  if (!listing->is_array()) co_return fail_with(CdpErrc::not_a_list);
  co_return std::move(*listing);
}

asio::awaitable<CdpResult<std::string>> resolve_cdp_ws_url(asio::any_io_executor blocking, std::string endpoint,
                                                           Limits limits) {
  if (endpoint.find("/devtools/page/") != std::string::npos ||
      endpoint.find("/devtools/browser/") != std::string::npos) {
    co_return endpoint;
  }
  const std::string host = listing_host(endpoint);
  auto listing = co_await list_targets(std::move(blocking), host, limits.lookup);
  if (!listing) co_return std::unexpected(listing.error());
  const json::Json* page = choose_page(*listing);
  if (!page) co_return fail_with(CdpErrc::no_page, std::to_string(listing->size()));
  auto url = json::text_member(*page, "webSocketDebuggerUrl");
  if (!url) co_return fail_with(CdpErrc::no_ws_url);
  if (!on_listing_host(*url, host)) co_return fail_with(CdpErrc::foreign_ws_url, std::move(*url));
  co_return std::move(*url);
}

}  // namespace vorlix::cdp
