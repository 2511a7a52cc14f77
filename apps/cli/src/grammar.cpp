/*
 * Turns the words of a command line into flags and positionals, and those into the JSON object a
 * command receives. A flag's value is first read by its looks alone, because parsing happens
 * before the command's declared arguments are consulted. The typed word is kept beside that value
 * so that the mapping step can read it again once the declared type is known. Nothing here reports
 * an error: a word that fits no stricter form falls through to a looser one, and in the end to a
 * plain string.
 */
#include "grammar.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vorlix::cli {
namespace {

using command_registry::ArgType;

// True for a bare "--" as well. parse_args handles that word before asking, but its look at the
// next word relies on it, so "--" is not taken as a value. "-5" is no flag and can be one.
bool is_flag(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_sign(std::string_view word) {
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
  return word;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::optional<std::int64_t> integer(std::string_view word) {
  // Refuses "" and a lone sign, so the word has a first character to test below.
  if (!all_digits(without_sign(word))) return std::nullopt;
  const bool negative = word.front() == '-';
  std::string_view digits = without_sign(word);
  // Accumulated as a negative number, whose range reaches the 64-bit minimum.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Division rounds toward zero, which makes this the exact limit. With value at
    // -922337203685477580, a digit 8 passes and gives the 64-bit minimum, while a digit 9 is
    // refused before the multiplication could overflow.
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The positive counterpart, 9223372036854775808, does not fit. coerce then reads the word as a
  // floating-point number.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only a is folded, so b must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Digits with an optional fraction ("1.", ".5" and "1.5", not "."), then an optional
// exponent with at least one digit; or infinity or not-a-number in any letter case.
bool reads_as_float(std::string_view word) {
  std::string_view rest = without_sign(word);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan")) {
    return true;
  }
  std::size_t i = 0, digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    // An exponent without digits leaves an empty rest here, so "1e" and "1e+" are refused and stay
    // strings.
    if (!all_digits(rest.substr(i))) return false;
    i = rest.size();
  }
  return i == rest.size();
}

// Null means the text did not parse or holds another kind of value; coerce_for takes it as the
// signal to fall back.
json::Json typed_json(ArgType type, std::string_view word) {
  auto parsed = json::parse(word);
  if (!parsed) return nullptr;
  const bool fits = type == ArgType::object ? parsed->is_object() : parsed->is_array();
  return fits ? std::move(*parsed) : json::Json(nullptr);
}

}  // namespace

ParsedArgs parse_args(std::span<const std::string> words) {
  ParsedArgs out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // "--" ends the options: every word after it is a positional, so a text that begins
    // with "--" can be given.
    if (word == "--") {
      out.positionals.insert(out.positionals.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (!is_flag(word)) {
      out.positionals.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    // "--name=value": the value is everything after the first "=", empty included.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      std::string value = name.substr(eq + 1);
      name.resize(eq);
      // The value must be read before the next line moves it away.
      out.flags[name] = coerce(value);
      out.flag_words[name] = std::move(value);
      continue;
    }
    if (i + 1 < words.size() && !is_flag(words[i + 1])) {
      // Steps past the value so the loop does not also count it as a positional.
      ++i;
      out.flags[name] = coerce(words[i]);
      out.flag_words[name] = words[i];
    } else {
      out.flags[name] = true;
      out.flag_words[name] = std::nullopt;
    }
  }
  return out;
}

json::Json coerce(std::string_view word) {
  if (word == "true") return true;
  if (word == "false") return false;
  // Integers come first because the float test accepts them too: "1000" would become 1000.0, and
  // large values would lose digits.
  if (auto value = integer(word)) return *value;
  if (reads_as_float(word)) {
    // The word is checked above; strtod reads exactly that form (the program keeps the
    // "C" locale, so the decimal point is ".").
    const std::string text(word);
    const double value = std::strtod(text.c_str(), nullptr);
    // A well-formed number can still overflow: "1e999" reads as infinity and becomes null, like
    // "inf".
    if (!std::isfinite(value)) return nullptr;
    return value;
  }
  return std::string(word);
}

json::Json coerce_for(ArgType type, std::string_view word) {
  switch (type) {
    case ArgType::string:
      return std::string(word);
    case ArgType::object:
    case ArgType::array:
      // A text of the wrong kind is not refused here. For an object argument, "[1]" comes out as
      // the string "[1]" and "5" as the number 5.
      if (auto value = typed_json(type, word); !value.is_null()) return value;
      return coerce(word);
    case ArgType::boolean:
    case ArgType::number:
      return coerce(word);
  }
  return coerce(word);
}

// The positionals are a separate parameter because the caller may have taken some out first, as
// registry_path does with the account id. Only the flag maps of parsed are read.
json::Json map_positionals_to_spec(std::span<const command_registry::ArgSpec> specs,
                                   std::span<const std::string> positionals, const ParsedArgs& parsed) {
  std::map<std::string, json::Json> members = parsed.flags;
  // A flag naming a declared argument is read for that argument's type.
  for (const auto& spec : specs) {
    auto word = parsed.flag_words.find(spec.name);
    // Replaces the first guess: "--text 123" for a string argument turns from 123 into "123". A
    // flag without a value has no word and keeps true.
    if (word != parsed.flag_words.end() && word->second) members[spec.name] = coerce_for(spec.type, *word->second);
  }
  std::size_t next = 0;
  for (const auto& spec : specs) {
    // A named argument uses up no positional: with arguments a and b, "--a 1 x" gives x to b.
    if (parsed.flags.contains(spec.name)) continue;
    // With no positional left the argument is omitted, not set to null.
    if (next == positionals.size()) continue;
    members[spec.name] = coerce_for(spec.type, positionals[next++]);
  }
  json::Json out = json::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// registry_path calls this before mapping and refuses the command on the first name returned;
// map_positionals_to_spec itself would pass undeclared flags through.
std::vector<std::string> undeclared_flags(std::span<const command_registry::ArgSpec> specs, const ParsedArgs& parsed) {
  std::vector<std::string> out;
  for (const auto& [name, value] : parsed.flags) {
    const bool declared =
        std::any_of(specs.begin(), specs.end(), [&name](const command_registry::ArgSpec& spec) { return spec.name == name; });
    if (!declared) out.push_back(name);
  }
  return out;
}

json::Json flags_object(const ParsedArgs& parsed) {
  json::Json out = json::Json::object();
  for (const auto& [key, value] : parsed.flags) out[key] = value;
  return out;
}

}  // namespace vorlix::cli
