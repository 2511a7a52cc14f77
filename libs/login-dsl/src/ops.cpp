// The playbook reader. It follows, text for text, what a derived deserializer of the
// same records says, since the cloud's authors read these texts: an object is read
// key by key in its own order (type errors first), then missing fields in
// declaration order; an array is read field by field, then checked for extras.

#include "vorlix/login_dsl/ops.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "vorlix/json/fields.h"

namespace vorlix::login_dsl::ops {
namespace {

using json::Json;

// `ms` and `opt_ms` are durations in milliseconds, up to kMaxDurationMs.
enum class Kind { text, opt_text, ms, opt_ms, steps };

// One field of an op: its JSON key and how its value is read and checked.
struct FieldSpec {
  std::string_view key;
  Kind kind;
};

// The order of `fields` carries meaning: it is the position in the array form, the order in which
// missing fields are reported, and the index build uses.
struct OpSpec {
  std::string_view op;
  std::string_view variant;
  std::vector<FieldSpec> fields;
};

// In variant-index order.
const std::vector<OpSpec>& op_specs() {
  // A row's position must match the alternative's index in DslStep and the case in build. A new op
  // therefore needs a row here, a case there, and a new bound in the index message of read_tag,
  // which is written out as 13.
  static const std::vector<OpSpec> kSpecs = {
      {"goto", "Goto", {{"url", Kind::text}}},
      {"wait", "Wait", {{"selector_key", Kind::text}, {"timeout_ms", Kind::opt_ms}}},
      {"fill", "Fill", {{"selector_key", Kind::text}, {"value_ref", Kind::text}}},
      {"click", "Click", {{"selector_key", Kind::text}}},
      {"press", "Press", {{"key", Kind::text}}},
      {"sleep", "Sleep", {{"ms", Kind::ms}}},
      {"checkLoggedIn", "CheckLoggedIn", {{"selector_key", Kind::text}, {"not_text", Kind::opt_text}}},
      {"ifSelector",
       "IfSelector",
       {{"selector_key", Kind::text}, {"timeout_ms", Kind::opt_ms}, {"then", Kind::steps}, {"else", Kind::steps}}},
      {"fetchOtp", "FetchOtp", {{"as", Kind::opt_text}, {"timeout_ms", Kind::opt_ms}}},
      {"fetchTotp", "FetchTotp", {{"as", Kind::opt_text}}},
      {"persistCookies", "PersistCookies", {}},
      {"banner", "Banner", {{"phase", Kind::text}, {"text", Kind::opt_text}}},
      {"fail", "Fail", {{"reason", Kind::opt_text}}},
  };
  return kSpecs;
}

// Names the kind of value found first and the expected one second; callers pass `expected` in the
// exact wording to be shown.
std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + json::describe_unexpected(value) + ", expected " + std::string(expected));
}

// Adds the "s" for every count but one: "0 elements", "1 element", "2 elements".
std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// One field's value once read: absent (or null for an optional field), a text, an
// integer or a step list.
struct Value {
  // Stays false for a key that was not given and for null in an optional field; opt_text and
  // opt_u64 turn that into nullopt.
  bool present = false;
  std::string text;
  std::uint64_t number = 0;
  std::vector<DslStep> steps;
};

// Declared ahead because the readers recurse: a step reads its fields, a steps field reads a list,
// and a list reads steps.
Result<DslStep> read_step(const Json& value, bool nested);

Result<std::vector<DslStep>> read_steps(const Json& value, bool nested) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<DslStep> steps;
  steps.reserve(value.size());
  for (const auto& element : value) {
    auto step = read_step(element, nested);
    // The first bad step ends the reading; the steps already collected are dropped with the
    // vector.
    if (!step) return std::unexpected(std::move(step.error()));
    steps.push_back(std::move(*step));
  }
  return steps;
}

Result<Value> read_field(const Json& value, Kind kind) {
  Value out;
  switch (kind) {
    case Kind::opt_text:
    case Kind::opt_ms:
      // Null counts as absent for the optional text and duration kinds only. A null `then` or
      // `else` goes on to read_steps and is refused as not being a sequence.
      if (value.is_null()) return out;
      break;
    default:
      break;
  }
  out.present = true;
  switch (kind) {
    case Kind::text:
    case Kind::opt_text: {
      auto text = json::as_string(value);
      if (!text) return std::unexpected(std::move(text.error()));
      out.text = std::move(*text);
      break;
    }
    case Kind::ms:
    case Kind::opt_ms: {
      auto number = json::as_u64(value);
      if (!number) return std::unexpected(std::move(number.error()));
      // Past this a wait cannot be timed (and would hold the shop's login for good).
      if (*number > kMaxDurationMs) {
        // The bound itself is accepted: 1800000 passes and 1800001 ends here.
        return fail("invalid value: " + json::describe_unexpected(value) + ", expected a duration of at most " +
                    std::to_string(kMaxDurationMs) + " ms");
      }
      out.number = *number;
      break;
    }
    case Kind::steps: {
      // Lists inside a step are read from the step's buffered fields, where an op may
      // also be given by its index.
      auto steps = read_steps(value, true);
      if (!steps) return std::unexpected(std::move(steps.error()));
      out.steps = std::move(*steps);
      break;
    }
  }
  return out;
}

