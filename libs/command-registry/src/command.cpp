/*
 * Gives the command types their text and JSON forms and builds argument specs. spec_json describes
 * one command for the listing, using the enum texts defined here and writing every object with
 * sorted keys, so the output does not depend on the order of the code. These texts are what
 * readers of the listing see, so changing one changes the output format.
 */
#include "vorlix/command_registry/command.h"

#include <ostream>
#include <type_traits>
#include <utility>

#include "vorlix/command_registry/sorted_object.h"

namespace vorlix::command_registry {

std::string_view namespace_text(Namespace ns) {
  switch (ns) {
    case Namespace::browser: return "browser";
    case Namespace::account: return "account";
    case Namespace::lifecycle: return "lifecycle";
    case Namespace::api: return "api";
    case Namespace::app: return "app";
  }
  // Reached for a value the switch does not name. With no default case, a compiler can warn about
  // an enumerator left out.
  return "browser";
}

std::string_view command_errc_text(CommandErrc kind) {
  switch (kind) {
    case CommandErrc::unknown_command: return "unknown_command";
    case CommandErrc::bad_args: return "bad_args";
    case CommandErrc::credentials: return "credentials";
    case CommandErrc::refused: return "refused";
    case CommandErrc::cloud: return "cloud";
    case CommandErrc::app_unreachable: return "app_unreachable";
    case CommandErrc::app_refused: return "app_refused";
    case CommandErrc::tool: return "tool";
    case CommandErrc::timeout: return "timeout";
    case CommandErrc::not_running: return "not_running";
    case CommandErrc::not_found: return "not_found";
    case CommandErrc::failed: return "failed";
  }
  return "failed";
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
  out << command_errc_text(error.kind);
  // Status 0 stands for no status and is left out: kind cloud, status 404, no code and message
  // "gone" print as "cloud 404: gone".
  if (error.status != 0) out << ' ' << error.status;
  if (error.code) out << ' ' << failure_codes::failure_code_name(*error.code);
  return out << ": " << error.message;
}

std::string_view arg_type_text(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    // Written "bool", unlike the enumerator's name.
    case ArgType::boolean: return "bool";
    case ArgType::number: return "number";
    case ArgType::object: return "object";
    case ArgType::array: return "array";
  }
  return "string";
}

json::Json spec_json(const CommandSpec& spec) {
  json::Json args = json::Json::array();
  for (const auto& arg : spec.args) {
    // A missing default is written as null, so a required argument and an optional one defaulting
    // to null differ only in "required".
    args.push_back(detail::sorted_object({
        {"default", arg.default_value.value_or(nullptr)},
        {"desc", arg.desc},
        {"name", arg.name},
        {"required", arg.required},
        {"type", std::string(arg_type_text(arg.type))},
    }));
  }
  json::Json examples = json::Json::array();
  for (const auto& example : spec.examples) examples.push_back(example);
  json::Json handler = std::visit(
      [](const auto& h) -> json::Json {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, FnHandler>) {
          return detail::sorted_object({{"kind", "fn"}});
        } else if constexpr (std::is_same_v<H, HttpHandler>) {
          return detail::sorted_object({{"kind", "http"}, {"method", h.method}, {"path", h.path}});
        } else {
          // "kind" already tells the handler types apart, so the request's own kind goes under
          // "appKind". This branch takes whatever type remains: a new handler type without kind
          // and target members fails to compile here.
          return detail::sorted_object({{"appKind", h.kind}, {"kind", "app"}, {"target", h.target}});
        }
      },
      spec.handler);
  return detail::sorted_object({
      {"args", std::move(args)},
      {"examples", std::move(examples)},
      {"handler", std::move(handler)},
      {"name", spec.name},
      {"namespace", std::string(namespace_text(spec.ns))},
      {"summary", spec.summary},
  });
}

ArgSpec required_arg(std::string name, ArgType type, std::string desc) {
  return ArgSpec{std::move(name), type, true, std::nullopt, std::move(desc)};
}

ArgSpec optional_arg(std::string name, ArgType type, json::Json default_value, std::string desc) {
  // The default is always present, even when it is JSON null, whereas required_arg leaves it as
  // nullopt.
  return ArgSpec{std::move(name), type, false, std::move(default_value), std::move(desc)};
}

}  // namespace vorlix::command_registry
