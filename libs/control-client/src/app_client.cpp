#include "vorlix/control_client/app_client.h"

#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vorlix/control_client/daemon.h"
#include "vorlix/http/async_transfer.h"
#include "vorlix/http/client.h"
#include "vorlix/process/listener.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/utf8.h"

namespace vorlix::control_client::app_client {
namespace {

// The top-level members in byte order; nested values as they are.
std::string request_text(const json::Json& body) {
  if (!body.is_object()) return json::dump_compact(body);
  std::map<std::string, const json::Json*> members;
  for (auto it = body.begin(); it != body.end(); ++it) members[it.key()] = &it.value();
  json::Json ordered = json::Json::object();
  for (const auto& [key, value] : members) ordered[key] = *value;
  return json::dump_compact(ordered);
}

// The kind a refusal names in its "kind" member, taken out of the value shown. A
// refusal without one (or with a name this client does not know) is the app's refusal.
command_registry::CommandErrc refusal_kind(json::Json& value) {
  using command_registry::CommandErrc;
  if (!value.is_object()) return CommandErrc::app_refused;
  auto member = value.find("kind");
  if (member == value.end() || !member->is_string()) return CommandErrc::app_refused;
  const auto name = member->get<std::string>();
  value.erase(member);
  for (auto k = static_cast<int>(CommandErrc::unknown_command); k <= static_cast<int>(CommandErrc::failed); ++k) {
    const auto kind = static_cast<CommandErrc>(k);
    if (command_registry::command_errc_text(kind) == name) return kind;
  }
  return CommandErrc::app_refused;
}

// What a person reads of a refusal: the sentence the app gave, never the HTTP exchange
// around it. A wrong token is this client's own matter (the files name another start of
// the app); a refusal without a sentence says where to look.
command_registry::CommandError refusal(const std::string& app, int status, json::Json value) {
  using command_registry::CommandErrc;
  const auto kind = refusal_kind(value);
  auto error = command_registry::CommandError{kind, {}, static_cast<std::uint16_t>(status)};
  if (status == 401) {
    error.message = fmt::format("{0} 桌面端不认这次请求的令牌:端点文件可能属于它上一次启动,请重启 {0} 桌面端后重试", app);
    return error;
  }
  if (value.is_object()) {
    // A cloud refusal relayed by the app carries the cloud's status.
    if (auto cloud = value.find("status"); kind == CommandErrc::cloud && cloud != value.end() &&
                                           cloud->is_number_unsigned() && cloud->get<std::uint64_t>() <= 999) {
      error.status = static_cast<std::uint16_t>(cloud->get<std::uint64_t>());
    }
    // The failure code the app's window gave the failure; a name outside the table is none.
    if (auto code = value.find("code"); code != value.end() && code->is_string()) {
      error.code = failure_codes::failure_code_from_name(code->get<std::string>());
    }
    if (auto said = value.find("error"); said != value.end() && said->is_string() && !said->get<std::string>().empty()) {
      error.message = said->get<std::string>();
      return error;
    }
  }
  error.message = fmt::format("{0} 桌面端没有完成这次请求(状态码 {1}):请查看 {0} 桌面端的日志", app, status);
  return error;
}

// The app's answers are JSON values of a command; a reply past this is no answer.
constexpr std::size_t kMaxReply = std::size_t{64} << 20;

// Why the endpoint the files name is not used.
struct Unusable {
  enum class Kind {
    unreadable,   // the files cannot be read
    not_serving,  // nothing listens on the port
    not_the_app,  // another process (or none proven) holds the port
  } kind;
  std::string detail;
  std::uint16_t port = 0;
};

// The endpoint named by the files, once the port is proven to be the serving program's:
// files left behind by a program that has exited name a port anyone may have taken
// since, and the token must not go there. Blocking (reads files and /proc).
std::expected<daemon::Endpoint, Unusable> proven_endpoint(const std::string& app,
                                                          const std::optional<std::filesystem::path>& dir) {
  auto where = dir ? Result<std::filesystem::path>(*dir) : daemon::endpoint_dir();
  if (!where) return std::unexpected(Unusable{Unusable::Kind::unreadable, where.error().message});
  auto endpoint = daemon::read_endpoint_from(*where, app);
  if (!endpoint) return std::unexpected(Unusable{Unusable::Kind::unreadable, endpoint.error().message});
  auto pid = daemon::read_endpoint_pid_from(*where, app);
  switch (process::loopback_listener(endpoint->port, pid.value_or(0))) {
    case process::Listener::held_by_pid: return std::move(*endpoint);
    case process::Listener::none:
      return std::unexpected(Unusable{Unusable::Kind::not_serving,
                                      fmt::format("127.0.0.1:{} 上没有程序在监听", endpoint->port), endpoint->port});
    case process::Listener::held_by_other: break;
  }
  if (!pid) {
    return std::unexpected(Unusable{Unusable::Kind::not_the_app,
                                    fmt::format("{},无法证明 127.0.0.1:{} 属于 {} 桌面端,令牌未发送", pid.error().message,
                                                endpoint->port, app)});
  }
  return std::unexpected(Unusable{
      Unusable::Kind::not_the_app,
      fmt::format("端点文件已过期: 127.0.0.1:{} 由其他进程监听,不是 {} 桌面端(进程 {}),令牌未发送", endpoint->port, app,
                  *pid)});
}

json::Json reply_value(const std::string& text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::last_wins});
  return parsed ? std::move(*parsed) : json::Json{{"raw", text}};
}

