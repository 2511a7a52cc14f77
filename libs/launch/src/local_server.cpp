// The one place the launch engine instantiates Beast's HTTP and WebSocket server
// layers. Every connection runs as one coroutine on a strand of its own; the server's
// handle can close them all from any thread by posting to those strands.

#include "vorlix/launch/local_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "local_policy.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/model.h"
#include "vorlix/json/json.h"
#include "vorlix/log/log.h"
#include "vorlix/text/percent.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The extension's requests are bare GETs; anything larger is not one of them.
constexpr std::uint32_t kMaxRequestHead = 8 * 1024;
constexpr std::uint64_t kMaxRequestBody = 16 * 1024;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

Result<std::string> new_token() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail("Failed to make local server token");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// "Bearer <token>" exactly, compared without an early exit so the time taken says
// nothing about how much of a guess was right.
bool bearer_matches(std::string_view header, std::string_view token) {
  for (unsigned char c : header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  const std::string expected = "Bearer " + std::string(token);
  if (header.size() != expected.size()) return false;
  return CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
}

// Reader errors quote the offending value; in a cookie report that may be a session
// secret, so quoted strings are cut out of the logged text.
std::string without_quoted_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out += "\"…\"";
    i = std::min(end, text.size());
  }
  return out;
}

struct Route {
  enum class Kind { none, policy, ws } kind = Kind::none;
  std::string profile_id;  // percent-decoded
};

// "/policy/<id>" and "/ws/<id>", the id one non-empty path segment; the query is not
// part of the route.
Route match_route(std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  for (auto [prefix, kind] : {std::pair{std::string_view("/policy/"), Route::Kind::policy},
                              std::pair{std::string_view("/ws/"), Route::Kind::ws}}) {
    if (!path.starts_with(prefix)) continue;
    const auto segment = path.substr(prefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return {};
    return Route{kind, text::percent_decode(segment)};
  }
  return {};
}

// The request names this server, exactly as a client that was given its port does.
bool names_this_server(const Request& request, std::uint16_t port) {
  if (request.count(bhttp::field::host) != 1) return false;
  return request[bhttp::field::host] == fmt::format("127.0.0.1:{}", port);
}

Response plain(const Request& request, bhttp::status status, std::string body) {
  Response response{status, request.version()};
  if (!body.empty()) response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// One accepted socket: plain HTTP until a WebSocket upgrade moves it into `ws`.
struct Connection {
  explicit Connection(tcp::socket socket) : http(std::move(socket)) {}

  // On the connection's strand only.
  void close() {
    error_code ec;
    if (ws) {
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws).socket().close(ec);
    } else if (http) {
      http->socket().shutdown(tcp::socket::shutdown_both, ec);
      http->socket().close(ec);
    }
  }

  std::optional<beast::tcp_stream> http;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
};

// Where a waiting request gets the policy from the fetch it joined.
using PolicyChannel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// One fetch of the policy and the requests waiting for it: concurrent requests share it,
// and once none waits any more it is cancelled.
struct PolicyFlight {
  std::vector<std::shared_ptr<PolicyChannel>> waiters;  // under LocalServer::Impl::mutex
  std::size_t waiting = 0;                              // likewise
  bool finished = false;                                // likewise
  asio::cancellation_signal cancel;                     // on the policy strand only
};

}  // namespace

// Read-only after the start; shared by every handler.
struct LocalServerState {
  std::string profile_id;
  std::string token;
  std::string api_token;
  cloud_client::Endpoint cloud;
};

struct LocalServer::Impl : std::enable_shared_from_this<LocalServer::Impl> {
  Impl(runtime::RunTime run_time, LocalServerState s, SyncHooks h, LocalServerOptions o)
      : rt(std::move(run_time)),
        state(std::move(s)),
        hooks(std::move(h)),
        options(std::move(o)),
        accept_strand(asio::make_strand(rt.io)),
        policy_strand(asio::make_strand(rt.io)),
        acceptor(accept_strand) {
    if (!options.tasks) {
      own_tasks = runtime::TaskGroup::create();
      options.tasks = own_tasks;
    }
  }
  // A group of its own goes with the server, whose last task is still finishing.
  ~Impl() {
    if (own_tasks) own_tasks->close();
  }

  bool owns_profile(const std::string& profile_id) const {
    return hooks.owns_profile && hooks.owns_profile(profile_id);
  }

