// The extension's two routes over the shared loopback server; the one place the launch
// engine instantiates Beast's WebSocket server layer. The shared server runs every
// connection as one coroutine on a strand of its own and closes them all at `stop`.

#include "vorlix/launch/local_server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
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
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "local_policy.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/model.h"
#include "vorlix/json/json.h"
#include "vorlix/log/log.h"
#include "vorlix/loopback_server/checks.h"
#include "vorlix/loopback_server/server.h"
#include "vorlix/text/percent.h"
#include "vorlix/uuid/uuid.h"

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

using loopback_server::Request;
using loopback_server::Response;
using loopback_server::plain;

Result<std::string> new_token() {
  auto token = uuid::random_uuid();
  if (!token) return fail("Failed to make local server token");
  return std::move(*token);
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
  Impl(runtime::RunTime run_time, LocalServerState s, SyncHooks h, LocalServerOptions o,
       std::shared_ptr<loopback_server::Server> listening)
      : rt(std::move(run_time)),
        state(std::move(s)),
        hooks(std::move(h)),
        options(std::move(o)),
        policy_strand(asio::make_strand(rt.io)),
        server(std::move(listening)),
        port(server->port()) {}

  bool owns_profile(const std::string& profile_id) const {
    return hooks.owns_profile && hooks.owns_profile(profile_id);
  }

  bool stopped() const { return server->stopped(); }

  bool authorized(const Request& request) const {
    if (stopped()) return false;
    // Two Authorization headers are no one's honest request.
    if (request.count(bhttp::field::authorization) != 1) return false;
    return loopback_server::bearer_matches(request[bhttp::field::authorization], state.token);
  }

  // Joins the policy fetch under way, or starts one; the channel receives the policy.
  std::pair<std::shared_ptr<PolicyFlight>, std::shared_ptr<PolicyChannel>> join_policy(asio::any_io_executor ex);
  // The request no longer waits (its client left); the last one to go cancels the fetch.
  void leave_policy(const std::shared_ptr<PolicyFlight>& flight);

  runtime::RunTime rt;
  const LocalServerState state;
  const SyncHooks hooks;
  const LocalServerOptions options;
  asio::strand<asio::any_io_executor> policy_strand;  // starts and cancels the fetches
  const std::shared_ptr<loopback_server::Server> server;
  const std::uint16_t port;

  std::mutex mutex;
  std::shared_ptr<PolicyFlight> flight;  // the fetch new requests join, if any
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
asio::awaitable<loopback_server::Reply> handle_policy(std::shared_ptr<Impl> self,
                                                      loopback_server::Connection& connection, const Request& request) {
  using namespace asio::experimental::awaitable_operators;
  if (!self->authorized(request)) co_return plain(request, bhttp::status::unauthorized, "Unauthorized");
  auto [flight, channel] = self->join_policy(co_await asio::this_coro::executor);
  auto outcome = co_await (channel->async_receive(kNoThrow) || client_leaves(connection.stream().socket()));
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

// The upgraded connection's stream, over the connection's own: closing the server closes
// the socket under it.
using WebSocket = websocket::stream<beast::tcp_stream&>;

asio::awaitable<void> handle_ws_connection(std::shared_ptr<Impl> self, WebSocket& ws, std::string profile_id) {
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
        if (!self->stopped() && self->owns_profile(profile_id) && self->hooks.notify_profile) {
          self->hooks.notify_profile(profile_id);
        }
      }
    }
    buffer.consume(buffer.size());
  }
}

// A refusal to write back, or nothing once the upgraded session has run.
asio::awaitable<loopback_server::Reply> handle_ws(std::shared_ptr<Impl> self, loopback_server::Connection& connection,
                                                  const Request& request, std::string profile_id) {
  const bool valid_upgrade = websocket::is_upgrade(request) &&
                             !request[bhttp::field::sec_websocket_key].empty() &&
                             request[bhttp::field::sec_websocket_version] == "13";
  if (!valid_upgrade) co_return plain(request, bhttp::status::bad_request, "Bad Request");
  if (!self->authorized(request)) co_return plain(request, bhttp::status::unauthorized, "Unauthorized");
  if (profile_id != self->state.profile_id || !self->owns_profile(profile_id)) {
    co_return plain(request, bhttp::status::forbidden, "Unknown account runtime");
  }
  WebSocket ws(connection.stream());
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(self->options.max_message_bytes);
  if (auto [ec] = co_await ws.async_accept(request, kNoThrow); ec) co_return std::nullopt;
  co_await handle_ws_connection(self, ws, std::move(profile_id));
  co_return std::nullopt;
}

// One request that named this server; answered on the connection's strand.
asio::awaitable<loopback_server::Reply> handle_request(std::weak_ptr<Impl> weak, Request& request,
                                                       loopback_server::Connection& connection) {
  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  const auto route = match_route(request.target());
  if (route.kind == Route::Kind::none) co_return plain(request, bhttp::status::not_found, "");
  if (request.method() != bhttp::verb::get) {
    Response refused = plain(request, bhttp::status::method_not_allowed, "");
    refused.set(bhttp::field::allow, "GET");
    co_return refused;
  }
  if (route.kind == Route::Kind::policy) {
    auto answered = handle_policy(self, connection, request);
    co_return co_await std::move(answered);
  }
  auto answered = handle_ws(self, connection, request, route.profile_id);
  auto refused = co_await std::move(answered);
  if (refused) refused->keep_alive(false);
  co_return refused;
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
void LocalServer::stop() { impl_->server->stop(); }
bool LocalServer::stopped() const { return impl_->stopped(); }

Result<std::unique_ptr<LocalServer>> start_local_server(runtime::RunTime rt, std::string profile_id,
                                                        std::string api_token, cloud_client::Endpoint cloud,
                                                        SyncHooks hooks, LocalServerOptions options) {
  auto token = new_token();
  if (!token) return std::unexpected(token.error());
  loopback_server::Limits limits;
  limits.max_connections = options.max_connections;
  limits.request_timeout = options.request_timeout;
  limits.accept_retry = options.accept_retry;
  limits.max_head = kMaxRequestHead;
  limits.max_body = kMaxRequestBody;
  auto bound = loopback_server::Server::bind(rt.io, limits);
  if (!bound && bound.error().step == loopback_server::BindError::Step::bind) {
    return fail("Failed to bind local server: " + bound.error().error.message());
  }
  if (!bound) return fail("Failed to get local server port: " + bound.error().error.message());
  auto impl = std::make_shared<Impl>(
      rt, LocalServerState{std::move(profile_id), std::move(*token), std::move(api_token), std::move(cloud)},
      std::move(hooks), std::move(options), std::move(*bound));
  // Not a coroutine itself; the requests reach the launch's state only while it lives.
  auto handler = [weak = std::weak_ptr<Impl>(impl)](Request& request, loopback_server::Connection& connection) {
    return handle_request(weak, request, connection);
  };
  // In the owner's group when there is one: the owner waits for every connection before
  // what the hooks reach goes.
  if (!impl->server->start(std::move(handler), impl->options.tasks)) {
    impl->server->stop();
    return fail("Failed to start local server: the app is shutting down");
  }
  return std::make_unique<LocalServer>(std::move(impl));
}

}  // namespace vorlix::launch