// Step lists are not required either: an ifSelector without `then` or `else` gets an empty list
// for it.
bool required(Kind kind) { return kind == Kind::text || kind == Kind::ms; }

// Moves the text out of the value, so it can be called once per field.
std::optional<std::string> opt_text(Value& v) {
  return v.present ? std::optional<std::string>(std::move(v.text)) : std::nullopt;
}
std::optional<std::uint64_t> opt_u64(const Value& v) {
  return v.present ? std::optional<std::uint64_t>(v.number) : std::nullopt;
}

// Turns the read fields into the op's record. The positions in `f` are those of the op's row in
// op_specs, and the required fields must already have been checked, since an absent one would
// silently become an empty text or 0. The texts and lists are moved out, so `f` is spent
// afterwards.
DslStep build(std::size_t index, std::vector<Value>& f) {
  switch (index) {
    case 0: return {Goto{std::move(f[0].text)}};
    case 1: return {Wait{std::move(f[0].text), opt_u64(f[1])}};
    case 2: return {Fill{std::move(f[0].text), std::move(f[1].text)}};
    case 3: return {Click{std::move(f[0].text)}};
    case 4: return {Press{std::move(f[0].text)}};
    case 5: return {Sleep{f[0].number}};
    case 6: return {CheckLoggedIn{std::move(f[0].text), opt_text(f[1])}};
    case 7: return {IfSelector{std::move(f[0].text), opt_u64(f[1]), std::move(f[2].steps), std::move(f[3].steps)}};
    case 8: return {FetchOtp{opt_text(f[0]), opt_u64(f[1])}};
    case 9: return {FetchTotp{opt_text(f[0])}};
    case 10: return {PersistCookies{}};
    case 11: return {Banner{std::move(f[0].text), opt_text(f[1])}};
    // Index 12, fail; read_tag lets no higher index through.
    default: return {Fail{opt_text(f[0])}};
  }
}

// The op of a step: a name, or (nested only) a variant index.
Result<std::size_t> read_tag(const Json& tag, bool nested) {
  const auto& specs = op_specs();
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].op == name) return i;
    }
    // The list of names is built from the table, so it follows a change of the ops by itself, in
    // variant order.
    std::string expected = "one of ";
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (i != 0) expected += ", ";
      expected += "`" + std::string(specs[i].op) + "`";
    }
    return fail("unknown variant `" + name + "`, expected " + expected);
  }
  // The JSON value may hold a non-negative integer as signed or unsigned, and both forms count.
  // Negative and fractional numbers fall through to the type error.
  const bool non_negative =
      tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0);
  // In the outermost list an integer op is refused with the type error, even one in range.
  if (nested && non_negative) {
    const auto index = tag.get<std::uint64_t>();
    if (index >= specs.size()) {
      // With thirteen ops, 12 is the last index accepted and 13 is the first refused.
      return fail("invalid value: " + json::describe_unexpected(tag) + ", expected variant index 0 <= i < 13");
    }
    return static_cast<std::size_t>(index);
  }
  return invalid_type(tag, "variant identifier");
}

Result<DslStep> read_object_step(const Json& value, bool nested) {
  const auto& object = value.get_ref<const Json::object_t&>();
  // The op is looked for in a pass of its own, because the other fields can only be read once it
  // is known and it may stand anywhere in the object.
  const Json* tag = nullptr;
  for (const auto& [key, member] : object) {
    if (key == "op") tag = &member;
  }
  if (tag == nullptr) return fail("missing field `op`");
  auto index = read_tag(*tag, nested);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto& spec = op_specs()[*index];

  // One slot per declared field, each starting as absent.
  std::vector<Value> fields(spec.fields.size());
  for (const auto& [key, member] : object) {
    if (key == "op") continue;
    // A key that matches no field of this op is passed over without looking at its value.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].key != key) continue;
      auto field = read_field(member, spec.fields[i].kind);
      if (!field) return std::unexpected(std::move(field.error()));
      fields[i] = std::move(*field);
    }
  }
  // Runs after the whole object was read, so a bad value is reported ahead of a missing field.
  // {"op":"fill","selector_key":"a"} passes the loop above and ends here with "missing field
  // `value_ref`".
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (required(spec.fields[i].kind) && !fields[i].present) {
      return fail("missing field `" + std::string(spec.fields[i].key) + "`");
    }
  }
  return build(*index, fields);
}

