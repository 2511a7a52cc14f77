/*
 * Ties an HTTP address to the browser endpoint its version reply named, and later checks that the
 * same browser still answers there. Both ways of making an instance go through
 * browser_endpoint_of, which accepts only an endpoint belonging to the address asked. A process
 * check that succeeds records the pid in state shared by all copies of the instance; from then on
 * `verify` repeats that check after comparing endpoints. The coroutines take the instance by
 * value, so they do not depend on the caller's object staying alive.
 */
#include "vorlix/cdp/instance.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/url/parse.hpp>

#include "fail.h"
#include "http_exchange.h"
#include "target_url.h"
#include "vorlix/http/client.h"
#include "vorlix/json/member.h"

namespace vorlix::cdp {
namespace {

using detail::fail_with;

using detail::kBrowserPath;

// ws://<the base's host>:<the base's port>/devtools/browser/<id>.
bool names_browser_of(const boost::urls::url_view& ws, const boost::urls::url_view& base) {
  return detail::names_target(ws, base.encoded_host(), detail::port_or_default(base), kBrowserPath);
}

bool is_hex(std::string_view text) {
  // The unsigned char parameter matters: isxdigit is undefined for negative values. An empty text
  // passes, so callers settle the length first.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  // The groups are 8-4-4-4-12 digits, which puts the hyphens at 8, 13, 18 and 23.
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return false;
  }
  return is_hex(text.substr(0, 8)) && is_hex(text.substr(9, 4)) && is_hex(text.substr(14, 4)) &&
         is_hex(text.substr(19, 4)) && is_hex(text.substr(24));
}

// The textual UUID forms: hyphenated, 32 plain hex digits, braced, URN.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) return is_hex(text);
  // 38 is the 36 characters of the hyphenated form plus two braces.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  if (text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
  return is_hyphenated_uuid(text);
}

bool is_target_id(std::string_view id) {
  // The id is pasted into a URL path by first_page, so characters such as '/', '?' and '#' must
  // not get through.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// The one entry of type "browser" carries exactly `pid`.
bool single_browser_is(const json::Json& processes, std::uint32_t pid) {
  // The pointers lead into `processes` and are good only while it is.
  std::vector<const json::Json*> browsers;
  for (const auto& entry : processes) {
    if (json::text_member(entry, "type") == "browser") browsers.push_back(&entry);
  }
  // No browser entry, or two of them, proves nothing about `pid`, even if one of them carries it.
  if (browsers.size() != 1) return false;
  return json::u64_member(*browsers.front(), "id") == pid;
}

// One DevTools call on its own connection, closed again whatever came back.
asio::awaitable<CdpResult<json::Json>> call_once(asio::any_io_executor blocking, std::string ws_endpoint,
                                                 std::string method, Limits limits) {
  // An endpoint naming /devtools/browser/ is taken by cdp_connect as it is, without asking for the
  // target listing.
  auto session = co_await cdp_connect(std::move(blocking), std::move(ws_endpoint), limits);
  if (!session) co_return std::unexpected(session.error());
  auto reply = co_await send_recv(*session, std::move(method), json::Json::object());
  // The reply is held as a result and not examined yet, so an error reply also gets its connection
  // closed.
  co_await close(std::move(*session));
  co_return reply;
}

asio::awaitable<CdpStatus> recheck(BrowserInstance instance, asio::any_io_executor blocking, HttpClient client,
                                   Limits limits) {
  auto reported = co_await endpoint(blocking, client, instance.http_base());
  if (!reported) co_return std::unexpected(reported.error());
  // Compared as exact text: a restarted browser on the same port reports another id and so counts
  // as replaced.
  if (*reported != instance.ws_endpoint()) co_return fail_with(CdpErrc::browser_replaced);
  const std::uint32_t pid = instance.confirmed_pid();
  // Zero means that no process was ever confirmed; the matching endpoint is then all that is asked
  // for.
  if (pid == 0) co_return CdpStatus{};
  co_return co_await instance.verify_process(std::move(blocking), pid, limits);
}

asio::awaitable<CdpResult<std::string>> first_page(BrowserInstance instance, asio::any_io_executor blocking,
                                                   Limits limits) {
  auto reply = co_await call_once(std::move(blocking), instance.ws_endpoint(), "Target.getTargets", limits);
  if (!reply) co_return std::unexpected(reply.error());
  // Points into `reply`, which therefore has to stay untouched until the target id has been read.
  const json::Json* page = nullptr;
  if (reply->is_object()) {
    if (auto targets = reply->find("targetInfos"); targets != reply->end() && targets->is_array()) {
      for (const auto& entry : *targets) {
        if (json::text_member(entry, "type") == "page") {
          page = &entry;
          // The first page in the order the browser lists them wins.
          break;
        }
      }
    }
  }
  if (!page) co_return fail_with(CdpErrc::page_not_ready);
  // A page without a targetId is reported like no page at all.
  const auto target_id = json::text_member(*page, "targetId");
  if (!target_id) co_return fail_with(CdpErrc::page_not_ready);
  if (!is_target_id(*target_id)) co_return fail_with(CdpErrc::page_id_invalid);
  std::string base = instance.http_base();
  if (auto at = base.find("http://"); at != std::string::npos) base.replace(at, 7, "ws://");
  co_return base + "/devtools/page/" + *target_id;
}

}  // namespace

