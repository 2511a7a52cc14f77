// The control server's answers over the shared loopback server: every connection is a
// task of the owner's group, so closing the group ends the listener, every connection
// and every request still being answered.

#include "vorlix/control_server/server.h"

#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "control_req.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/files/lock.h"
#include "vorlix/loopback_server/checks.h"
#include "vorlix/loopback_server/server.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/ascii.h"
#include "vorlix/uuid/random.h"

namespace vorlix::control_server {

namespace bhttp = boost::beast::http;
namespace daemon = control_client::daemon;
using loopback_server::Request;
using loopback_server::Response;

// It starts with no user stored, so requests of kind "api" are answered with kind `credentials`
// until the front end calls `set`.
std::shared_ptr<AuthStore> new_auth_store() { return std::make_shared<AuthStore>(); }

namespace {

constexpr char kNotSignedIn[] = "桌面端未登录(无当前用户凭证)";

// Read-only once the server runs; shared by every request.
struct State {
  runtime::RunTime rt;
  std::string app;
  // The same string that goes into the endpoint files. Each request body must carry it, and
  // `handle_control` compares the two before it looks at the kind.
  std::string token;
  std::shared_ptr<ControlHandler> handler;
  std::shared_ptr<AuthStore> auth;
  // Set last in `serve`; request tasks read only `cloud` from it.
  ServeOptions options;
  // The endpoint's lock, held for as long as a request can still be answered.
  std::shared_ptr<files::FlockFile> endpoint_lock;
};

// application/json or any +json type, parameters aside.
bool json_content_type(const Request& request) {
  auto it = request.find(bhttp::field::content_type);
  if (it == request.end()) return false;
  std::string type = text::ascii_lower(std::string(it->value()));
  // Without a ';' `find` gives npos and the whole value is kept. "Application/Problem+JSON ;
  // charset=utf-8" becomes "application/problem+json " here, and the loops below trim the blank.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  if (!type.starts_with("application/")) return false;
  // 12 is the length of "application/".
  const std::string subtype = type.substr(12);
  // The size test asks for a name before the suffix: "problem+json" passes, while a bare "+json",
  // exactly 5 characters long, does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// A null `content_type` leaves the header out.
Response reply(unsigned version, bhttp::status status, std::string body, const char* content_type) {
  Response response{status, version};
  if (content_type) response.set(bhttp::field::content_type, content_type);
  response.body() = std::move(body);
  // This derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  return response;
}

Response plain(unsigned version, bhttp::status status, std::string body) {
  // Decided before `body` is moved away on the next line. An empty body, as in the 404 and 405
  // replies, gets no Content-Type.
  const char* type = body.empty() ? nullptr : "text/plain; charset=utf-8";
  return reply(version, status, std::move(body), type);
}

Response json_reply(unsigned version, bhttp::status status, const json::Json& value) {
  return reply(version, status, json::dump_compact(value), "application/json");
}

// {"error": text, "kind": name}: clients show the text and decide by the kind.
Response error_reply(unsigned version, bhttp::status status, command_registry::CommandErrc kind, std::string text) {
  json::Json body = json::Json::object();
  body["error"] = std::move(text);
  body["kind"] = std::string(command_registry::command_errc_text(kind));
  return json_reply(version, status, body);
}

// A cloud refusal also names the cloud's own status, which the reply's does not carry;
// a failure the desktop's window gave a code names that code.
Response error_reply(unsigned version, command_registry::CommandError error) {
  json::Json body = json::Json::object();
  body["error"] = std::move(error.message);
  body["kind"] = std::string(command_registry::command_errc_text(error.kind));
  // Status 0 means there is no cloud status to report, so the member is left out; a cloud error
  // with 404 adds "status":404 while the reply itself stays 400.
  if (error.kind == command_registry::CommandErrc::cloud && error.status != 0) body["status"] = error.status;
  if (error.code) body["code"] = std::string(failure_codes::failure_code_name(*error.code));
  return json_reply(version, bhttp::status::bad_request, body);
}

// Runs only after `handle_control` has accepted the token. It takes its arguments by value because
// they must outlive the suspension during the cloud call.
asio::awaitable<Response> forward_to_cloud(std::shared_ptr<State> state, detail::ControlReq req, unsigned version) {
  // This is a copy, so no lock is held while the cloud answers, and a sign-out or change of user
  // in the meantime leaves this request with the credentials it began with.
  auto user = state->auth->get();
  if (!user) {
    co_return error_reply(version, bhttp::status::bad_request, command_registry::CommandErrc::credentials, kNotSignedIn);
  }
  command_registry::api_http::CallRequest call;
  call.core_base = user->api_base;
  call.token = user->token;
  // Method and path go on as the client wrote them, even when empty. The cloud call judges them,
  // and its error comes back through `error_reply` below.
  call.method = std::move(req.method);
  call.path = std::move(req.path);
  call.body = std::move(req.body);
  auto sent = command_registry::api_http::http(std::move(call), state->options.cloud, state->rt);
  auto result = co_await std::move(sent);
  if (!result) co_return error_reply(version, std::move(result.error()));
  // A successful cloud answer is sent as 200 with the cloud's JSON as the whole body, without a
  // wrapper.
  co_return json_reply(version, bhttp::status::ok, *result);
}

// The checks run from media type to body to token, and the first that fails decides the reply.
// `request` is a reference held across suspensions, so the caller must keep it alive until this
// coroutine ends.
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
  // The token travels in the body, so it can be checked only after parsing. It comes before the
  // dispatch so that a wrong token with kind "api" gets 401 whether or not a user is signed in.
  if (!loopback_server::tokens_equal(req->token, state->token)) {
    co_return error_reply(version, bhttp::status::unauthorized, command_registry::CommandErrc::refused, "bad token");
  }
  // The comparison is exact: "API" goes to the program's handler.
  if (req->kind == "api") {
    auto forwarded = forward_to_cloud(state, std::move(*req), version);
    co_return co_await std::move(forwarded);
  }
  // `method`, `path` and `body` are not passed on: they have a meaning only for kind "api".
  auto handled = state->handler->handle(std::move(req->kind), std::move(req->target), std::move(req->args));
  auto result = co_await std::move(handled);
  if (!result) co_return error_reply(version, std::move(result.error()));
  co_return json_reply(version, bhttp::status::ok, *result);
}

asio::awaitable<Response> answer(std::shared_ptr<State> state, const Request& request) {
  const unsigned version = request.version();
  const std::string_view target = request.target();
  // The query is cut off before the exact comparison, so "/control?x=1" matches and "/control/"
  // gets 404. The path is tested before the method, so a GET of another path is a 404, not a 405.
  if (target.substr(0, target.find('?')) != "/control") co_return plain(version, bhttp::status::not_found, "");
  if (request.method() != bhttp::verb::post) {
    Response refused = plain(version, bhttp::status::method_not_allowed, "");
    // HTTP requires a 405 reply to name the methods that are allowed.
    refused.set(bhttp::field::allow, "POST");
    co_return refused;
  }
  try {
    auto handled = handle_control(state, request);
    co_return co_await std::move(handled);
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the connection ends with the task
  } catch (const std::exception& e) {
    // An exception from the handler or the cloud call ends this request only, as a 500 with the
    // exception's text and kind `failed`.
    co_return error_reply(version, bhttp::status::internal_server_error, command_registry::CommandErrc::failed, e.what());
  }
}

// Turns the `Response` of `answer` into the `Reply` that the loopback server takes from its
// handler.
asio::awaitable<loopback_server::Reply> reply_to(std::shared_ptr<State> state, const Request& request) {
  auto answered = answer(std::move(state), request);
  co_return co_await std::move(answered);
}

}  // namespace

// The steps depend on each other: the token and the bound port go into the endpoint files, so both
// come before publishing, and requests are served only once the files and the lock are in place.
asio::awaitable<std::expected<std::uint16_t, ServeError>> serve(runtime::RunTime rt,
                                                                 std::shared_ptr<runtime::TaskGroup> tasks,
                                                                 std::string app,
                                                                 std::shared_ptr<ControlHandler> handler,
                                                                 std::shared_ptr<AuthStore> auth,
                                                                 ServeOptions options) {
  auto state = std::make_shared<State>();
  state->rt = rt;
  state->app = app;
  // A new token for each start, so one read from the files of an earlier run is refused.
  auto token = uuid::random_hex(32);
  // The token is written into the endpoint files: without it nothing can be published.
  if (!token) {
    co_return std::unexpected(ServeError{ServeErrc::publish, fmt::format("系统随机数不可用: {}", token.error().message())});
  }
  state->token = std::move(*token);
  state->handler = std::move(handler);
  state->auth = std::move(auth);

  loopback_server::Limits limits;
  limits.max_body = options.max_body;
  limits.request_timeout = options.read_timeout;
  auto bound = loopback_server::Server::bind(rt.io, limits);
  if (!bound) {
    // A failure at any step other than the bind itself is reported as `port`.
    const auto kind = bound.error().step == loopback_server::BindError::Step::bind ? ServeErrc::bind : ServeErrc::port;
    co_return std::unexpected(ServeError{kind, bound.error().error.message()});
  }
  auto server = std::move(*bound);

  // This does file work, so it runs on the blocking pool. It captures copies of what it needs and
  // shares nothing with the coroutine.
  auto publish = [dir = options.endpoint_dir, app, port = server->port(),
                  token = state->token]() -> std::expected<files::FlockFile, ServeError> {
    auto where = dir ? Result<std::filesystem::path>(*dir) : daemon::endpoint_dir();
    if (!where) return std::unexpected(ServeError{ServeErrc::publish, where.error().message});
    if (auto made = daemon::make_endpoint_dir(*where); !made) {
      return std::unexpected(ServeError{ServeErrc::publish, made.error().message});
    }
    // Two outcomes are kept apart: an error means the lock file could not be used and is reported
    // as `publish`, while success with an empty value means another server holds it, reported as
    // `endpoint_taken`.
    auto lock = files::FlockFile::try_lock(*where / fmt::format("{}-app.lock", app));
    if (!lock) return std::unexpected(ServeError{ServeErrc::publish, lock.error().message});
    if (!*lock) return std::unexpected(ServeError{ServeErrc::endpoint_taken, {}});
    // Written only with the lock in hand, so a server that loses the race leaves the running one's
    // port and token untouched.
    if (auto written = daemon::write_endpoint_to(*where, app, port, token); !written) {
      return std::unexpected(ServeError{ServeErrc::publish, written.error().message});
    }
    // The first `*` opens the expected and the second the optional. Moving the file out keeps the
    // lock held after this function returns.
    return std::move(**lock);
  };
  auto published = co_await runtime::on_blocking(rt.blocking, std::move(publish));
  if (!published) {
    server->stop();
    co_return std::unexpected(std::move(published.error()));
  }
  state->endpoint_lock = std::make_shared<files::FlockFile>(std::move(*published));
  // The last write to the state. Request tasks read it without a lock, so everything in it must be
  // set before `start`.
  state->options = std::move(options);
  // Not a coroutine itself: `answer` takes its own copy of the state.
  auto handler_of = [state](Request& request, loopback_server::Connection&) { return reply_to(state, request); };
  // `start` refuses when the owner's group is already closed.
  if (!server->start(std::move(handler_of), tasks)) {
    co_return std::unexpected(ServeError{ServeErrc::closing, {}});
  }
  co_return server->port();
}

}  // namespace vorlix::control_server