  bool authorized(const Request& request) const {
    if (stopped.load()) return false;
    // Two Authorization headers are no one's honest request.
    if (request.count(bhttp::field::authorization) != 1) return false;
    return bearer_matches(request[bhttp::field::authorization], state.token);
  }

  // Registers a connection so `stop_all` can close it; none (and closed) once stopped,
  // or when the connections are at their limit and none of the others is idle. A new
  // connection counts as idle until its first request has arrived.
  std::optional<std::uint64_t> track(const std::shared_ptr<Connection>& connection, asio::any_io_executor strand) {
    std::function<void()> evict;
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(mutex);
      if (stopped.load()) return std::nullopt;
      if (open.size() >= options.max_connections) {
        evict = take_oldest_idle();
        if (!evict) return std::nullopt;
      }
      id = next_id++;
      open.emplace(*id, Tracked{[weak = std::weak_ptr<Connection>(connection), strand] {
                                  asio::post(strand, [weak] {
                                    if (auto live = weak.lock()) live->close();
                                  });
                                },
                                true});
    }
    if (evict) evict();
    return id;
  }

  // Whether the connection waits for a request (and may be closed to make room).
  void set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex);
    if (auto it = open.find(id); it != open.end()) it->second.idle = idle;
  }

  // Closes the connection that has waited longest without a request, if any.
  void close_oldest_idle() {
    std::function<void()> evict;
    {
      std::lock_guard lock(mutex);
      evict = take_oldest_idle();
    }
    if (evict) evict();
  }

  void untrack(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open.erase(id);
  }

  void stop_all() {
    std::map<std::uint64_t, Tracked> closing;
    {
      std::lock_guard lock(mutex);
      if (stopped.exchange(true)) return;
      closing.swap(open);
    }
    asio::post(accept_strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
    for (auto& [id, tracked] : closing) tracked.close();
  }

  struct Tracked {
    std::function<void()> close;
    bool idle = true;
  };

  // Under `mutex`: the oldest idle connection's closer, taken out of the map (it closes
  // shortly after, so it is never picked twice); empty when none is idle.
  std::function<void()> take_oldest_idle() {
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (!it->second.idle) continue;
      auto close = std::move(it->second.close);
      open.erase(it);
      return close;
    }
    return {};
  }

  // Joins the policy fetch under way, or starts one; the channel receives the policy.
  std::pair<std::shared_ptr<PolicyFlight>, std::shared_ptr<PolicyChannel>> join_policy(asio::any_io_executor ex);
  // The request no longer waits (its client left); the last one to go cancels the fetch.
  void leave_policy(const std::shared_ptr<PolicyFlight>& flight);

  runtime::RunTime rt;
  const LocalServerState state;
  const SyncHooks hooks;
  LocalServerOptions options;
  std::shared_ptr<runtime::TaskGroup> own_tasks;
  asio::strand<asio::any_io_executor> accept_strand;
  asio::strand<asio::any_io_executor> policy_strand;  // starts and cancels the fetches
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Tracked> open;  // by id: in the order they were accepted
  std::shared_ptr<PolicyFlight> flight;   // the fetch new requests join, if any
};

namespace {

using Impl = LocalServer::Impl;

asio::awaitable<void> run_flight(std::shared_ptr<Impl> self, std::shared_ptr<PolicyFlight> flight) {
  std::string policy;
  // A named value: g++ 12 frees a braced temporary argument of a coroutine twice.
  detail::PolicyFetch fetch{self->state.cloud, self->state.api_token, self->options.policy_timeout,
                            self->options.max_policy_bytes};
  try {
    policy = co_await detail::fetch_effective_policy(std::move(fetch));
  } catch (const boost::system::system_error&) {
    policy = std::string(kFallbackPolicy);  // cancelled: nobody waits for it
  }
  std::vector<std::shared_ptr<PolicyChannel>> waiters;
  {
    std::lock_guard lock(self->mutex);
    flight->finished = true;
    if (self->flight == flight) self->flight.reset();
    waiters.swap(flight->waiters);
  }
  for (auto& waiter : waiters) waiter->try_send(error_code{}, policy);
}

// Completes when the client has closed its side (or the socket failed or was closed);
// a client that already sends its next request is still there.
asio::awaitable<void> client_leaves(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) co_return;
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (n > 0) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(kNoThrow);
      co_return;
    }
  }
}

