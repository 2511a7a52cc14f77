// Playbook JSON → the record, or the exact text the reader rejects it with.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "vorlix/json/json.h"
#include "vorlix/login_dsl/ops.h"

namespace vorlix::login_dsl::ops {
namespace {

using Expected = std::variant<Playbook, std::string>;

// Builds the playbook that an accepting row expects. The selector map defaults to empty, so a row
// whose JSON has no `selectors` is checked against a playbook with an empty table rather than some
// separate absent state. Each inner brace pair in the list makes one step, so `steps({{Goto{"u"}},
// {FetchTotp{}}})` is a playbook of two steps.
Playbook steps(std::vector<DslStep> list, std::map<std::string, std::vector<std::string>> selectors = {}) {
  return Playbook{std::move(list), std::move(selectors)};
}

// Tail shared by the unknown-op messages. The order matters twice: the text is compared exactly,
// and the same positions serve as integer ops inside branches. Counting from 0, `click` is 3 and
// `fail` is 12, which is how the nested row reads op 3 as Click and 12 as Fail, and why 13 is out
// of range. It must stay above the table, because globals in one source file are initialised in
// order and the rows append this string.
const std::string kOneOf =
    "one of `goto`, `wait`, `fill`, `click`, `press`, `sleep`, `checkLoggedIn`, `ifSelector`, `fetchOtp`, "
    "`fetchTotp`, `persistCookies`, `banner`, `fail`";

// One row of the table: a JSON text and the single outcome it must give, either a playbook or an
// error text, never both.
struct Case {
  // Added to every check's failure output. All rows run inside one test, so this is what tells
  // which row broke.
  std::string_view name;
  // Has to be well-formed JSON even in rejecting rows, since those test the playbook reader and
  // not the parser. The view points at a string literal, which lives as long as the program.
  std::string_view json;
  // The alternative held picks the branch the test takes: a `steps(...)` value means the reader
  // must accept, a plain text means it must refuse with exactly that message.
  Expected expected;
};

// Some neighbouring rows differ on purpose. An integer op is refused in a top-level step but
// accepted inside `then` or `else`. Null counts as absent for `timeout_ms` and `text`, yet is an
// error for `then`, `steps` and `selectors`. Object steps drop unknown keys, while array steps
// refuse extra elements. Array lengths leave out the op: `["fill","k"]` is length 1 and
// `["fill","k","$v","x"]` is length 3, with different wording for too short and too long. The
// duration limit is inclusive: 30 * 60 * 1000 = 1800000 passes and 1800001 fails.
const Case kCases[] = {
    // Accepted forms.
    {"empty steps, no selectors", R"({"steps":[]})", steps({})},
    {"unknown playbook keys are ignored", R"({"steps":[],"version":3})", steps({})},
    {"every op in object form",
     R"({"steps":[{"op":"goto","url":"https://x/$a"},{"op":"wait","selector_key":"k","timeout_ms":7},
        {"op":"fill","selector_key":"k","value_ref":"$username"},{"op":"click","selector_key":"b"},
        {"op":"press","key":"Ctrl+a"},{"op":"sleep","ms":0},{"op":"checkLoggedIn","selector_key":"h","not_text":"Sign"},
        {"op":"ifSelector","selector_key":"k"},{"op":"fetchOtp","as":"","timeout_ms":5},{"op":"fetchTotp"},
        {"op":"persistCookies","extra":1},{"op":"banner","phase":"done"},{"op":"fail","reason":"no"}],
        "selectors":{"k":["#a","#b"],"empty":[]}})",
     steps({{Goto{"https://x/$a"}}, {Wait{"k", 7}}, {Fill{"k", "$username"}}, {Click{"b"}}, {Press{"Ctrl+a"}},
            {Sleep{0}}, {CheckLoggedIn{"h", "Sign"}}, {IfSelector{"k", std::nullopt, {}, {}}}, {FetchOtp{"", 5}},
            {FetchTotp{}}, {PersistCookies{}}, {Banner{"done", std::nullopt}}, {Fail{"no"}}},
           {{"k", {"#a", "#b"}}, {"empty", {}}})},
    {"null optional fields read as absent",
     R"({"steps":[{"op":"wait","selector_key":"k","timeout_ms":null},{"op":"banner","phase":"x","text":null}]})",
     steps({{Wait{"k", std::nullopt}}, {Banner{"x", std::nullopt}}})},
    {"an unknown step key is dropped", R"({"steps":[{"op":"click","selector_key":"b","button":"right"}]})",
     steps({{Click{"b"}}})},
    {"array form playbook without selectors", R"([[["goto","https://a"]]])", steps({{Goto{"https://a"}}})},
    {"array form playbook with selectors", R"([[], {"k":["#k"]}])", steps({}, {{"k", {"#k"}}})},
    {"array form fill with both fields", R"({"steps":[["fill","k","$password"]]})", steps({{Fill{"k", "$password"}}})},
    {"array form leaves trailing optional fields out",
     R"({"steps":[["wait","k"],["ifSelector","k",100],["fetchOtp"],["banner","start"]]})",
     steps({{Wait{"k", std::nullopt}}, {IfSelector{"k", 100, {}, {}}}, {FetchOtp{}}, {Banner{"start", std::nullopt}}})},
    {"nested branches to any depth, integer op inside",
     R"({"steps":[{"op":"ifSelector","selector_key":"a","then":[{"op":3,"selector_key":"b"},
        {"op":"ifSelector","selector_key":"c","else":[[12,"deep"]]}],"else":[{"op":0,"url":"u"}]}]})",
     steps({{IfSelector{"a",
                        std::nullopt,
                        {{Click{"b"}}, {IfSelector{"c", std::nullopt, {}, {{Fail{"deep"}}}}}},
                        {{Goto{"u"}}}}}})},

    // Missing fields.
    {"no steps", R"({"selectors":{}})", "missing field `steps`"},
    {"no op", R"({"steps":[{"url":"u"}]})", "missing field `op`"},
    {"empty array step", R"({"steps":[[]]})", "missing field `op`"},
    {"goto without url", R"({"steps":[{"op":"goto"}]})", "missing field `url`"},
    {"fill without value_ref", R"({"steps":[{"op":"fill","selector_key":"k"}]})", "missing field `value_ref`"},
    {"press without key", R"({"steps":[{"op":"press"}]})", "missing field `key`"},
    {"sleep without ms", R"({"steps":[{"op":"sleep"}]})", "missing field `ms`"},
    {"banner without phase", R"({"steps":[{"op":"banner","text":"t"}]})", "missing field `phase`"},
    {"wait without selector key", R"({"steps":[{"op":"wait","timeout_ms":1}]})", "missing field `selector_key`"},

    // Ops.
    {"unknown op", R"({"steps":[{"op":"hover","selector_key":"k"}]})", "unknown variant `hover`, expected " + kOneOf},
    {"op names are case-sensitive", R"({"steps":[{"op":"Goto","url":"u"}]})",
     "unknown variant `Goto`, expected " + kOneOf},
    {"integer op at the top level", R"({"steps":[{"op":3,"selector_key":"k"}]})",
     "invalid type: integer `3`, expected variant identifier"},
    {"integer op first in a top-level array step", R"({"steps":[[3,"k"]]})",
     "invalid type: integer `3`, expected variant identifier"},
    {"integer op 13 inside a branch", R"({"steps":[{"op":"ifSelector","selector_key":"k","then":[{"op":13}]}]})",
     "invalid value: integer `13`, expected variant index 0 <= i < 13"},
    {"negative op inside a branch", R"({"steps":[{"op":"ifSelector","selector_key":"k","else":[{"op":-1}]}]})",
     "invalid type: integer `-1`, expected variant identifier"},
    {"null op", R"({"steps":[{"op":null}]})", "invalid type: null, expected variant identifier"},
    {"step that is a string", R"({"steps":["goto"]})",
     "invalid type: string \"goto\", expected internally tagged enum DslStep"},
    {"step that is null inside a branch", R"({"steps":[{"op":"ifSelector","selector_key":"k","then":[null]}]})",
     "invalid type: null, expected internally tagged enum DslStep"},

    // Field types.
    {"number for a text", R"({"steps":[{"op":"goto","url":5}]})", "invalid type: integer `5`, expected a string"},
    {"list for a text", R"({"steps":[{"op":"click","selector_key":["#a"]}]})",
     "invalid type: sequence, expected a string"},
    {"negative ms", R"({"steps":[{"op":"sleep","ms":-1}]})", "invalid value: integer `-1`, expected u64"},
    {"fractional ms", R"({"steps":[{"op":"sleep","ms":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
    {"whole number written as a fraction", R"({"steps":[{"op":"sleep","ms":100.0}]})",
     "invalid type: floating point `100`, expected u64"},
    {"text for a time-out", R"({"steps":[{"op":"wait","selector_key":"k","timeout_ms":"5"}]})",
     "invalid type: string \"5\", expected u64"},
    {"null steps", R"({"steps":null})", "invalid type: null, expected a sequence"},

    // Durations: up to 30 minutes; beyond that no wait can be timed.
    {"the longest sleep", R"({"steps":[{"op":"sleep","ms":1800000}]})", steps({{Sleep{1800000}}})},
    {"one millisecond longer", R"({"steps":[{"op":"sleep","ms":1800001}]})",
     "invalid value: integer `1800001`, expected a duration of at most 1800000 ms"},
    {"the largest signed integer as a sleep", R"({"steps":[{"op":"sleep","ms":9223372036854775807}]})",
     "invalid value: integer `9223372036854775807`, expected a duration of at most 1800000 ms"},
    {"the largest integer as a wait", R"({"steps":[{"op":"wait","selector_key":"k","timeout_ms":18446744073709551615}]})",
     "invalid value: integer `18446744073709551615`, expected a duration of at most 1800000 ms"},
    {"a long ifSelector deep in a branch",
     R"({"steps":[{"op":"ifSelector","selector_key":"k","then":[["ifSelector","j",86400000]]}]})",
     "invalid value: integer `86400000`, expected a duration of at most 1800000 ms"},
    {"a long code wait in array form", R"({"steps":[["fetchOtp","_otp",3600000]]})",
     "invalid value: integer `3600000`, expected a duration of at most 1800000 ms"},
    {"null selectors", R"({"steps":[],"selectors":null})", "invalid type: null, expected a map"},
    {"selector entry as a plain string", R"({"steps":[],"selectors":{"k":"#a"}})",
     "invalid type: string \"#a\", expected a sequence"},
    {"number inside a selector list", R"({"steps":[],"selectors":{"k":["#a",1]}})",
     "invalid type: integer `1`, expected a string"},
    {"null then", R"({"steps":[{"op":"ifSelector","selector_key":"k","then":null}]})",
     "invalid type: null, expected a sequence"},
    {"rejected step deep inside else",
     R"({"steps":[{"op":"ifSelector","selector_key":"k","else":[{"op":"ifSelector","selector_key":"j",
        "then":[{"op":"sleep","ms":-5}]}]}]})",
     "invalid value: integer `-5`, expected u64"},

    // Array-form lengths.
    {"fill with op and selector key only", R"({"steps":[["fill","k"]]})",
     "invalid length 1, expected struct variant DslStep::Fill with 2 elements"},
    {"fill with a fourth element", R"({"steps":[["fill","k","$v","x"]]})",
     "invalid length 3, expected 2 elements in sequence"},
    {"goto with no url", R"({"steps":[["goto"]]})", "invalid length 0, expected struct variant DslStep::Goto with 1 element"},
    {"wait with no fields", R"({"steps":[["wait"]]})",
     "invalid length 0, expected struct variant DslStep::Wait with 2 elements"},
    {"if without key", R"({"steps":[["ifSelector"]]})",
     "invalid length 0, expected struct variant DslStep::IfSelector with 4 elements"},
    {"banner without phase", R"({"steps":[["banner"]]})",
     "invalid length 0, expected struct variant DslStep::Banner with 2 elements"},
    {"click with two fields", R"({"steps":[["click","a","b"]]})", "invalid length 2, expected 1 element in sequence"},
    {"persistCookies with a field", R"({"steps":[["persistCookies",1]]})",
     "invalid length 1, expected 0 elements in sequence"},

    // The playbook itself.
    {"null playbook (no dsl member)", "null", "invalid type: null, expected struct Playbook"},
    {"string playbook", R"("steps")", "invalid type: string \"steps\", expected struct Playbook"},
    {"empty array playbook", "[]", "invalid length 0, expected struct Playbook with 2 elements"},
    {"three-element array playbook", R"([[],{},{}])", "invalid length 3, expected fewer elements in array"},
};

