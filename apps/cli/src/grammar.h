#pragma once
// The command line's words turned into what a command receives: flags and positionals,
// a word read as a JSON value, and positionals given to a command's declared
// arguments in order.
//
//   auto parsed = parse_args(words);        // "--ms 1000 3" → flags {"ms": 1000}, positionals ["3"]
//   auto args = map_positionals_to_spec(spec.args, parsed.positionals, parsed);

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/command_registry/command.h"
#include "vorlix/json/json.h"

namespace vorlix::cli {

struct ParsedArgs {
  std::vector<std::string> positionals;
  // Every flag with its value read by `coerce`; a flag given twice keeps its last value.
  // A flag without a value (last, or followed by another flag) is true.
  std::map<std::string, json::Json> flags;
  // The word each flag was given as typed; none for a flag without a value.
  std::map<std::string, std::optional<std::string>> flag_words;
};

// "--name" (at least three characters) is a flag; the next word is its value unless it
// is a flag itself or "--". "--name=value" is the same flag with the value after the
// first "=" (which may be empty or begin with "-"). A bare "--" ends the options: every
// word after it is a positional, whatever it begins with. Every other word is a
// positional.
ParsedArgs parse_args(std::span<const std::string> words);

// "true" / "false"; a signed 64-bit decimal integer (sign and leading zeros allowed);
// a decimal floating-point number, infinity or not-a-number (in any letter case),
// whose non-finite values become null; anything else stays the string it is.
json::Json coerce(std::string_view word);

// A word given to a declared argument: a string argument takes the word as typed, an
// object or array argument a JSON text of that kind, the others `coerce`'s value.
json::Json coerce_for(command_registry::ArgType type, std::string_view word);

// The command's arguments: the flags (a flag naming a declared argument read for that
// argument's type), then each declared argument no flag names takes the next
// positional, in declaration order. Positionals left over are dropped. Keys in byte
// order.
json::Json map_positionals_to_spec(std::span<const command_registry::ArgSpec> specs,
                                   std::span<const std::string> positionals, const ParsedArgs& parsed);

// The flags that name none of the declared arguments, in byte order.
std::vector<std::string> undeclared_flags(std::span<const command_registry::ArgSpec> specs, const ParsedArgs& parsed);

// The flags as one object, keys in byte order.
json::Json flags_object(const ParsedArgs& parsed);

}  // namespace vorlix::cli
