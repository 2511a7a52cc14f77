#pragma once
// The one table of named commands that both programs expose to scripts and agents:
// looked up by exact name, arguments checked and defaulted, then run by their handler.
//
//   const auto registry = Registry::builtin().with_api_catalog(catalog_text);  // built once
//   auto result = co_await registry.dispatch("browser.click", {{"selector", "12"}}, ctx, engines);
//
// A registry never changes after it is built and is shared read-only by any number of
// concurrent dispatches; it must outlive every dispatch running on it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/command_registry/command.h"
#include "vorlix/command_registry/engines.h"

namespace vorlix::command_registry {

inline constexpr char kUnknownCommand[] = "未知命令: {}";

class Registry {
 public:
  // The 32 built-in commands: the 27 browser commands, the four lifecycle commands,
  // then api.request.
  static Registry builtin();

  // Appends the commands the API catalogue text describes (none when it is unusable).
  Registry with_api_catalog(std::string_view catalog_json) &&;
  // Appends `specs` in their order.
  Registry with_app_specs(std::vector<CommandSpec> specs) &&;

  // The first spec whose name is exactly `name` (case-sensitive, no aliases).
  const CommandSpec* find(std::string_view name) const;

  // Looks the command up ("未知命令: {}"), validates the arguments, offers browser
  // commands to the verb translation, then runs the handler. Errors come back as the
  // texts of the step that failed, unchanged; nothing is retried.
  asio::awaitable<CommandResult> dispatch(std::string name, json::Json args, CommandCtx ctx, Engines engines) const;

  std::span<const CommandSpec> specs() const { return specs_; }

  // {"commands": [spec_json of each, in order], "version": 1}.
  json::Json listing() const;

 private:
  std::vector<CommandSpec> specs_;
};

}  // namespace vorlix::command_registry
