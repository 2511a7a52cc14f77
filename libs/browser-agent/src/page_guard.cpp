#include "vorlix/browser_agent/page_guard.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/text/ascii.h"

namespace vorlix::browser_agent::page_guard {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using json::Json;

struct PageGuard::State {
  std::mutex mutex;
  std::vector<std::string> pages;
  std::size_t count = 0;
  std::atomic<bool> holding{true};

  void refuse(std::string page) {
    if (page.size() > kKeptAddress) {
      std::size_t end = kKeptAddress;
      while (end > 0 && (static_cast<unsigned char>(page[end]) & 0xC0) == 0x80) --end;
      page.resize(end);
    }
    std::lock_guard lock(mutex);
    ++count;
    if (pages.size() < kKeptPages) pages.push_back(std::move(page));
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the browser's next event lasts before it is simply made again.
constexpr std::chrono::minutes kListen{10};
// Hosts judged during one run; the table starts afresh when it is full.
constexpr std::size_t kKeptVerdicts = 256;
// The longest one host's name lookup may take before the request is refused.
constexpr std::chrono::seconds kLookupLimit{5};

// The address with an IPv4-mapped IPv6 form read as the IPv4 address it carries.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool same_address(const ip::address& a, const ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();  // whatever the scope
}

// The host as a URL writes it: four decimals, or IPv6 in brackets.
std::string url_host(const ip::address& address) {
  return address.is_v4() ? address.to_string() : "[" + ip::make_address_v6(address.to_v6().to_bytes()).to_string() + "]";
}

// A URL host that is an address literal, as the address.
std::optional<ip::address> literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// Whether the host is this machine; a name the resolver does not know is not.
std::optional<bool> verdict(const url::Url& address) {
  if (url::is_local_host(address)) return true;
  if (!address.host || address.host->empty()) return false;
  const auto own = interface_addresses();
  if (auto written = literal(*address.host)) return is_local_address(*written, own);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host->c_str(), nullptr, &hints, &found) != 0) return false;
  bool local = false;
  for (const addrinfo* at = found; at != nullptr && !local; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      local = is_local_address(ip::address_v4(ntohl(in->sin_addr.s_addr)), own);
    } else if (at->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      local = is_local_address(ip::address_v6(bytes), own);
    }
  }
  ::freeaddrinfo(found);
  return local;
}

// Whether a host is this machine, judged on the blocking pool within kLookupLimit: a
// name whose lookup does not answer in time is refused. A name this machine's resolver
// answers it does not know leads nowhere from here: it is let through, so that an
// account browser that reaches the web through its proxy on a machine without a
// resolver of its own keeps its agent.
asio::awaitable<bool> judged_local(url::Url address, runtime::RunTime rt) {
  auto judging = [](url::Url given, runtime::RunTime on) -> asio::awaitable<std::optional<bool>> {
    auto judge = [](const url::Url& host) { return verdict(host); };
    try {
      co_return co_await runtime::on_blocking(on.blocking, judge, std::move(given));
    } catch (const boost::system::system_error&) {
      co_return std::nullopt;  // the deadline passed
    }
  };
  auto lookup = judging(std::move(address), rt);
  auto judged = co_await runtime::with_timeout(std::move(lookup), kLookupLimit);
  co_return !judged || !*judged || **judged;
}

// Whether a paused request goes to this machine. Only web addresses are judged: the
// browser itself keeps pages from opening local files or its own pages.
asio::awaitable<bool> refused(const std::string& page, std::map<std::string, bool>& verdicts,
                              const runtime::RunTime& rt) {
  auto address = url::parse_absolute(page);
  if (!address || (address->scheme != "http" && address->scheme != "https") || !address->host) co_return false;
  if (auto known = verdicts.find(*address->host); known != verdicts.end()) co_return known->second;
  const std::string host = *address->host;
  auto judging = judged_local(std::move(*address), rt);
  const bool local = co_await std::move(judging);
  if (verdicts.size() >= kKeptVerdicts) verdicts.clear();
  verdicts.emplace(host, local);
  co_return local;
}

// What one connection's serving keeps: the hosts judged during the run, and whether the
// browser's history of pages has been dropped yet.
struct Serving {
  std::map<std::string, bool> verdicts;
  bool history_dropped = false;
};

using SessionId = std::optional<std::string>;