// Runs each row through parser and reader, then compares by the kind of outcome expected. The
// ASSERT checks leave the test at once, so rows after such a failure are not run; a failed EXPECT
// lets the loop go on.
TEST(ReadPlaybook, AcceptsOrRejectsWithTheReaderText) {
  for (const auto& c : kCases) {
    // The parsed value has to keep how a number was written: `100.0` must reach the reader as
    // floating point to be refused, and 18446744073709551615 must arrive undamaged to be quoted in
    // the message.
    auto value = json::parse(c.json);
    // A failure here means the row's JSON is malformed, not that the reader refused it. It also
    // guards the dereference below.
    ASSERT_TRUE(value) << c.name << ": " << value.error().message;
    auto read = read_playbook(*value);
    // `get_if` gives null when the row holds a text, which sends rejecting rows to the else
    // branch.
    if (const auto* playbook = std::get_if<Playbook>(&c.expected)) {
      // Stops before `*read` is touched when the reader refused, and shows its message.
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      // Compared inside EXPECT_TRUE, so a mismatch reports the row's name but not the two
      // playbooks.
      EXPECT_TRUE(*read == *playbook) << c.name;
    } else {
      // Must come before `error()`, which is only meaningful once the read has failed.
      ASSERT_FALSE(read) << c.name;
      // The whole text is compared, so a change in wording, quoting or a number's form breaks the
      // row. The `get` cannot pick the wrong alternative, as the playbook case was ruled out
      // above.
      EXPECT_EQ(read.error().message, std::get<std::string>(c.expected)) << c.name;
    }
  }
}

// Covers the opposite direction: a selector table that was read in is turned back into JSON.
TEST(ReadPlaybook, SelectorTableGoesBackOutAsAJsonObject) {
  auto read = read_playbook(*json::parse(R"({"steps":[],"selectors":{"b":["#b"],"a":[]}})"));
  // Without a playbook there is nothing to dereference in the next check.
  ASSERT_TRUE(read);
  // The input lists `b` before `a` and the output has `a` first, so the text does not depend on
  // input order. `a` also shows that a key with an empty list is written as `[]` instead of being
  // dropped.
  EXPECT_EQ(json::dump_sorted(selectors_json(*read)), R"({"a":[],"b":["#b"]})");
}

}  // namespace
}  // namespace vorlix::login_dsl::ops
