#pragma once
// A running account browser named by its two DevTools addresses, and the checks
// that decide whether a DevTools port on the loopback address can be trusted: does a
// browser answer there, is it the very process the app started, is it still the
// same browser later on.
//
//   auto instance = co_await BrowserInstance::capture(HttpClient{}, "127.0.0.1:9100");
//   if (!instance) return fail(instance.error().message);
//   if (auto proven = co_await instance->verify_process(child.pid()); !proven) ...;
//   ... later, from a copy:
//   if (auto same = co_await copy.verify(HttpClient{}); !same) ...;
//
// Every DevTools check opens its own connection and closes it again. Failures are
// texts for the user; login automation decides on words inside them
// ("实例已更换", "属于其他进程", "进程归属").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"

namespace vorlix::cdp {

// The HTTP side of the checks. Requests never go through a proxy, whatever the
// environment says; the limit is on the whole /json/version request.
struct HttpClient {
  std::chrono::milliseconds probe_limit{std::chrono::seconds(2)};
};

class BrowserInstance {
 public:
  // An instance from its two addresses, not yet proven (confirmed pid 0).
  BrowserInstance(std::string http_base, std::string ws_endpoint);

  // Copies share one confirmed-pid cell: a proof made through any copy is seen by all.
  BrowserInstance(const BrowserInstance&) = default;
  BrowserInstance& operator=(const BrowserInstance&) = default;
  BrowserInstance(BrowserInstance&&) noexcept = default;
  BrowserInstance& operator=(BrowserInstance&&) noexcept = default;
  BrowserInstance clone() const { return *this; }

  // "http://" + the address given to capture, e.g. "http://127.0.0.1:9100".
  const std::string& http_base() const { return http_base_; }
  // The browser target's WebSocket URL exactly as the browser reported it.
  const std::string& ws_endpoint() const { return ws_endpoint_; }
  // The proven browser pid, 0 while unproven.
  std::uint32_t confirmed_pid() const;

  // Reads the browser endpoint of "http://" + address (see `endpoint`).
  static asio::awaitable<Result<BrowserInstance>> capture(HttpClient client, std::string address);

  // Proof that the port belongs to `expected_pid`: SystemInfo.getProcessInfo must list
  // exactly one browser process, with that id. On success the pid is recorded.
  // "无法确认浏览器进程归属", "浏览器调试端口属于其他进程，已停止账号启动", or a "CDP" text.
  asio::awaitable<Status> verify_process(std::uint32_t expected_pid, Limits limits = {}) const;

  // The later re-check: the port still reports the same browser endpoint
  // ("浏览器实例已更换，请重新启动该账号浏览器"), and, once a pid was proven, the
  // proof holds again.
  asio::awaitable<Status> verify(HttpClient client, Limits limits = {}) const;

  // ws://<host:port>/devtools/page/<id> of the browser's first page target.
  // "浏览器页面尚未就绪", "浏览器页面标识无效", or a "CDP" text.
  asio::awaitable<Result<std::string>> page_ws(Limits limits = {}) const;

  // The UUID after the last "/devtools/browser/", unchanged; "浏览器实例 UUID 无效".
  Result<std::string_view> instance_id() const;

 private:
  // The proof itself, on a copy of the instance so that it outlives the caller's.
  static asio::awaitable<Status> prove(BrowserInstance instance, std::uint32_t expected_pid, Limits limits);

  std::string http_base_;
  std::string ws_endpoint_;
  std::shared_ptr<std::atomic<std::uint32_t>> confirmed_pid_;
};

// GET <http_base>/json/version and its browser WebSocket URL, accepted only as
// ws://<same host>:<same port>/devtools/browser/<id>. Returned exactly as received.
// "浏览器实例未就绪", "浏览器实例响应无效", "浏览器实例标识缺失", "浏览器实例标识无效",
// "浏览器地址无效".
asio::awaitable<Result<std::string>> endpoint(HttpClient client, std::string http_base);

}  // namespace vorlix::cdp
