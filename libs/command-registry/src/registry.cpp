/*
 * Holds the table of command specs and runs a command by name. The built-in specs go in first, and
 * the rvalue-qualified with_ steps append catalogue and caller specs behind them. A dispatch finds
 * the spec, checks the arguments against it, offers a browser command to the browser engine, and
 * otherwise runs the handler the spec holds: a function, an HTTP call or the app engine.
 */
#include "vorlix/command_registry/registry.h"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "vorlix/command_registry/api_http.h"
#include "vorlix/command_registry/browser_specs.h"
#include "vorlix/command_registry/lifecycle.h"
#include "vorlix/command_registry/schema.h"

namespace vorlix::command_registry {
namespace {

void append(std::vector<CommandSpec>& to, std::vector<CommandSpec> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

Registry Registry::builtin() {
  Registry registry;
  append(registry.specs_, browser_specs::specs());
  append(registry.specs_, lifecycle::specs());
  append(registry.specs_, api_http::base_specs());
  return registry;
}

Registry Registry::with_api_catalog(std::string_view catalog_json) && {
  append(specs_, api_http::catalog_specs(catalog_json));
  return std::move(*this);
}

Registry Registry::with_app_specs(std::vector<CommandSpec> specs) && {
  append(specs_, std::move(specs));
  return std::move(*this);
}

// Scans in insertion order, so the first of two specs with one name wins and an appended spec
// cannot replace a built-in. The pointer leads into specs_ and is good only while the registry
// lives unchanged.
const CommandSpec* Registry::find(std::string_view name) const {
  for (const auto& spec : specs_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

json::Json Registry::listing() const {
  json::Json commands = json::Json::array();
  for (const auto& spec : specs_) commands.push_back(spec_json(spec));
  json::Json out = json::Json::object();
  out["commands"] = std::move(commands);
  out["version"] = 1;
  return out;
}

// The parameters are values so that the coroutine frame owns them across suspensions; the registry
// itself is not copied and must outlive the awaitable.
asio::awaitable<CommandResult> Registry::dispatch(std::string name, json::Json args, CommandCtx ctx,
                                                  Engines engines) const {
  const CommandSpec* spec = find(name);
  if (!spec) co_return command_error(CommandErrc::unknown_command, fmt::format("未知命令: {}", name));
  auto validated = schema::validate(args, spec->args);
  if (!validated) co_return std::unexpected(std::move(validated.error()));

  // Each operation is made before it is awaited: g++ 12 mishandles temporaries built
  // inside a co_await expression.
  if (spec->ns == Namespace::browser && engines.browser) {
    // Passed without moving: when the engine gives an empty answer, the handler below still needs
    // ctx and the arguments.
    auto offer = engines.browser(spec->name, ctx, *validated);
    auto translated = co_await std::move(offer);
    if (translated) co_return std::move(*translated);
  }

  if (const auto* fn = std::get_if<FnHandler>(&spec->handler)) {
    auto run = fn->exec(std::move(*validated), std::move(ctx), std::move(engines));
    co_return co_await std::move(run);
  }
  if (const auto* http = std::get_if<HttpHandler>(&spec->handler)) {
    api_http::CallRequest request;
    request.core_base = std::move(ctx.core_base);
    request.token = std::move(ctx.token);
    request.method = http->method;
    request.path = api_http::fill_path(http->path, *validated);
    if (auto body = validated->find("body"); body != validated->end()) request.body = *body;
    auto call = api_http::http(std::move(request), std::move(engines.cloud), engines.rt);
    co_return co_await std::move(call);
  }
  // std::get throws for another alternative, so a new handler type needs its own branch above this
  // line.
  const auto& app = std::get<AppHandler>(spec->handler);
  if (!engines.app) co_return command_error(CommandErrc::failed, "command not available in this build: " + spec->name);
  auto call = engines.app(std::move(ctx.app), app.kind, app.target, std::move(*validated));
  co_return co_await std::move(call);
}

}  // namespace vorlix::command_registry
