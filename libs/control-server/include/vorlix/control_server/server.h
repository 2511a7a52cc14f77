#pragma once
// A desktop program's loopback control server: POST /control on 127.0.0.1 at a port the
// system picks, guarded by a fresh token that the program publishes in its endpoint
// files (control_client/daemon.h). Kind "api" calls the cloud as the signed-in
// desktop user; every other kind goes to the program's ControlHandler.
//
//   auto tasks = runtime::TaskGroup::create();           // the owner's
//   auto port = co_await serve(rt, tasks, "seller", handler, auth, options);
//   ...
//   tasks->close(); tasks->wait_idle(limit);             // the server and its requests end
//
// Only one server per app name and user publishes at a time: while it runs it holds the
// lock file <app>-app.lock beside the endpoint files, and a second server refuses to
// start instead of taking the endpoint over.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/command_registry/api_http.h"
#include "vorlix/command_registry/command.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::control_server {

namespace asio = boost::asio;

// The signed-in desktop user's credentials, handed over by the front end.
struct UserAuth {
  std::string token;  // never empty when stored
  std::string api_base;
  std::optional<std::string> org_id;  // kept, not sent
};

// The one place the credentials live; read by kind "api" and the agent commands,
// written by the front end. The lock is held only to copy or replace the value.
class AuthStore {
 public:
  void set(std::optional<UserAuth> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<UserAuth> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<UserAuth> value_;
};

std::shared_ptr<AuthStore> new_auth_store();

// A request's value, or why it failed. Every kind is answered 400 with
// {"error": message, "kind": its name ("not_running", "bad_args", ...)}: callers show the
// message and decide by the kind.
using HandlerResult = std::expected<json::Json, command_registry::CommandError>;

// What a program lets its local clients ask of it. Called concurrently from the
// server's request tasks.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual asio::awaitable<HandlerResult> handle(std::string kind, std::string target, json::Json args) = 0;
};

struct ServeOptions {
  // Where the endpoint files go; none: the user's runtime directory.
  std::optional<std::filesystem::path> endpoint_dir;
  // How kind "api" reaches the cloud.
  command_registry::api_http::Settings cloud;
  // The largest request body read (413 past it), and how long a connection may take to
  // send its request.
  std::uint64_t max_body = 1u << 20;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
};

// Why a server did not start. The words are the caller's: the desktop program logs
// "绑定 control server 失败: {detail}" and "写 endpoint 失败: {detail}".
enum class ServeErrc {
  bind,            // the listener could not be bound (detail: the system's text)
  port,            // the bound port could not be read (detail: the system's text)
  publish,         // the endpoint files could not be written (detail: the reason)
  endpoint_taken,  // another server of the app and user publishes the endpoint
  closing,         // the owner's task group is closed: the program is quitting
};
struct ServeError {
  ServeErrc kind;
  std::string detail;
};

// Binds, publishes the endpoint and starts serving in `tasks`; the bound port.
asio::awaitable<std::expected<std::uint16_t, ServeError>> serve(runtime::RunTime rt,
                                                                 std::shared_ptr<runtime::TaskGroup> tasks,
                                                                 std::string app,
                                                                 std::shared_ptr<ControlHandler> handler,
                                                                 std::shared_ptr<AuthStore> auth,
                                                                 ServeOptions options = {});

}  // namespace vorlix::control_server