// The policy answer, or nothing when the client left before the policy came.
asio::awaitable<std::optional<Response>> handle_policy(std::shared_ptr<Impl> self,
                                                       std::shared_ptr<Connection> connection, const Request& request) {
  using namespace asio::experimental::awaitable_operators;
  if (!self->authorized(request)) co_return plain(request, bhttp::status::unauthorized, "Unauthorized");
  auto [flight, channel] = self->join_policy(co_await asio::this_coro::executor);
  auto outcome = co_await (channel->async_receive(kNoThrow) || client_leaves(connection->http->socket()));
  if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) {
    self->leave_policy(flight);
    co_return std::nullopt;
  }
  std::string policy = std::move(std::get<1>(std::get<0>(outcome)));
  Response response{bhttp::status::ok, request.version()};
  response.set(bhttp::field::content_type, "application/json");
  response.set(bhttp::field::access_control_allow_origin, "*");
  response.body() = std::move(policy);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  co_return response;
}

asio::awaitable<void> handle_ws_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection,
                                           std::string profile_id) {
  auto& ws = *connection->ws;
  json::Json hello = json::Json::object();
  hello["profileId"] = profile_id;
  hello["type"] = "connected";
  const std::string greeting = json::dump_compact(hello);
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(greeting), kNoThrow); ec) co_return;

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
    if (ec) break;
    if (ws.got_text()) {
      auto diff = cookie_sync::parse_diff(beast::buffers_to_string(buffer.data()));
      if (!diff) {
        log::warn("[local-server ws] cookie-diff parse error: {}", without_quoted_values(diff.error().message));
      } else if (!diff->added.empty() || !diff->changed.empty() || !diff->removed.empty()) {
        // The report only says that something changed; the sync reads the browser itself.
        if (!self->stopped.load() && self->owns_profile(profile_id) && self->hooks.notify_profile) {
          self->hooks.notify_profile(profile_id);
        }
      }
    }
    buffer.consume(buffer.size());
  }
  connection->close();
}

// A refusal to write back, or nothing once the upgraded session has run.
asio::awaitable<std::optional<Response>> handle_ws(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection,
                                                   Request request, std::string profile_id) {
  const bool valid_upgrade = websocket::is_upgrade(request) &&
                             !request[bhttp::field::sec_websocket_key].empty() &&
                             request[bhttp::field::sec_websocket_version] == "13";
  if (!valid_upgrade) co_return plain(request, bhttp::status::bad_request, "Bad Request");
  if (!self->authorized(request)) co_return plain(request, bhttp::status::unauthorized, "Unauthorized");
  if (profile_id != self->state.profile_id || !self->owns_profile(profile_id)) {
    co_return plain(request, bhttp::status::forbidden, "Unknown account runtime");
  }
  // Same strand as every close of this connection: the move cannot race one.
  connection->ws.emplace(std::move(*connection->http));
  connection->http.reset();
  auto& ws = *connection->ws;
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(self->options.max_message_bytes);
  if (auto [ec] = co_await ws.async_accept(request, kNoThrow); ec) co_return std::nullopt;
  co_await handle_ws_connection(self, connection, std::move(profile_id));
  co_return std::nullopt;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection) {
  auto strand = connection->http->get_executor();
  const auto id = self->track(connection, strand);
  if (!id) {
    connection->close();
    co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kMaxRequestBody);
    self->set_idle(*id, true);
    connection->http->expires_after(self->options.request_timeout);
    if (auto [ec, n] = co_await bhttp::async_read(*connection->http, buffer, parser, kNoThrow); ec) break;
    connection->http->expires_never();
    self->set_idle(*id, false);
    Request request = parser.release();

    const auto route = match_route(request.target());
    std::optional<Response> response;
    if (!names_this_server(request, self->port)) {
      response = plain(request, bhttp::status::misdirected_request, "Misdirected Request");
    } else if (route.kind == Route::Kind::none) {
      response = plain(request, bhttp::status::not_found, "");
    } else if (request.method() != bhttp::verb::get) {
      response = plain(request, bhttp::status::method_not_allowed, "");
      response->set(bhttp::field::allow, "GET");
    } else if (route.kind == Route::Kind::policy) {
      response = co_await handle_policy(self, connection, request);
      if (!response) break;  // the client has gone
    } else {
      response = co_await handle_ws(self, connection, std::move(request), route.profile_id);
      if (!response) break;  // the upgraded session has ended
      response->keep_alive(false);
    }
    if (!connection->http) break;
    connection->http->expires_after(self->options.request_timeout);
    if (auto [ec, n] = co_await bhttp::async_write(*connection->http, *response, kNoThrow); ec) break;
    if (!response->keep_alive()) break;
  }
  connection->close();
  self->untrack(*id);
}

