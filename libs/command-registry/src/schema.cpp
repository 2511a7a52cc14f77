/*
 * Checks a command's arguments against its specs and builds a new object from them, filling in
 * defaults. Members that no spec names are left out of the result.
 */
#include "vorlix/command_registry/schema.h"

#include <fmt/format.h>

#include "vorlix/command_registry/sorted_object.h"

namespace vorlix::command_registry::schema {
namespace {

bool kind_matches(const json::Json& value, ArgType type) {
  switch (type) {
    case ArgType::string: return value.is_string();
    case ArgType::boolean: return value.is_boolean();
    case ArgType::number: return value.is_number();
    case ArgType::object: return value.is_object();
    case ArgType::array: return value.is_array();
  }
  return false;
}

}  // namespace

// Specs are checked in their order and the first failure is returned.
CommandResult validate(const json::Json& args, std::span<const ArgSpec> specs) {
  // Arguments that are not an object count as none given.
  const bool given = args.is_object() && !args.empty();
  detail::SortedMembers out;
  for (const auto& spec : specs) {
    const json::Json* value = nullptr;
    if (given) {
      if (auto it = args.find(spec.name); it != args.end()) value = &*it;
    }
    if (!value && spec.required) return command_error(CommandErrc::bad_args, fmt::format("缺少必填参数 {}", spec.name));
    // Null for a required argument goes on to the kind check and fails there, since no ArgType
    // matches null; an optional null falls through to the default.
    if (value && (!value->is_null() || spec.required)) {
      if (!kind_matches(*value, spec.type)) {
        return command_error(CommandErrc::bad_args,
                             fmt::format("参数 {} 类型错误,应为 {}", spec.name, arg_type_text(spec.type)));
      }
      out[spec.name] = *value;
      continue;
    }
    // Absent, or an optional argument given as null.
    if (spec.default_value) out[spec.name] = *spec.default_value;
  }
  return detail::sorted_object(std::move(out));
}

}  // namespace vorlix::command_registry::schema
