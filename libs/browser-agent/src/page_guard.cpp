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

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::browser_agent::page_guard {

namespace asio = boost::asio;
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

// Whether the host is this machine; nothing when its name could not be looked up.
std::optional<bool> verdict(const url::Url& address) {
  if (url::is_local_host(address)) return true;
  if (!address.host || address.host->empty()) return false;
  const auto own = interface_addresses();
  if (auto written = literal(*address.host)) return is_local_address(*written, own);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host->c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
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

// Whether a paused document request goes to this machine. Only web pages are judged:
// the browser itself keeps pages from opening local files or its own pages.
asio::awaitable<bool> refused(const std::string& page, std::map<std::string, bool>& verdicts,
                              const runtime::RunTime& rt) {
  auto address = url::parse_absolute(page);
  if (!address || (address->scheme != "http" && address->scheme != "https") || !address->host) co_return false;
  if (auto known = verdicts.find(*address->host); known != verdicts.end()) co_return known->second;
  auto judge = [](const url::Url& given) { return verdict(given); };
  const std::optional<bool> judged = co_await runtime::on_blocking(rt.blocking, judge, *address);
  if (!judged) co_return false;
  if (verdicts.size() >= kKeptVerdicts) verdicts.clear();
  verdicts.emplace(*address->host, *judged);
  co_return *judged;
}

// Answers every paused document request until the guard is closed or the browser goes.
asio::awaitable<void> serve(std::shared_ptr<PageGuard::State> state, cdp::CdpSession session, runtime::RunTime rt) {
  std::map<std::string, bool> verdicts;
  try {
    for (;;) {
      auto event = co_await cdp::next_event(session, Clock::now() + kListen);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
      if (!event && event.error().kind == cdp::CdpErrc::timeout) continue;
      if (!event) break;
      if (json::text_member(*event, "method") != "Fetch.requestPaused") continue;
      const Json& params = (*event)["params"];
      auto request_id = json::text_member(params, "requestId");
      if (!request_id) continue;
      std::string page;
      if (const Json* request = json::member(params, "request"); request != nullptr && request->is_object()) {
        page = json::text_member(*request, "url").value_or("");
      }
      const bool refuse = co_await refused(page, verdicts, rt);
      Json answer = Json::object();
      answer["requestId"] = std::move(*request_id);
      if (refuse) {
        answer["errorReason"] = "BlockedByClient";
        state->refuse(std::move(page));
      }
      auto sending = cdp::send_only(session, refuse ? "Fetch.failRequest" : "Fetch.continueRequest", std::move(answer),
                                    json::text_member(*event, "sessionId"));
      if (!co_await std::move(sending)) break;
    }
  } catch (const boost::system::system_error&) {
    // Closed while a host was being judged.
  }
  // Dropping the connection ends the interception in the browser.
  state->holding = false;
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

PageGuard::PageGuard(runtime::RunTime rt, std::string browser_ws, std::shared_ptr<State> state,
                     std::shared_ptr<runtime::TaskGroup> tasks)
    : rt_(std::move(rt)), browser_ws_(std::move(browser_ws)), state_(std::move(state)), tasks_(std::move(tasks)) {}

PageGuard::~PageGuard() { tasks_->close(); }

asio::awaitable<cdp::CdpResult<std::shared_ptr<PageGuard>>> PageGuard::open(runtime::RunTime rt, std::string browser_ws) {
  auto opening = cdp::open_session(rt.blocking, browser_ws);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Document requests of every target of the browser, before they are sent: a redirect's
  // next hop is paused again.
  Json pattern = Json::object();
  pattern["requestStage"] = "Request";
  pattern["resourceType"] = "Document";
  pattern["urlPattern"] = "*";
  Json params = Json::object();
  params["patterns"] = Json::array({std::move(pattern)});
  auto enabling = cdp::send_recv(*session, "Fetch.enable", std::move(params));
  if (auto enabled = co_await std::move(enabling); !enabled) co_return std::unexpected(std::move(enabled.error()));

  auto state = std::make_shared<State>();
  auto tasks = runtime::TaskGroup::create();
  tasks->spawn(rt.io, serve(state, std::move(*session), rt));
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
