#pragma once
// A running account browser named by its two DevTools addresses, and the checks
// that decide whether a DevTools port on the loopback address can be trusted: does a
// browser answer there, is it the very process the app started, is it still the
// same browser later on.
//
//   auto instance = co_await BrowserInstance::capture(rt.blocking, HttpClient{}, "127.0.0.1:9100");
//   if (!instance) co_return fail(instance.error().message());
//   if (auto proven = co_await instance->verify_process(rt.blocking, child.pid()); !proven) ...;
//   ... later, from a copy:
//   if (auto same = co_await copy.verify(rt.blocking, HttpClient{}); !same) ...;
//
// Every DevTools check opens its own connection and closes it again. Calls that block
// go to `blocking`, as in session.h. Failures are CdpErrors; login automation decides
// on their kinds (browser_replaced, process_foreign, process_unknown).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/error.h"
#include "vorlix/cdp/session.h"

namespace vorlix::cdp {

// The HTTP side of the checks. Requests never go through a proxy, whatever the
// environment says; the limit is on the whole /json/version request.
struct HttpClient {
  std::chrono::milliseconds probe_limit{std::chrono::seconds(2)};
};

class BrowserLink;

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
  static asio::awaitable<CdpResult<BrowserInstance>> capture(asio::any_io_executor blocking, HttpClient client,
                                                             std::string address);

  // The instance a /json/version reply of "http://" + address (its status and body)
  // names, with the checks `endpoint` makes: for a caller that has just had that reply.
  static CdpResult<BrowserInstance> from_version_reply(std::string address, int status, std::string_view body);

  // Proof that the port belongs to `expected_pid`: SystemInfo.getProcessInfo must list
  // exactly one browser process, with that id. On success the pid is recorded.
  // process_unknown, process_foreign, or the session's errors.
  asio::awaitable<CdpStatus> verify_process(asio::any_io_executor blocking, std::uint32_t expected_pid,
                                            Limits limits = {}) const;

  // The later re-check: the port still reports the same browser endpoint
  // (browser_replaced), and, once a pid was proven, the proof holds again.
  asio::awaitable<CdpStatus> verify(asio::any_io_executor blocking, HttpClient client, Limits limits = {}) const;

  // ws://<host:port>/devtools/page/<id> of the browser's first page target.
  // page_not_ready, page_id_invalid, or the session's errors.
  asio::awaitable<CdpResult<std::string>> page_ws(asio::any_io_executor blocking, Limits limits = {}) const;

  // The UUID after the last "/devtools/browser/", unchanged; uuid_invalid.
  CdpResult<std::string_view> instance_id() const;

 private:
  friend class BrowserLink;
  // The proof's verdict on a SystemInfo.getProcessInfo reply; records the pid on success.
  static CdpStatus accept_process(const BrowserInstance& instance, CdpResult<json::Json> reply,
                                  std::uint32_t expected_pid);
  // The proof itself, on a copy of the instance so that it outlives the caller's.
  static asio::awaitable<CdpStatus> prove(BrowserInstance instance, asio::any_io_executor blocking,
                                          std::uint32_t expected_pid, Limits limits);

  std::string http_base_;
  std::string ws_endpoint_;
  std::shared_ptr<std::atomic<std::uint32_t>> confirmed_pid_;
};

// GET <http_base>/json/version and its browser WebSocket URL, accepted only as
// ws://<same host>:<same port>/devtools/browser/<id>. Returned exactly as received.
// browser_not_ready, browser_reply_invalid, browser_id_missing, browser_id_invalid,
// base_invalid.
asio::awaitable<CdpResult<std::string>> endpoint(asio::any_io_executor blocking, HttpClient client,
                                                 std::string http_base);

}  // namespace vorlix::cdp
