#pragma once
// What command bodies run on and reach out through. One value per dispatch, copied
// into it, so a body never refers to its caller's frame.
//
//   Engines engines{.rt = rt, .cloud = settings, .app = control_client_call};
//   auto result = co_await registry.dispatch("lifecycle.list", json::Json::object(), ctx, engines);

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/command_registry/api_http.h"
#include "vorlix/command_registry/command.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::command_registry {

// One control request to the running desktop program `app` (kind, target, args).
using AppCall = std::function<asio::awaitable<CommandResult>(std::string app, std::string kind, std::string target,
                                                             json::Json args)>;

// The browser verb translation: nothing when it does not handle the command.
using BrowserVerbs = std::function<asio::awaitable<std::optional<CommandResult>>(std::string name, CommandCtx ctx,
                                                                                 json::Json args)>;

// How long the liveness proof of a recorded browser may take (DevTools on loopback).
struct DevToolsProbe {
  cdp::HttpClient http;
  cdp::Limits limits;
};

struct Engines {
  runtime::RunTime rt;
  api_http::Settings cloud;
  // Empty: App commands fail with "command not available in this build: {name}".
  AppCall app;
  // Empty: every browser command reaches its own handler.
  BrowserVerbs browser;
  DevToolsProbe devtools;
};

}  // namespace vorlix::command_registry
