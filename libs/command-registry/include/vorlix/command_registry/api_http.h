#pragma once
// The cloud pass-through: one request to the cloud core API on behalf of a command,
// its reply turned into a JSON value or an error text. Serves the catalogue commands,
// api.request and the control server's "api" requests.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/command_registry/command.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::command_registry::api_http {

// The core base used when a caller gives none.
inline constexpr char kDefaultCoreBase[] = "http://localhost:4100";

// Trailing "/" removed, then "/api/v1" appended unless the base already ends in it.
std::string normalize_base(std::string_view base);

struct Settings {
  // The base used when a call names none.
  std::string default_core_base = kDefaultCoreBase;
  // Bases the user configured. The built-in default base receives a bearer token (given
  // or stored) only when it is one of these; any other base is the caller's own choice.
  std::vector<std::string> configured_bases;
  // The longest one exchange may take.
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
};

struct CallRequest {
  std::string core_base;  // empty: Settings::default_core_base
  std::string token;      // empty: the stored session's token
  std::string method;
  std::string path;   // relative to the API base; leading "/" ignored
  json::Json body;    // null: no body
};

asio::awaitable<CommandResult> http(CallRequest request, Settings settings, runtime::RunTime rt);

// {name} placeholders of a catalogue path replaced by the text of the argument of that
// name, each encoded so that it stays one path segment or query value.
std::string fill_path(std::string_view path, const json::Json& args);

// [api.request].
std::vector<CommandSpec> base_specs();

// The commands an API catalogue text describes; none when it is unusable.
std::vector<CommandSpec> catalog_specs(std::string_view catalog_json);

}  // namespace vorlix::command_registry::api_http