Result<DslStep> read_array_step(const Json& value, bool nested) {
  if (value.empty()) return fail("missing field `op`");
  auto index = read_tag(value[0], nested);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto& spec = op_specs()[*index];
  // The tag is not counted. The subtraction cannot wrap, as the empty array was refused above.
  const std::size_t given = value.size() - 1;

  std::vector<Value> fields(spec.fields.size());
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (i >= given) {
      // Optional fields and step lists at the end may be left out; they keep their absent slot.
      if (!required(spec.fields[i].kind)) continue;
      // ["fill","user"] gives one field; at i = 1 the required value_ref is missing, so the text
      // is "invalid length 1, expected struct variant DslStep::Fill with 2 elements".
      return fail("invalid length " + std::to_string(i) + ", expected struct variant DslStep::" +
                  std::string(spec.variant) + " with " + plural(spec.fields.size(), "element"));
    }
    auto field = read_field(value[i + 1], spec.fields[i].kind);
    if (!field) return std::unexpected(std::move(field.error()));
    fields[i] = std::move(*field);
  }
  // Extras are looked at last, so a bad value among the declared fields is reported first.
  // ["click","a","b"] ends here with "invalid length 2, expected 1 element in sequence".
  if (given > spec.fields.size()) {
    return fail("invalid length " + std::to_string(given) + ", expected " + plural(spec.fields.size(), "element") +
                " in sequence");
  }
  return build(*index, fields);
}

Result<DslStep> read_step(const Json& value, bool nested) {
  if (value.is_object()) return read_object_step(value, nested);
  if (value.is_array()) return read_array_step(value, nested);
  return invalid_type(value, "internally tagged enum DslStep");
}

Result<std::map<std::string, std::vector<std::string>>> read_selectors(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  std::map<std::string, std::vector<std::string>> table;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    // An empty list is a valid entry: the key then exists, but a step using it has nothing to
    // find.
    auto list = json::as_strings(member);
    if (!list) return std::unexpected(std::move(list.error()));
    table[key] = std::move(*list);
  }
  return table;
}

}  // namespace

// Defaulted here rather than in the struct, because comparing the then and else lists needs
// DslStep to be complete, which it is not yet where IfSelector is declared.
bool IfSelector::operator==(const IfSelector&) const = default;
bool DslStep::operator==(const DslStep&) const = default;

Result<Playbook> read_playbook(const Json& value) {
  Playbook playbook;
  if (value.is_object()) {
    bool have_steps = false;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (key == "steps") {
        // False: steps of the outermost list must give their op by name.
        auto steps = read_steps(member, false);
        if (!steps) return std::unexpected(std::move(steps.error()));
        playbook.steps = std::move(*steps);
        have_steps = true;
      } else if (key == "selectors") {
        auto table = read_selectors(member);
        if (!table) return std::unexpected(std::move(table.error()));
        playbook.selectors = std::move(*table);
      }
    }
    // Only `steps` is required. Without `selectors` the table stays empty, and other keys are
    // ignored.
    if (!have_steps) return fail("missing field `steps`");
    return playbook;
  }
  if (value.is_array()) {
    if (value.empty()) return fail("invalid length 0, expected struct Playbook with 2 elements");
    auto steps = read_steps(value[0], false);
    if (!steps) return std::unexpected(std::move(steps.error()));
    playbook.steps = std::move(*steps);
    if (value.size() > 1) {
      auto table = read_selectors(value[1]);
      if (!table) return std::unexpected(std::move(table.error()));
      playbook.selectors = std::move(*table);
    }
    // Checked after both parts were read, so their own errors come first. The number reported is
    // the length of the whole array: three elements give "invalid length 3".
    if (value.size() > 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return playbook;
  }
  return invalid_type(value, "struct Playbook");
}

Json selectors_json(const Playbook& playbook) {
  // Starts as an object so that a playbook without selectors gives {} and not null.
  Json table = Json::object();
  for (const auto& [key, list] : playbook.selectors) table[key] = list;
  return table;
}

}  // namespace vorlix::login_dsl::ops
