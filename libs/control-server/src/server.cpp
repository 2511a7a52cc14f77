// The one translation unit of the control server that instantiates Beast. Every
// connection is a task of the owner's group on a strand of its own; closing the group
// ends the listener, every connection and every request still being answered.

#include "vorlix/control_server/server.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "control_req.h"
#include "vorlix/command_registry/daemon.h"
#include "vorlix/files/lock.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/text/ascii.h"

namespace vorlix::control_server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace daemon = command_registry::daemon;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::shared_ptr<AuthStore> new_auth_store() { return std::make_shared<AuthStore>(); }

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxRequestHead = 16 * 1024;
constexpr char kNotSignedIn[] = "桌面端未登录(无当前用户凭证)";

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Read-only once the server runs; shared by every request.
struct State {
  runtime::RunTime rt;
  std::string app;
  std::string token;
  std::uint16_t port = 0;
  std::shared_ptr<ControlHandler> handler;
  std::shared_ptr<AuthStore> auth;
  ServeOptions options;
  std::weak_ptr<runtime::TaskGroup> tasks;
};

// Compared without an early exit: how long a refusal takes says nothing about how
// much of a guess was right.
bool token_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// A page elsewhere that rebinds its own name to 127.0.0.1 still sends its own name:
// only requests addressed to this server by its loopback address are served.
bool addressed_here(const Request& request, std::uint16_t port) {
  if (request.count(bhttp::field::host) != 1) return false;
  const std::string host = text::ascii_lower(std::string(request[bhttp::field::host]));
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// application/json or any +json type, parameters aside.
bool json_content_type(const Request& request) {
  auto it = request.find(bhttp::field::content_type);
  if (it == request.end()) return false;
  std::string type = text::ascii_lower(std::string(it->value()));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  if (!type.starts_with("application/")) return false;
  const std::string subtype = type.substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response reply(unsigned version, bhttp::status status, std::string body, const char* content_type) {
  Response response{status, version};
  if (content_type) response.set(bhttp::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response plain(unsigned version, bhttp::status status, std::string body) {
  const char* type = body.empty() ? nullptr : "text/plain; charset=utf-8";
  return reply(version, status, std::move(body), type);
}

Response json_reply(unsigned version, bhttp::status status, const json::Json& value) {
  return reply(version, status, json::dump_compact(value), "application/json");
}

Response error_reply(unsigned version, bhttp::status status, std::string text) {
  json::Json body = json::Json::object();
  body["error"] = std::move(text);
  return json_reply(version, status, body);
}

asio::awaitable<Response> forward_to_cloud(std::shared_ptr<State> state, detail::ControlReq req, unsigned version) {
  auto user = state->auth->get();
  if (!user) co_return error_reply(version, bhttp::status::bad_request, kNotSignedIn);
  command_registry::api_http::CallRequest call;
  call.core_base = user->api_base;
  call.token = user->token;
  call.method = std::move(req.method);
  call.path = std::move(req.path);
  call.body = std::move(req.body);
  auto sent = command_registry::api_http::http(std::move(call), state->options.cloud, state->rt);
  auto result = co_await std::move(sent);
  if (!result) co_return error_reply(version, bhttp::status::bad_request, std::move(result.error()));
  co_return json_reply(version, bhttp::status::ok, *result);
}

asio::awaitable<Response> handle_control(std::shared_ptr<State> state, const Request& request) {
  const unsigned version = request.version();
  if (!json_content_type(request)) {
    co_return plain(version, bhttp::status::unsupported_media_type,
                    "Expected request with `Content-Type: application/json`");
  }
  auto req = detail::read_control_req(request.body());
  if (!req && req.error().kind == detail::ReadErrc::syntax) {
    co_return plain(version, bhttp::status::bad_request,
                    "Failed to parse the request body as JSON: " + req.error().message);
  }
  if (!req) {
    co_return plain(version, bhttp::status::unprocessable_entity,
                    "Failed to deserialize the JSON body into the target type: " + req.error().message);
  }
  if (!token_matches(req->token, state->token)) {
    co_return error_reply(version, bhttp::status::unauthorized, "bad token");
  }
  if (req->kind == "api") {
    auto forwarded = forward_to_cloud(state, std::move(*req), version);
    co_return co_await std::move(forwarded);
  }
  auto handled = state->handler->handle(std::move(req->kind), std::move(req->target), std::move(req->args));
  auto result = co_await std::move(handled);
  if (!result) co_return error_reply(version, bhttp::status::bad_request, std::move(result.error()));
  co_return json_reply(version, bhttp::status::ok, *result);
}

asio::awaitable<Response> answer(std::shared_ptr<State> state, const Request& request) {
  const unsigned version = request.version();
  if (!addressed_here(request, state->port)) co_return plain(version, bhttp::status::misdirected_request, "");
  const std::string_view target = request.target();
  if (target.substr(0, target.find('?')) != "/control") co_return plain(version, bhttp::status::not_found, "");
  if (request.method() != bhttp::verb::post) {
    Response refused = plain(version, bhttp::status::method_not_allowed, "");
    refused.set(bhttp::field::allow, "POST");
    co_return refused;
  }
  try {
    auto handled = handle_control(state, request);
    co_return co_await std::move(handled);
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the connection ends with the task
  } catch (const std::exception& e) {
    co_return error_reply(version, bhttp::status::internal_server_error, e.what());
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(state->options.max_body);
    stream.expires_after(state->options.read_timeout);
    auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    if (read_error == bhttp::error::body_limit) {
      Response refused = plain(11, bhttp::status::payload_too_large,
                               "Failed to buffer the request body: length limit exceeded");
      refused.keep_alive(false);
      (void)co_await bhttp::async_write(stream, refused, kNoThrow);
      break;
    }
    if (read_error) break;
    // Answering may wait for the front end (up to two minutes): no read deadline then.
    stream.expires_never();
    Request request = parser.release();
    auto answered = answer(state, request);
    Response response = co_await std::move(answered);
    response.keep_alive(request.keep_alive());
    auto [write_error, written] = co_await bhttp::async_write(stream, response, kNoThrow);
    if (write_error || !response.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

bool transient_accept_failure(const error_code& ec) {
  const int value = ec.value();
  return ec.category() == boost::system::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// Holds the endpoint lock for as long as it runs.
asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor acceptor, files::FlockFile held) {
  (void)held;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(state->rt.io, kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (transient_accept_failure(ec)) {
      if (!co_await runtime::sleep_for(std::chrono::milliseconds(250))) co_return;
      continue;
    }
    if (ec) co_return;
    auto tasks = state->tasks.lock();
    if (!tasks || !tasks->spawn(state->rt.io, serve_connection(state, std::move(socket)))) co_return;
  }
}

}  // namespace

asio::awaitable<std::expected<std::uint16_t, std::string>> serve(runtime::RunTime rt,
                                                                  std::shared_ptr<runtime::TaskGroup> tasks,
                                                                  std::string app,
                                                                  std::shared_ptr<ControlHandler> handler,
                                                                  std::shared_ptr<AuthStore> auth,
                                                                  ServeOptions options) {
  auto state = std::make_shared<State>();
  state->rt = rt;
  state->app = app;
  state->token = daemon::gen_token();
  state->handler = std::move(handler);
  state->auth = std::move(auth);
  state->tasks = tasks;

  tcp::acceptor acceptor(rt.io);
  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(fmt::format("绑定 control server 失败: {}", ec.message()));
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(ec.message());
  state->port = bound.port();

  auto publish = [dir = options.endpoint_dir, app, port = state->port,
                  token = state->token]() -> std::expected<files::FlockFile, std::string> {
    auto where = dir ? Result<std::filesystem::path>(*dir) : daemon::endpoint_dir();
    if (!where) return std::unexpected(where.error().message);
    if (auto made = daemon::make_endpoint_dir(*where); !made) return std::unexpected(made.error().message);
    auto lock = files::FlockFile::try_lock(*where / fmt::format("{}-app.lock", app));
    if (!lock) return std::unexpected(lock.error().message);
    if (!*lock) return std::unexpected(fmt::format("另一个 {} 桌面端实例正在提供控制 daemon,不覆盖其 endpoint", app));
    if (auto written = daemon::write_endpoint_to(*where, app, port, token); !written) {
      return std::unexpected(written.error().message);
    }
    return std::move(**lock);
  };
  auto published = co_await runtime::on_blocking(rt.blocking, std::move(publish));
  if (!published) {
    acceptor.close(ec);
    co_return std::unexpected(fmt::format("写 endpoint 失败: {}", published.error()));
  }
  state->options = std::move(options);
  if (!tasks->spawn(rt.io, accept_loop(state, std::move(acceptor), std::move(*published)))) {
    co_return std::unexpected(std::string("control server 未启动: 应用正在退出"));
  }
  co_return state->port;
}

}  // namespace vorlix::control_server
