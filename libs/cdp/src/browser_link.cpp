// The connections one user keeps to a browser between rounds: /json/version asked
// over one kept HTTP/1.1 connection, DevTools commands sent over one kept session.

#include "vorlix/cdp/browser_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "fail.h"
#include "http_exchange.h"
#include "target_url.h"
#include "vorlix/runtime/timeout.h"
#include "no_throw.h"

namespace vorlix::cdp {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::fail_with;

// Where the HTTP base points when it names a numeric address (the launch engine's
// 127.0.0.1:<port>); a host name is asked the ordinary way, one request at a time.
std::optional<tcp::endpoint> numeric_endpoint(const std::string& http_base, std::string& host_header) {
  auto url = boost::urls::parse_uri(http_base);
  if (!url || url->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address;
  if (url->host_type() == boost::urls::host_type::ipv4) {
    address = asio::ip::make_address(url->host_ipv4_address().to_string(), ec);
  } else if (url->host_type() == boost::urls::host_type::ipv6) {
    address = asio::ip::make_address(url->host_ipv6_address().to_string(), ec);
  } else {
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  host_header = url->encoded_host_and_port();
  return tcp::endpoint(address, detail::port_or_default(*url));
}

http::TransferError broke(http::TransferErrc kind, const boost::system::error_code& ec) {
  return http::TransferError{kind, false, ec.message()};
}

}  // namespace

struct BrowserLink::Http {
  explicit Http(asio::any_io_executor executor) : socket(std::move(executor)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
};

namespace {

// One GET /json/version on `http`'s connection, made first when it is not open. The
// connection stays open when the browser keeps it.
asio::awaitable<detail::Exchanged> ask_version(BrowserLink::Http& http, tcp::endpoint at, std::string host) {
  if (!http.socket.is_open()) {
    http.buffer.clear();
    auto [ec] = co_await http.socket.async_connect(at, kNoThrow);
    if (ec) {
      boost::system::error_code ignored;
      http.socket.close(ignored);
      co_return std::unexpected(broke(http::TransferErrc::network, ec));
    }
  }
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/json/version", 11};
  request.set(bhttp::field::host, host);
  request.keep_alive(true);
  if (auto [ec, n] = co_await bhttp::async_write(http.socket, request, kNoThrow); ec) {
    co_return std::unexpected(broke(http::TransferErrc::network, ec));
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(detail::kMaxBody);
  auto [ec, n] = co_await bhttp::async_read(http.socket, http.buffer, parser, kNoThrow);
  if (ec == bhttp::error::body_limit) co_return std::unexpected(broke(http::TransferErrc::too_large, ec));
  if (ec) co_return std::unexpected(broke(http::TransferErrc::network, ec));
  auto response = parser.release();
  if (!response.keep_alive()) {
    boost::system::error_code ignored;
    http.socket.shutdown(tcp::socket::shutdown_both, ignored);
    http.socket.close(ignored);
  }
  co_return http::Response{static_cast<int>(response.result_int()), {}, std::move(response.body())};
}

}  // namespace

BrowserLink::BrowserLink() = default;
BrowserLink::~BrowserLink() = default;

void BrowserLink::serve(const BrowserInstance& instance) {
  if (instance.http_base() == http_base_ && instance.ws_endpoint() == ws_endpoint_) return;
  drop();
  http_base_ = instance.http_base();
  ws_endpoint_ = instance.ws_endpoint();
}

void BrowserLink::drop() {
  session_.reset();
  http_.reset();
}

asio::awaitable<CdpStatus> BrowserLink::verify(asio::any_io_executor blocking, const BrowserInstance& instance,
                                               HttpClient client, Limits limits) {
  serve(instance);
  std::string host;
  const auto at = numeric_endpoint(http_base_, host);
  CdpResult<std::string> reported;
  if (!at) {
    reported = co_await endpoint(blocking, client, http_base_);
  } else {
    // The connection is taken out while in use: a request abandoned at its limit takes
    // it along, and the next round makes a new one.
    auto http = std::move(http_);
    const bool reused = http && http->socket.is_open();
    if (!http) http = std::make_unique<Http>(co_await asio::this_coro::executor);
    auto asked = [](std::unique_ptr<Http> http, tcp::endpoint at, std::string host,
                    bool reused) -> asio::awaitable<std::pair<detail::Exchanged, std::unique_ptr<Http>>> {
      auto answer = co_await ask_version(*http, at, host);
      // A kept connection the browser has closed since the last round: asked again on a
      // new one, as a fresh request would have been.
      if (!answer && reused && answer.error().kind == http::TransferErrc::network) {
        boost::system::error_code ignored;
        http->socket.close(ignored);
        answer = co_await ask_version(*http, at, host);
      }
      co_return std::pair(std::move(answer), std::move(http));
    };
    auto done = co_await runtime::with_timeout(asked(std::move(http), *at, host, reused), client.probe_limit);
    detail::Exchanged response = std::unexpected(http::TransferError{http::TransferErrc::timeout, false, "timed out"});
    if (done) {
      response = std::move(done->first);
      if (response) http_ = std::move(done->second);
    }
    reported = detail::browser_endpoint_of(response, http_base_);
  }
  if (!reported) co_return std::unexpected(reported.error());
  if (*reported != instance.ws_endpoint()) co_return fail_with(CdpErrc::browser_replaced);
  const std::uint32_t pid = instance.confirmed_pid();
  if (pid == 0) co_return CdpStatus{};
  auto reply = co_await call(std::move(blocking), instance, "SystemInfo.getProcessInfo", json::Json::object(), nullptr,
                             nullptr, limits);
  if (!reply) co_return std::unexpected(reply.error());
  co_return BrowserInstance::accept_process(instance, std::move(**reply), pid);
}

asio::awaitable<CdpResult<std::optional<json::Json>>> BrowserLink::call(asio::any_io_executor blocking,
                                                                        const BrowserInstance& instance,
                                                                        std::string method, json::Json params,
                                                                        std::function<bool(std::string_view)> known,
                                                                        Watch watch, Limits limits) {
  serve(instance);
  // Taken out while in use, as above; put back only when it is known to be usable.
  std::optional<CdpSession> session = std::move(session_);
  session_.reset();
  const bool reused = session.has_value();
  for (int attempt = 0;; ++attempt) {
    if (!session) {
      auto made = co_await open_session(blocking, ws_endpoint_, limits);
      if (!made) co_return std::unexpected(made.error());
      session.emplace(std::move(*made));
    }
    auto reply = co_await send_recv_unless_known(*session, method, params, known, watch);
    if (reply || reply.error().kind == CdpErrc::remote) {
      session_ = std::move(session);
      co_return reply;
    }
    const auto kind = reply.error().kind;
    // A kept session the browser has closed or lost since the last round: the command
    // goes once over a new one, as it would have without a kept session.
    const bool gone = kind == CdpErrc::send || kind == CdpErrc::closed || kind == CdpErrc::dropped;
    if (!(reused && gone && attempt == 0)) co_return reply;
    session.reset();
  }
}

}  // namespace vorlix::cdp