// The endpoint of `app` once proven, or the error a request to it fails with.
asio::awaitable<std::expected<daemon::Endpoint, command_registry::CommandError>> serving_endpoint(
    runtime::RunTime rt, std::string app, std::optional<std::filesystem::path> dir) {
  using command_registry::CommandErrc;
  using command_registry::CommandError;
  if (app.empty()) {
    co_return std::unexpected(CommandError{CommandErrc::bad_args, "app 上下文缺失(应形如 `vorlix <app> <ns> <verb>`)"});
  }
  if (!daemon::known_app(app)) co_return std::unexpected(CommandError{CommandErrc::bad_args, daemon::unknown_app_text(app)});

  auto read = [app, dir = std::move(dir)] { return proven_endpoint(app, dir); };
  auto endpoint = co_await runtime::on_blocking(rt.blocking, std::move(read));
  if (endpoint) co_return std::move(*endpoint);
  if (endpoint.error().kind == Unusable::Kind::not_serving) {
    co_return std::unexpected(CommandError{
        CommandErrc::app_unreachable,
        fmt::format("连 {0} daemon 失败(http://127.0.0.1:{1}/control): {2} —— 请确认 {0} 桌面端在运行", app,
                    endpoint.error().port, endpoint.error().detail)});
  }
  co_return std::unexpected(CommandError{
      CommandErrc::app_unreachable,
      fmt::format("未找到 {0} 控制 daemon({1})—— 请先启动 {0} 桌面端", app, endpoint.error().detail)});
}

}  // namespace

asio::awaitable<std::expected<void, command_registry::CommandError>> reach(runtime::RunTime rt, std::string app,
                                                                          Options options) {
  auto proving = serving_endpoint(std::move(rt), std::move(app), std::move(options.endpoint_dir));
  auto endpoint = co_await std::move(proving);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  co_return std::expected<void, command_registry::CommandError>{};
}

asio::awaitable<CommandResult> post(runtime::RunTime rt, std::string app, json::Json body, Options options) {
  auto proving = serving_endpoint(rt, app, options.endpoint_dir);
  auto endpoint = co_await std::move(proving);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  if (body.is_object()) body["token"] = endpoint->token;

  const std::string url = fmt::format("http://127.0.0.1:{}/control", endpoint->port);
  http::Request request{.timeout = options.time_limit, .max_body = http::BodyCap{kMaxReply}};
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = request_text(body);
  request.proxy = http::Proxy::off;
  request.connect_timeout = options.connect_limit;

  // Owned by the coroutine frame, which outlives the exchange.
  auto head = std::make_shared<std::optional<http::ReplyHead>>();
  auto text = std::make_shared<std::string>();
  http::StreamHandlers handlers;
  handlers.on_head = [head](const http::ReplyHead& h) -> Status {
    *head = h;
    return {};
  };
  handlers.on_body = [text](std::string_view piece) -> Status {
    text->append(piece);
    return {};
  };
  http::StreamOptions stream;
  stream.protocols = "http";
  auto exchange = http::async_transfer(std::move(request), std::move(handlers), stream);
  auto result = co_await std::move(exchange);

  int status = 0;
  if (result) {
    status = result->status;
  } else if (*head) {
    // The reply began and then broke off: what was read counts as nothing.
    status = (*head)->status;
    text->clear();
  } else {
    co_return command_registry::command_error(command_registry::CommandErrc::app_unreachable,
                            fmt::format("连 {0} daemon 失败({1}): {2} —— 请确认 {0} 桌面端在运行", app, url,
                                        result.error().message));
  }

  json::Json value = reply_value(text::utf8_lossy(*text));
  if (status < 200 || status > 299) co_return std::unexpected(refusal(app, status, std::move(value)));
  co_return value;
}

json::Json api_request(std::string method, std::string path, json::Json body) {
  json::Json request = json::Json::object();
  request["body"] = std::move(body);
  request["kind"] = "api";
  request["method"] = std::move(method);
  request["path"] = std::move(path);
  return request;
}

asio::awaitable<CommandResult> call(runtime::RunTime rt, std::string app, std::string kind, std::string target,
                                    json::Json args, Options options) {
  json::Json body = json::Json::object();
  body["args"] = std::move(args);
  body["kind"] = std::move(kind);
  body["target"] = std::move(target);
  auto sent = post(std::move(rt), std::move(app), std::move(body), std::move(options));
  co_return co_await std::move(sent);
}

AppCall app_call(runtime::RunTime rt, Options options) {
  // Not a coroutine itself: `call` takes copies of everything into its own frame.
  return [rt, options](std::string app, std::string kind, std::string target, json::Json args) {
    return call(rt, std::move(app), std::move(kind), std::move(target), std::move(args), options);
  };
}

}  // namespace vorlix::control_client::app_client
