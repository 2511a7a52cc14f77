// From an endpoint text to the WebSocket URL of a page or the browser.

#include <fmt/format.h>

#include <string_view>

#include "vorlix/cdp/run.h"
#include "vorlix/cdp/session.h"
#include "vorlix/http/client.h"

namespace vorlix::cdp {
namespace {

void strip_all(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// The host[:port] of a DevTools HTTP base, whatever scheme it was written with.
std::string listing_host(std::string_view endpoint) {
  for (std::string_view scheme : {"ws://", "wss://", "http://", "https://"}) strip_all(endpoint, scheme);
  std::string host(endpoint.substr(0, endpoint.find('/')));
  return host.empty() ? "127.0.0.1:9102" : host;
}

bool is_page(const json::Json& entry) {
  if (!entry.is_object()) return false;
  auto type = entry.find("type");
  return type != entry.end() && type->is_string() && type->get_ref<const std::string&>() == "page";
}

bool shows_devtools(const json::Json& entry) {
  auto url = entry.find("url");
  return url != entry.end() && url->is_string() && url->get_ref<const std::string&>().starts_with("devtools://");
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

}  // namespace

asio::awaitable<Result<std::string>> resolve_cdp_ws_url(std::string endpoint, Limits limits) {
  if (endpoint.find("/devtools/page/") != std::string::npos ||
      endpoint.find("/devtools/browser/") != std::string::npos) {
    co_return endpoint;
  }
  http::Request request;
  request.url = fmt::format("http://{}/json", listing_host(endpoint));
  request.timeout = limits.lookup;
  request.proxy = http::Proxy::off;
  auto response = co_await send_off_thread(std::move(request));
  if (!response) {
    // The HTTP layer marks failures to build its client with its own "http: " prefix.
    co_return fail(response.error().message.starts_with("http: ") ? "CDP HTTP client initialization failed"
                                                                  : "CDP /json request failed");
  }

  auto listing = json::parse(response->body, {.duplicates = json::Duplicates::last_wins});
  if (!listing) co_return fail("CDP /json response invalid");
  if (!listing->is_array()) co_return fail("CDP /json 格式错误");

  const json::Json* page = choose_page(*listing);
  if (!page) co_return fail(fmt::format("CDP: 没有找到 page 类型 target（共 {} 个 targets）", listing->size()));
  auto url = page->find("webSocketDebuggerUrl");
  if (url == page->end() || !url->is_string()) co_return fail("CDP target 缺少 webSocketDebuggerUrl");
  co_return url->get<std::string>();
}

}  // namespace vorlix::cdp
