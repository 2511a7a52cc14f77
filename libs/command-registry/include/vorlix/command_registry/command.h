#pragma once
// One named command: its dotted name, namespace, summary, typed arguments, usage
// examples and how it executes (a local function, a pass-through call to the cloud
// core API, or a request to a running desktop program).

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/failure_codes/failure_code.h"
#include "vorlix/json/json.h"

namespace vorlix::command_registry {

namespace asio = boost::asio;

enum class Namespace : std::uint8_t { browser = 0, account = 1, lifecycle = 2, api = 3, app = 4 };

// "browser", "account", "lifecycle", "api", "app".
std::string_view namespace_text(Namespace ns);

// The JSON kind each type accepts; JSON null matches none of them.
enum class ArgType : std::uint8_t { string = 0, boolean = 1, number = 2, object = 3, array = 4 };

// "string", "bool", "number", "object", "array".
std::string_view arg_type_text(ArgType type);

struct ArgSpec {
  std::string name;  // the JSON key
  ArgType type = ArgType::string;
  bool required = false;
  // No default and a default of JSON null differ: an optional argument whose default
  // is null is always present in the validated arguments.
  std::optional<json::Json> default_value;
  std::string desc;
};

// Why a command (or a control request to a desktop program) failed: the kind callers
// decide on, never the words.
enum class CommandErrc : std::uint8_t {
  unknown_command,  // no command or control request of that name
  bad_args,         // the arguments do not fit the command
  credentials,      // no usable sign-in: no stored session, renewal failed, no desktop user
  refused,          // a guard refused the request (unsafe address, directory or page)
  cloud,            // the cloud call failed; `status` is the cloud's HTTP status when it answered
  app_unreachable,  // the desktop program's endpoint could not be found or reached
  app_refused,      // the desktop program answered with a failure; `status` is its HTTP status
  tool,             // the browser tool could not run or failed
  timeout,          // a wait passed its limit (the browser tool, the desktop front end)
  not_running,      // the account's browser is not running
  not_found,        // no such account (or other named thing)
  failed,           // any other failure of the command itself
};

// "unknown_command", "bad_args", ...: the kind's name, for logs and test output.
std::string_view command_errc_text(CommandErrc kind);

struct CommandError {
  CommandErrc kind = CommandErrc::failed;
  // The one text shown to the user (or the agent) as it stands.
  std::string message;
  // The peer's HTTP status for `cloud` and `app_refused` when it answered; else 0.
  std::uint16_t status = 0;
  // The failure code the desktop program's window gave the failure (a launch's code),
  // carried beside the words in the control protocol's reply. The command line prints
  // the words alone and exits 1, whatever the code.
  std::optional<failure_codes::FailureCode> code;

  bool operator==(const CommandError&) const = default;
};

inline std::unexpected<CommandError> command_error(CommandErrc kind, std::string message, std::uint16_t status = 0) {
  return std::unexpected(CommandError{kind, std::move(message), status});
}

// "bad_args: 缺少必填参数 selector": the kind and the text, for test output and logs.
std::ostream& operator<<(std::ostream& out, const CommandError& error);

// A command's value, or why it failed.
using CommandResult = std::expected<json::Json, CommandError>;

// The four texts of one dispatch.
struct CommandCtx {
  std::string account_id;  // the account whose browser a command acts on; empty: none
  std::string core_base;   // cloud core API base; empty: the built-in default
  std::string token;       // bearer token; empty: the stored session's token
  std::string app;         // desktop program that App commands reach ("seller")
};

// What the execs run on and reach out through; see engines.h.
struct Engines;

using Exec = std::function<asio::awaitable<CommandResult>(json::Json args, CommandCtx ctx, Engines engines)>;

struct FnHandler {
  Exec exec;
};
struct HttpHandler {
  std::string method;
  std::string path;  // relative to the API base; {name} placeholders
};
struct AppHandler {
  std::string kind;  // control request kind ("invoke")
  std::string target;
};
using Handler = std::variant<FnHandler, HttpHandler, AppHandler>;

struct CommandSpec {
  std::string name;  // namespace text, ".", verb
  Namespace ns = Namespace::browser;
  std::string summary;
  std::vector<ArgSpec> args;  // checked in this order
  std::vector<std::string> examples;
  Handler handler;
};

// The listing form: {"args", "examples", "handler", "name", "namespace", "summary"},
// each argument {"default", "desc", "name", "required", "type"} ("default" null when
// there is none), the handler {"kind": "fn"}, {"kind": "http", "method", "path"} or
// {"appKind", "kind": "app", "target"}; keys in byte order.
json::Json spec_json(const CommandSpec& spec);

// Small builders for the built-in tables.
ArgSpec required_arg(std::string name, ArgType type, std::string desc);
ArgSpec optional_arg(std::string name, ArgType type, json::Json default_value, std::string desc);

}  // namespace vorlix::command_registry
