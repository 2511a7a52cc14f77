#pragma once
// Reading a plugin command's argument object, and answering the call. Every missing
// or mistyped argument fails with a text that names the command and the field.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/ipc.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugins {

class CommandArgs {
 public:
  // `command` names the call in error texts ("basename"); `payload` is the argument
  // object (anything else reads as an object without keys).
  CommandArgs(std::string_view command, const json::Json& payload);

  // The field, or null when it is absent or JSON null.
  const json::Json* find(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::uint32_t> rid(std::string_view key = "rid") const;
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  // An object field; absent or null reads as an empty object.
  Result<json::Json> object(std::string_view key) const;

  std::unexpected<Error> missing(std::string_view key) const;
  std::unexpected<Error> wrong(std::string_view key, std::string_view expected, const json::Json& got) const;
  std::unexpected<Error> invalid(std::string_view what) const;

  const std::string& command() const { return command_; }

 private:
  std::string command_;
  json::Json payload_;
};

// A list of byte values (0..255); `what` names it in the error text.
inline Result<std::vector<std::uint8_t>> bytes_from(const json::Json& value, std::string_view what);

// Resolves or rejects the call with the result (the error's message text).
inline void answer(Invoke& call, Result<json::Json> result);
inline void answer(Invoke& call, Status status);

// A command that reads its arguments (named `name` in error texts) and answers with
// what `body` returns, a Result<Json> or a Status (null when it holds). The body
// takes (App&, const Invoke&, const CommandArgs&), (App&, const CommandArgs&) or
// (const CommandArgs&).
template <class Body>
PluginCommand command(std::string name, Body body) {
  return [name = std::move(name), body = std::move(body)](App& app, Invoke& call) {
    const CommandArgs args(name, call.payload);
    if constexpr (std::is_invocable_v<const Body&, App&, const Invoke&, const CommandArgs&>) {
      answer(call, body(app, call, args));
    } else if constexpr (std::is_invocable_v<const Body&, App&, const CommandArgs&>) {
      answer(call, body(app, args));
    } else {
      answer(call, body(args));
    }
  };
}

// Defined here: every plugin source shares these few readers.

inline CommandArgs::CommandArgs(std::string_view command, const json::Json& payload)
    : command_(command), payload_(payload.is_object() ? payload : json::Json::object()) {}

inline const json::Json* CommandArgs::find(std::string_view key) const {
  auto it = payload_.find(key);
  if (it == payload_.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::unexpected<Error> CommandArgs::missing(std::string_view key) const {
  return fail(command_ + ": missing argument `" + std::string(key) + "`");
}

inline std::unexpected<Error> CommandArgs::wrong(std::string_view key, std::string_view expected,
                                                 const json::Json& got) const {
  return fail(command_ + ": argument `" + std::string(key) + "` must be " + std::string(expected) + ", not " +
              json::describe_unexpected(got));
}

inline std::unexpected<Error> CommandArgs::invalid(std::string_view what) const {
  return fail(command_ + ": " + std::string(what));
}

inline Result<std::string> CommandArgs::text(std::string_view key) const {
  const json::Json* value = find(key);
  if (!value) return missing(key);
  if (!value->is_string()) return wrong(key, "a string", *value);
  return value->get<std::string>();
}

inline Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  if (!find(key)) return std::optional<std::string>();
  auto value = text(key);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

inline Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  const json::Json* value = find(key);
  if (!value) return missing(key);
  if (!value->is_array()) return wrong(key, "a list of strings", *value);
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return wrong(key, "a list of strings", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

inline Result<bool> CommandArgs::boolean(std::string_view key) const {
  const json::Json* value = find(key);
  if (!value) return missing(key);
  if (!value->is_boolean()) return wrong(key, "true or false", *value);
  return value->get<bool>();
}

inline Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  if (!find(key)) return std::optional<bool>();
  auto value = boolean(key);
  if (!value) return std::unexpected(value.error());
  return std::optional<bool>(*value);
}

inline Result<std::int64_t> CommandArgs::integer(std::string_view key) const {
  const json::Json* value = find(key);
  if (!value) return missing(key);
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  return wrong(key, "an integer", *value);
}

inline Result<std::uint32_t> CommandArgs::rid(std::string_view key) const {
  auto value = integer(key);
  if (!value) return std::unexpected(value.error());
  if (*value <= 0 || *value > std::numeric_limits<std::uint32_t>::max()) return wrong(key, "a resource id", *find(key));
  return static_cast<std::uint32_t>(*value);
}

inline Result<std::vector<std::uint8_t>> bytes_from(const json::Json& value, std::string_view what) {
  if (value.is_binary()) return std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end());
  if (!value.is_array())
    return fail(std::string(what) + " must be a list of bytes, not " + json::describe_unexpected(value));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255) {
      return fail(std::string(what) + " must be a list of bytes (0-255), not one holding " +
                  json::describe_unexpected(item));
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
  }
  return out;
}

inline Result<std::vector<std::uint8_t>> CommandArgs::bytes(std::string_view key) const {
  const json::Json* value = find(key);
  if (!value) return missing(key);
  auto out = bytes_from(*value, "argument `" + std::string(key) + "`");
  if (!out) return invalid(out.error().message);
  return out;
}

inline Result<json::Json> CommandArgs::object(std::string_view key) const {
  const json::Json* value = find(key);
  if (!value) return json::Json::object();
  if (!value->is_object()) return wrong(key, "an object", *value);
  return *value;
}

inline void answer(Invoke& call, Result<json::Json> result) {
  if (result) {
    call.responder->resolve(std::move(*result));
  } else {
    call.responder->reject(result.error().message);
  }
}

inline void answer(Invoke& call, Status status) {
  if (status) {
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(status.error().message);
  }
}

}  // namespace vorlix::shell::plugins
