#pragma once
// The client of a running desktop program's control server: finds the program's
// endpoint (daemon.h) for every request and posts one control request to it.
//
//   auto reply = co_await app_client::call(rt, "seller", "invoke", "launch", {{"account_id", id}});
//
// The request goes straight to 127.0.0.1, never through a proxy (it carries the
// token), and every call has a time limit, so a wedged program never holds its
// caller for ever.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/command_registry/command.h"
#include "vorlix/command_registry/engines.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::control_client::app_client {

namespace asio = boost::asio;
using command_registry::AppCall;
using command_registry::CommandResult;

struct Options {
  // The whole exchange. The program may wait up to 120 s for its front end to answer a
  // launch or close, so this is longer.
  std::chrono::milliseconds time_limit{std::chrono::seconds(150)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  // Where the endpoint files lie; none: the user's runtime directory.
  std::optional<std::filesystem::path> endpoint_dir;
};

// The request that has the app call its own cloud as its signed-in user:
// {"body", "kind": "api", "method", "path"}, for `post`.
json::Json api_request(std::string method, std::string path, json::Json body);

// {"args", "kind", "target"} posted to `app`.
asio::awaitable<CommandResult> call(runtime::RunTime rt, std::string app, std::string kind, std::string target,
                                    json::Json args, Options options = {});

// `body` with its "token" member set to the endpoint's token (a body that is not an
// object is sent as it is). The reply as JSON ({"raw": text} when it is not JSON), or:
// "app 上下文缺失(应形如 `vorlix <app> <ns> <verb>`)" (empty app name),
// "未找到 {app} 控制 daemon({reason})—— 请先启动 {app} 桌面端" (endpoint files),
// "连 {app} daemon 失败({url}): {client text} —— 请确认 {app} 桌面端在运行" (no reply, time limit),
// and, for a status outside 2xx, the app's own sentence (the reply's "error"), of the
// kind the reply's "kind" names, app_refused when it names none; `status` is the app's
// HTTP status, or the cloud's for a cloud refusal the app relays. A refusal without a
// sentence, or of the token, says so in words of this client's own.
asio::awaitable<CommandResult> post(runtime::RunTime rt, std::string app, json::Json body, Options options = {});

// Whether `app` serves its control endpoint now: the endpoint files read and their port
// proven to be the program's. Nothing is sent. Errors as `post` gives them before it
// sends (bad_args for an app word that names no program, app_unreachable otherwise).
asio::awaitable<std::expected<void, command_registry::CommandError>> reach(runtime::RunTime rt, std::string app,
                                                                          Options options = {});

// The registry's App engine over this client.
AppCall app_call(runtime::RunTime rt, Options options = {});

}  // namespace vorlix::control_client::app_client