// The pid sits behind a shared pointer so that a check made on one copy is seen by the others; 0
// stands for not confirmed.
BrowserInstance::BrowserInstance(std::string http_base, std::string ws_endpoint)
    : http_base_(std::move(http_base)),
      ws_endpoint_(std::move(ws_endpoint)),
      confirmed_pid_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

std::uint32_t BrowserInstance::confirmed_pid() const { return confirmed_pid_->load(std::memory_order_acquire); }

asio::awaitable<CdpResult<BrowserInstance>> BrowserInstance::capture(asio::any_io_executor blocking,
                                                                     HttpClient client, std::string address) {
  std::string http_base = "http://" + address;
  auto ws = co_await endpoint(std::move(blocking), client, http_base);
  if (!ws) co_return std::unexpected(ws.error());
  co_return BrowserInstance(std::move(http_base), std::move(*ws));
}

asio::awaitable<CdpStatus> BrowserInstance::verify_process(asio::any_io_executor blocking, std::uint32_t expected_pid,
                                                           Limits limits) const {
  // Not a coroutine itself: the copy of *this is made during this call, before anything is
  // awaited.
  return prove(*this, std::move(blocking), expected_pid, limits);
}

asio::awaitable<CdpStatus> BrowserInstance::prove(BrowserInstance instance, asio::any_io_executor blocking,
                                                  std::uint32_t expected_pid, Limits limits) {
  auto reply = co_await call_once(std::move(blocking), instance.ws_endpoint(), "SystemInfo.getProcessInfo", limits);
  co_return accept_process(instance, std::move(reply), expected_pid);
}

// Judges a reply whichever connection it came over: `prove` opens one for the purpose, BrowserLink
// uses its kept session. A failure leaves a pid confirmed earlier in place.
CdpStatus BrowserInstance::accept_process(const BrowserInstance& instance, CdpResult<json::Json> reply,
                                          std::uint32_t expected_pid) {
  if (!reply) return std::unexpected(reply.error());
  const json::Json* processes = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("processInfo"); it != reply->end() && it->is_array()) processes = &*it;
  }
  // Without a process list the owner is unknown; with a list that does not show the expected pid
  // as its single browser, it is foreign.
  if (!processes) return fail_with(CdpErrc::process_unknown);
  if (!single_browser_is(*processes, expected_pid)) return fail_with(CdpErrc::process_foreign);
  // Changes shared state through a const instance; the release store pairs with the acquire load
  // in confirmed_pid.
  instance.confirmed_pid_->store(expected_pid, std::memory_order_release);
  return CdpStatus{};
}

