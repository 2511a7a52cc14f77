#pragma once
// What one user of a browser keeps open to it between its checks and reads: the HTTP
// connection that asks the port for its browser endpoint, and one DevTools connection
// to the browser target. A caller that checks and reads the same browser every few
// seconds (an account's sync loop) then pays neither a new HTTP connection nor a new
// WebSocket per round; the answers are the same as those of BrowserInstance::verify
// and a fresh session.
//
//   auto link = std::make_shared<BrowserLink>();            // one per account, kept
//   if (auto same = co_await link->verify(rt.blocking, instance, HttpClient{}); !same) ...;
//   auto reply = co_await link->call(rt.blocking, instance, "Storage.getCookies", Json::object(), nullptr);
//   link->drop();                                           // when the account closes
//
// One user at a time: calls on one link are made one after another (the owner
// serialises them). A connection found gone when it is used again (the browser closed
// it, or went away) is made anew once within the same call; a connection that failed
// otherwise is dropped and made anew by the next call. Nothing runs between calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/error.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"

namespace vorlix::cdp {

class BrowserLink {
 public:
  BrowserLink();
  ~BrowserLink();
  BrowserLink(const BrowserLink&) = delete;
  BrowserLink& operator=(const BrowserLink&) = delete;

  // BrowserInstance::verify over the kept connections: the port's /json/version must
  // still name the instance's browser endpoint (browser_replaced), and a proven pid
  // must be the single browser process the browser reports. Same errors.
  asio::awaitable<CdpStatus> verify(asio::any_io_executor blocking, const BrowserInstance& instance,
                                    HttpClient client, Limits limits = {});

  // send_recv_unless_known on the kept connection to the instance's browser endpoint
  // (`known` and `watch` may be empty). Same results and errors. The kept connection
  // also keeps the storage its last reply was read into, and reads the next one there.
  asio::awaitable<CdpResult<std::optional<json::Json>>> call(asio::any_io_executor blocking,
                                                             const BrowserInstance& instance, std::string method,
                                                             json::Json params,
                                                             std::function<bool(std::string_view)> known,
                                                             Watch watch = {}, Limits limits = {});

  // Closes what is kept (without close frames); the next call makes new connections.
  void drop();

  struct Http;

 private:
  // The kept connections serve exactly these addresses; another instance drops them.
  void serve(const BrowserInstance& instance);

  std::string http_base_;
  std::string ws_endpoint_;
  std::optional<CdpSession> session_;
  std::unique_ptr<Http> http_;
};

}  // namespace vorlix::cdp