// Answers one paused request: failed when it goes to this machine, else let through.
asio::awaitable<bool> answer_paused(PageGuard::State& state, cdp::CdpSession& session, Serving& serving,
                                    const runtime::RunTime& rt, const Json& params, SessionId from) {
  auto request_id = json::text_member(params, "requestId");
  if (!request_id) co_return true;
  std::string page;
  if (const Json* request = json::member(params, "request"); request != nullptr && request->is_object()) {
    page = json::text_member(*request, "url").value_or("");
  }
  const bool refuse = co_await refused(page, serving.verdicts, rt);
  Json answer = Json::object();
  answer["requestId"] = std::move(*request_id);
  if (refuse) {
    answer["errorReason"] = "BlockedByClient";
    // A page that did not open is what the agent is told of; a fetch or a picture a page
    // (or the agent's eval) asked for simply fails, as the page sees.
    if (json::text_member(params, "resourceType") == "Document") state.refuse(std::move(page));
  }
  auto sending = cdp::send_only(session, refuse ? "Fetch.failRequest" : "Fetch.continueRequest", std::move(answer),
                                std::move(from));
  co_return co_await std::move(sending);
}

// A target the browser attached this connection to (every page and, below them, their
// frames and workers): its WebSockets and its pages restored from the browser's history
// are reported here from then on. The first page also drops the history kept so far
// (clearing the browser's cache drops it), so that going back loads pages anew, guarded.
asio::awaitable<bool> watch_target(cdp::CdpSession& session, Serving& serving, const Json& params) {
  auto target = json::text_member(params, "sessionId");
  const Json* info = json::member(params, "targetInfo");
  const std::string type = info != nullptr ? json::text_member(*info, "type").value_or("") : "";
  if (!target || (type != "page" && type != "iframe" && type != "worker" && type != "shared_worker" &&
                  type != "service_worker")) {
    co_return true;
  }
  // Only the events are wanted: the browser keeps no response bodies for this connection.
  std::vector<std::pair<std::string, Json>> asks = {
      {"Network.enable", Json{{"maxResourceBufferSize", 0}, {"maxTotalBufferSize", 0}}}};
  if (type == "page" || type == "iframe") asks.emplace_back("Page.enable", Json::object());
  asks.emplace_back("Target.setAutoAttach", Json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", false}});
  if (type == "page" && !serving.history_dropped) {
    serving.history_dropped = true;
    asks.emplace_back("Network.clearBrowserCache", Json::object());
  }
  for (auto& [method, ask] : asks) {
    auto sending = cdp::send_only(session, method, std::move(ask), *target);
    if (!co_await std::move(sending)) co_return false;
  }
  co_return true;
}

// The page (or frame) that connected a WebSocket to this machine, or that the browser
// restored from its history showing this machine's page, is refused and left blank.
asio::awaitable<bool> refuse_shown(PageGuard::State& state, cdp::CdpSession& session, const runtime::RunTime& rt,
                                   std::string page, SessionId from) {
  std::string as_web = page;
  if (as_web.starts_with("ws:") || as_web.starts_with("wss:")) as_web.replace(0, 2, "http");
  auto judging = shows_local_page(rt, as_web);
  if (!co_await std::move(judging)) co_return true;
  state.refuse(std::move(page));
  auto sending = cdp::send_only(session, "Page.navigate", Json{{"url", "about:blank"}}, std::move(from));
  co_return co_await std::move(sending);
}

// One event of the browser; false when the connection failed.
asio::awaitable<bool> handle_event(PageGuard::State& state, cdp::CdpSession& session, Serving& serving,
                                   const runtime::RunTime& rt, const Json& event) {
  const std::string method = json::text_member(event, "method").value_or("");
  const Json* found = json::member(event, "params");
  if (found == nullptr || !found->is_object()) co_return true;
  const Json& params = *found;
  SessionId from = json::text_member(event, "sessionId");
  if (method == "Fetch.requestPaused") {
    auto answering = answer_paused(state, session, serving, rt, params, std::move(from));
    co_return co_await std::move(answering);
  }
  if (method == "Target.attachedToTarget") {
    auto watching = watch_target(session, serving, params);
    co_return co_await std::move(watching);
  }
  std::string page;
  if (method == "Network.webSocketCreated") {
    page = json::text_member(params, "url").value_or("");
  } else if (method == "Page.frameNavigated" && json::text_member(params, "type") == "BackForwardCacheRestore") {
    if (const Json* frame = json::member(params, "frame"); frame != nullptr && frame->is_object()) {
      page = json::text_member(*frame, "url").value_or("");
    }
  }
  if (page.empty()) co_return true;
  auto refusing = refuse_shown(state, session, rt, std::move(page), std::move(from));
  co_return co_await std::move(refusing);
}

// Answers the browser's events until the guard is closed or the browser goes.
asio::awaitable<void> serve(std::shared_ptr<PageGuard::State> state, cdp::CdpSession session, runtime::RunTime rt) {
  Serving serving;
  try {
    for (;;) {
      auto event = co_await cdp::next_event(session, Clock::now() + kListen);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
      if (!event && event.error().kind == cdp::CdpErrc::timeout) continue;
      if (!event) break;
      auto handling = handle_event(*state, session, serving, rt, *event);
      if (!co_await std::move(handling)) break;
    }
  } catch (const boost::system::system_error&) {
    // Closed while a host was being judged.
  }
  // Dropping the connection ends the interception in the browser, and its download
  // behaviour. It is dropped here, before the task ends, whatever cancelled it: once
  // `close` has waited for the task, the browser reads this connection's end before
  // anything sent to it later.
  state->holding = false;
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await cdp::drop(std::move(session));
}

}  // namespace