// Failures that pass: the process is out of descriptors or memory for the moment.
bool transient_accept_failure(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category());
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->rt.io), kNoThrow);
    if (self->stopped.load()) co_return;
    if (ec == asio::error::connection_aborted) continue;
    if (transient_accept_failure(ec)) {
      // Free what this server holds needlessly, wait, and take connections again: a
      // flood that has passed must not leave the extension without its server.
      self->close_oldest_idle();
      asio::steady_timer pause(self->accept_strand, self->options.accept_retry);
      co_await pause.async_wait(kNoThrow);
      if (self->stopped.load()) co_return;
      continue;
    }
    if (ec) {
      // The listener is gone for good; its token must not outlive it.
      self->stop_all();
      co_return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    auto strand = connection->http->get_executor();
    // The group runs it on a strand over the connection's own, so the coroutine and the
    // closes posted to the connection's strand still take turns.
    if (!self->options.tasks->spawn(strand, serve_connection(self, connection))) {
      // The owner is closing: no connection is served from now on.
      connection->close();
      self->stop_all();
      co_return;
    }
  }
}

}  // namespace

std::pair<std::shared_ptr<PolicyFlight>, std::shared_ptr<PolicyChannel>> LocalServer::Impl::join_policy(
    asio::any_io_executor ex) {
  auto channel = std::make_shared<PolicyChannel>(std::move(ex), 1);
  std::shared_ptr<PolicyFlight> joined;
  bool start = false;
  {
    std::lock_guard lock(mutex);
    if (!flight) {
      flight = std::make_shared<PolicyFlight>();
      start = true;
    }
    joined = flight;
    joined->waiters.push_back(channel);
    ++joined->waiting;
  }
  if (start) {
    // Started and cancelled on one strand, so the cancel cannot overtake the start.
    asio::post(policy_strand, [self = shared_from_this(), joined] {
      asio::co_spawn(self->policy_strand, run_flight(self, joined),
                     asio::bind_cancellation_slot(joined->cancel.slot(), asio::detached));
    });
  }
  return {std::move(joined), std::move(channel)};
}

void LocalServer::Impl::leave_policy(const std::shared_ptr<PolicyFlight>& left) {
  {
    std::lock_guard lock(mutex);
    if (left->finished || --left->waiting != 0) return;
    // New requests start a fetch of their own rather than join one being cancelled.
    if (flight == left) flight.reset();
  }
  asio::post(policy_strand, [left] { left->cancel.emit(asio::cancellation_type::terminal); });
}

LocalServer::LocalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalServer::~LocalServer() { stop(); }
std::uint16_t LocalServer::port() const { return impl_->port; }
const std::string& LocalServer::token() const { return impl_->state.token; }
void LocalServer::stop() { impl_->stop_all(); }
bool LocalServer::stopped() const { return impl_->stopped.load(); }

Result<std::unique_ptr<LocalServer>> start_local_server(runtime::RunTime rt, std::string profile_id,
                                                        std::string api_token, cloud_client::Endpoint cloud,
                                                        SyncHooks hooks, LocalServerOptions options) {
  auto token = new_token();
  if (!token) return std::unexpected(token.error());
  auto impl = std::make_shared<Impl>(
      rt, LocalServerState{std::move(profile_id), std::move(*token), std::move(api_token), std::move(cloud)},
      std::move(hooks), std::move(options));

  error_code ec;
  // The loopback address only: nothing off this machine may reach the extension's server.
  const tcp::endpoint loopback{asio::ip::address_v4::loopback(), 0};
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Failed to bind local server: " + ec.message());
  const auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("Failed to get local server port: " + ec.message());
  impl->port = bound.port();

  if (!impl->options.tasks->spawn(impl->accept_strand, accept_loop(impl))) {
    impl->stop_all();
    return fail("Failed to start local server: the app is shutting down");
  }
  return std::make_unique<LocalServer>(std::move(impl));
}

}  // namespace vorlix::launch
