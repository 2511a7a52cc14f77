#pragma once
// Checking a command's JSON arguments against its declared arguments.

#include <span>
#include <string>

#include "vorlix/command_registry/command.h"

namespace vorlix::command_registry::schema {

// A new object holding exactly the declared arguments, in byte order of their names:
// given values of the right JSON kind, defaults for absent (or null) optional ones.
// Undeclared keys are dropped. `args` that is not an object, or is an empty object,
// counts as giving nothing. The first failing argument in declared order decides:
// "缺少必填参数 {}" (required and absent) or "参数 {} 类型错误,应为 {}" (wrong kind, or
// a required argument given as null).
CommandResult validate(const json::Json& args, std::span<const ArgSpec> specs);

}  // namespace vorlix::command_registry::schema