bool is_local_address(const ip::address& address, const std::vector<ip::address>& own) {
  const ip::address given = plain(address);
  url::Url as_url;
  as_url.scheme = "http";
  as_url.host = url_host(given);
  if (url::is_local_host(as_url)) return true;
  return std::ranges::any_of(own, [&](const ip::address& mine) { return same_address(plain(mine), given); });
}

std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr) continue;
    if (at->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
      out.emplace_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (at->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      out.emplace_back(ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool reaches_this_machine(const url::Url& address) { return verdict(address).value_or(false); }

asio::awaitable<bool> shows_local_page(runtime::RunTime rt, std::string page) {
  for (std::string_view wrapper : {"blob:", "filesystem:"}) {
    if (page.size() > wrapper.size() && text::starts_with_ascii_ci(page, wrapper)) page.erase(0, wrapper.size());
  }
  auto address = url::parse_absolute(page);
  if (!address) co_return false;
  if (address->scheme == "file") co_return true;
  if (address->scheme != "http" && address->scheme != "https") co_return false;
  if (!address->host || address->host->empty()) co_return false;
  auto judging = judged_local(std::move(*address), rt);
  co_return co_await std::move(judging);
}

PageGuard::PageGuard(runtime::RunTime rt, std::string browser_ws, std::shared_ptr<State> state,
                     std::shared_ptr<runtime::TaskGroup> tasks)
    : rt_(std::move(rt)), browser_ws_(std::move(browser_ws)), state_(std::move(state)), tasks_(std::move(tasks)) {}

PageGuard::~PageGuard() { tasks_->close(); }

asio::awaitable<cdp::CdpResult<std::shared_ptr<PageGuard>>> PageGuard::open(runtime::RunTime rt, std::string browser_ws,
                                                                           fs::path downloads) {
  auto opening = cdp::open_session(rt.blocking, browser_ws);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // What the browser saves goes into `downloads` while this connection holds; when it
  // goes, the browser takes its own download behaviour back (and forgets any folder that
  // another connection set).
  Json saving = Json::object();
  saving["behavior"] = downloads.empty() ? "deny" : "allow";
  if (!downloads.empty()) saving["downloadPath"] = downloads.string();
  auto directing = cdp::send_recv(*session, "Browser.setDownloadBehavior", std::move(saving));
  if (auto directed = co_await std::move(directing); !directed) co_return std::unexpected(std::move(directed.error()));
  // Every request of every target of the browser (pages, frames, workers; fetches and
  // subresources as well as documents), before it is sent: a redirect's next hop is
  // paused again.
  Json pattern = Json::object();
  pattern["requestStage"] = "Request";
  pattern["urlPattern"] = "*";
  Json params = Json::object();
  params["patterns"] = Json::array({std::move(pattern)});
  auto enabling = cdp::send_recv(*session, "Fetch.enable", std::move(params));
  if (auto enabled = co_await std::move(enabling); !enabled) co_return std::unexpected(std::move(enabled.error()));
  // Every target, those open now included, attached to this connection: the events that
  // say so are read by the serving below.
  Json attach{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", false}};
  auto attaching = cdp::send_only(*session, "Target.setAutoAttach", std::move(attach));
  if (auto attached = co_await std::move(attaching); !attached) co_return std::unexpected(std::move(attached.error()));

  auto state = std::make_shared<State>();
  auto tasks = runtime::TaskGroup::create();
  tasks->spawn(asio::make_strand(rt.io), serve(state, std::move(*session), rt));
  co_return std::shared_ptr<PageGuard>(new PageGuard(std::move(rt), std::move(browser_ws), std::move(state), std::move(tasks)));
}

bool PageGuard::holding() const { return state_->holding.load(); }

Refused PageGuard::take_refused() {
  std::lock_guard lock(state_->mutex);
  Refused out{std::exchange(state_->pages, {}), std::exchange(state_->count, 0)};
  return out;
}

asio::awaitable<void> PageGuard::close() {
  tasks_->close();
  auto wait = [](const std::shared_ptr<runtime::TaskGroup>& tasks) { return tasks->wait_idle(std::chrono::seconds(10)); };
  (void)co_await runtime::on_blocking(rt_.blocking, wait, tasks_);
}

}  // namespace vorlix::browser_agent::page_guard
