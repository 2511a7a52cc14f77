/*
 * Turns a page's JSON payload into the typed Args a command body reads. `read_args` walks the
 * declared keys, `convert` checks each value against its declared kind, and the checked value is
 * stored under its key. The getters then read without checking again, so a body must ask for a key
 * with the getter that matches its declaration. Reading stops at the first key that fails, and no
 * partly filled Args is given back.
 */
#include "args.h"

#include <limits>

#include "vorlix/json/fields.h"

namespace vorlix::desktop {
namespace {


// The wording after "expected" for values refused before `convert` sees them: binary payloads and
// nulls. Optional kinds name the kind they would hold.
std::string expected_of(ArgType type) {
  switch (type) {
    case ArgType::text:
    case ArgType::opt_text:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::number:
      return "f64";
    case ArgType::u16:
      return "u16";
    case ArgType::u32:
    case ArgType::opt_u32:
      return "u32";
    case ArgType::u64:
      return "u64";
    case ArgType::i64:
      return "i64";
    case ArgType::texts:
    case ArgType::bytes:
      return "a sequence";
    case ArgType::opt_any:
      return "any valid JSON value";
    case ArgType::record:
    case ArgType::opt_record:
      return "a map";
  }
  return "a value";
}

// The kinds whose key may be missing or null; `read_args` then stores nothing for it.
bool optional_kind(ArgType type) {
  return type == ArgType::opt_text || type == ArgType::opt_u32 || type == ArgType::opt_any ||
         type == ArgType::opt_record;
}

// An unsigned integer no larger than `max`, with the reader's wording for the rest.
Result<json::Json> bounded_unsigned(const json::Json& v, std::uint64_t max, const char* name) {
  auto n = json::as_u64(v);
  if (!n) {
    // as_u64 names u64; say which width was asked for.
    auto text = n.error().message;
    // 12 is the length of "expected u64", so a message ending in "expected u64" ends in "expected
    // u16" for a u16 key. The search runs from the end, so the same words inside quoted input
    // further forward stay untouched.
    if (auto at = text.rfind("expected u64"); at != std::string::npos) text.replace(at, 12, std::string("expected ") + name);
    return fail(text);
  }
  // Reached by whole numbers that fit 64 bits but not the asked width: 70000 for a u16 gives
  // "invalid value: integer `70000`, expected u16".
  if (*n > max) return fail("invalid value: integer `" + std::to_string(*n) + "`, expected " + name);
  return json::Json(*n);
}

// Gives back the value to store, which for a record with a reader is the reader's output instead
// of the page's input.
Result<json::Json> convert(const json::Json& v, const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::text:
    case ArgType::opt_text: {
      auto s = json::as_string(v);
      if (!s) return std::unexpected(s.error());
      return json::Json(std::move(*s));
    }
    case ArgType::boolean: {
      auto b = json::as_boolean(v);
      if (!b) return std::unexpected(b.error());
      return json::Json(*b);
    }
    case ArgType::number: {
      auto d = json::as_f64(v);
      if (!d) return std::unexpected(d.error());
      return json::Json(*d);
    }
    case ArgType::u16:
      return bounded_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    case ArgType::u32:
    case ArgType::opt_u32:
      return bounded_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgType::u64:
      return bounded_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::i64: {
      auto n = json::as_i64(v);
      if (!n) return std::unexpected(n.error());
      return json::Json(*n);
    }
    case ArgType::texts: {
      auto list = json::as_strings(v);
      if (!list) return std::unexpected(list.error());
      return json::Json(*list);
    }
    case ArgType::bytes: {
      if (!v.is_array()) return fail("invalid type: " + json::describe_unexpected(v) + ", expected a sequence");
      json::Json out = json::Json::array();
      for (const auto& element : v) {
        // The first bad element refuses the whole list: 255 passes, 256 is refused as not a u8. An
        // empty array is accepted.
        auto b = bounded_unsigned(element, 255, "u8");
        if (!b) return b;
        out.push_back(std::move(*b));
      }
      return out;
    }
    case ArgType::opt_any:
      // Null does not arrive here, because `read_args` has already treated it as absent.
      return v;
    case ArgType::record:
    case ArgType::opt_record:
      // With a reader, the shape is the reader's business alone. Without one, any object or array
      // passes with its members unchecked.
      if (spec.reader) return spec.reader(v);
      if (!v.is_object() && !v.is_array()) return fail("invalid type: " + json::describe_unexpected(v) + ", expected a map");
      return v;
  }
  return fail("unsupported argument type");
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<Args> read_args(std::string_view command, const json::Json& payload, bool binary_payload,
                       std::span<const ArgSpec> specs) {
  Args args;
  for (const auto& spec : specs) {
    const std::string key(spec.key);
    // Refuses at the first declared key, even an optional one. A command that declares no keys
    // still accepts a binary payload.
    if (binary_payload) {
      return fail(invalid_args(command, key, "invalid type: byte array, expected " + expected_of(spec.type)));
    }
    // Points into `payload`, which stays unchanged during the loop. Null means the key is missing,
    // which is a different message from a key that holds JSON null.
    const json::Json* found = nullptr;
    if (payload.is_object()) {
      if (auto it = payload.find(key); it != payload.end()) found = &*it;
    }
    if (!found || found->is_null()) {
      if (optional_kind(spec.type)) continue;
      if (!found) return fail(invalid_args(command, key, "command " + std::string(command) + " missing required key " + key));
      // A record's own reader names what it expected, null included.
      if (!spec.reader) return fail(invalid_args(command, key, "invalid type: null, expected " + expected_of(spec.type)));
    }
    auto value = convert(*found, spec);
    if (!value) return fail(invalid_args(command, key, value.error().message));
    args.values_[key] = std::move(*value);
  }
  return args;
}

// The reference points into this Args and is valid only as long as it lives. Like the other
// getters without "opt", it throws when the key holds nothing, so it is meant for required keys.
const std::string& Args::text(std::string_view key) const {
  return values_.at(std::string(key)).get_ref<const std::string&>();
}

// Nothing means the page left the key out or sent null; an empty string comes back as a value.
std::optional<std::string> Args::opt_text(std::string_view key) const {
  if (auto it = values_.find(std::string(key)); it != values_.end()) return it->get<std::string>();
  return std::nullopt;
}

bool Args::boolean(std::string_view key) const { return values_.at(std::string(key)).get<bool>(); }

double Args::number(std::string_view key) const { return values_.at(std::string(key)).get<double>(); }

// The width was checked when the arguments were read, so a u16 key can be narrowed by the caller
// without loss.
std::uint64_t Args::unsigned_int(std::string_view key) const {
  return values_.at(std::string(key)).get<std::uint64_t>();
}

std::optional<std::uint64_t> Args::opt_unsigned(std::string_view key) const {
  if (auto it = values_.find(std::string(key)); it != values_.end()) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::int64_t Args::i64(std::string_view key) const { return values_.at(std::string(key)).get<std::int64_t>(); }

std::vector<std::string> Args::texts(std::string_view key) const {
  return values_.at(std::string(key)).get<std::vector<std::string>>();
}

// Each element was held to 0..255 on reading, so none is cut down here.
std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
  return values_.at(std::string(key)).get<std::vector<std::uint8_t>>();
}

// The pointer leads into this Args and must not outlive it.
const json::Json* Args::value(std::string_view key) const {
  if (auto it = values_.find(std::string(key)); it != values_.end()) return &*it;
  return nullptr;
}

}  // namespace vorlix::desktop