asio::awaitable<CdpStatus> BrowserInstance::verify(asio::any_io_executor blocking, HttpClient client,
                                                   Limits limits) const {
  return recheck(*this, std::move(blocking), client, limits);
}

asio::awaitable<CdpResult<std::string>> BrowserInstance::page_ws(asio::any_io_executor blocking, Limits limits) const {
  return first_page(*this, std::move(blocking), limits);
}

// The view points into ws_endpoint_, so it must not outlive this instance or an assignment to it.
CdpResult<std::string_view> BrowserInstance::instance_id() const {
  std::string_view id = ws_endpoint_;
  // If the path is absent the whole text is kept and must then be a UUID by itself.
  if (auto at = id.rfind(kBrowserPath); at != std::string_view::npos) id.remove_prefix(at + kBrowserPath.size());
  if (!is_uuid(id)) return fail_with(CdpErrc::uuid_invalid);
  return id;
}

namespace detail {

CdpResult<std::string> browser_endpoint_of(const Exchanged& response, const std::string& http_base) {
  // Tested before the general failure, which would otherwise report an oversized body as a browser
  // that is not ready.
  if (!response && detail::over_body_cap(response.error())) {
    return fail_with(CdpErrc::browser_reply_too_large, detail::size_text(detail::kMaxBody));
  }
  if (!response) return fail_with(CdpErrc::browser_not_ready, response.error().message);
  // Only statuses from 400 up are refused here; anything lower is judged by its body.
  if (response->status >= 400) return fail_with(CdpErrc::browser_not_ready, http::status_text(response->status));
  // If the body names webSocketDebuggerUrl twice, the later value counts.
  auto body = json::parse(response->body, {.duplicates = json::Duplicates::last_wins});
  if (!body) return fail_with(CdpErrc::browser_reply_invalid);
  const json::Json* ws = nullptr;
  if (body->is_object()) {
    if (auto it = body->find("webSocketDebuggerUrl"); it != body->end() && it->is_string()) ws = &*it;
  }
  if (!ws) return fail_with(CdpErrc::browser_id_missing);

  const auto& ws_text = ws->get_ref<const std::string&>();
  // The parsed URLs are views into ws_text and http_base, which both outlive them here.
  auto ws_url = boost::urls::parse_uri(ws_text);
  if (!ws_url) return fail_with(CdpErrc::browser_id_invalid);
  auto base_url = boost::urls::parse_uri(http_base);
  if (!base_url) return fail_with(CdpErrc::base_invalid);
  if (!names_browser_of(*ws_url, *base_url)) return fail_with(CdpErrc::browser_id_invalid);
  return ws_text;
}

}  // namespace detail

CdpResult<BrowserInstance> BrowserInstance::from_version_reply(std::string address, int status,
                                                              std::string_view body) {
  std::string http_base = "http://" + address;
  detail::Exchanged response = http::Response{status, {}, std::string(body)};
  // Applies the cap of a live exchange to a body obtained elsewhere, so both ways fail with the
  // same error.
  if (body.size() > detail::kMaxBody) {
    response = std::unexpected(http::TransferError{http::TransferErrc::too_large, false, std::string(http::kBodyTooLarge)});
  }
  auto ws = detail::browser_endpoint_of(response, http_base);
  if (!ws) return std::unexpected(ws.error());
  return BrowserInstance(std::move(http_base), std::move(*ws));
}

asio::awaitable<CdpResult<std::string>> endpoint(asio::any_io_executor blocking, HttpClient client,
                                                 std::string http_base) {
  http::Request request{.timeout = client.probe_limit, .max_body = http::BodyCap{detail::kMaxBody}};
  request.url = http_base + "/json/version";
  // The address is asked directly: a proxy could answer for a different machine's loopback.
  request.proxy = http::Proxy::off;
  auto response = co_await detail::exchange(std::move(blocking), std::move(request));
  co_return detail::browser_endpoint_of(response, http_base);
}

}  // namespace vorlix::cdp
