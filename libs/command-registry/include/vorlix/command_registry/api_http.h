#pragma once
// The cloud pass-through: one request to the cloud core API on behalf of a command,
// its reply turned into a JSON value or an error text. Serves the catalogue commands,
// api.request and the control server's "api" requests.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/command_registry/command.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::command_registry::api_http {

// The core base used when a caller gives none.
inline constexpr char kDefaultCoreBase[] = "http://localhost:4100";
// The command-line program's core base setting.
inline constexpr char kCoreBaseEnv[] = "VORLIX_CORE_BASE";

// Trailing "/" removed, then "/api/v1" appended unless the base already ends in it.
std::string normalize_base(std::string_view base);

struct Settings {
  // How the cloud is reached (trusted certificates); each call goes to the base it names.
  cloud_client::Endpoint cloud{kDefaultCoreBase};
  // The base used when a call names none.
  std::string default_core_base = kDefaultCoreBase;
  // Bases the user configured besides the apiBase of config.json and VORLIX_CORE_BASE,
  // which are read at every call (the production API base setting, say). The default
  // base receives a bearer token (given or stored) only when it is one of them; any
  // other base is the caller's own choice.
  std::vector<std::string> configured_bases;
  // The longest one exchange may take, and the largest reply it accepts.
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
  std::size_t max_body = 32u << 20;

  // From the program's cloud settings: their trusted certificates, and the production
  // API base as a base the user named.
  static Settings of(const cloud_client::Settings& cloud);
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
