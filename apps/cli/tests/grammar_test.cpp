#include "grammar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlix/command_registry/registry.h"

namespace vorlix::cli {
namespace {

// Equal values of different number kinds compare equal in the JSON library, so the
// kind is compared as well.
std::string shown(const json::Json& value) {
  return std::string(value.type_name()) + " " + json::dump_compact(value);
}

struct CoerceCase {
  std::string word;
  json::Json expected;
};

TEST(Coerce, ReadsEachWordAsTheValueItSpells) {
  const std::vector<CoerceCase> cases = {
      {"true", true},
      {"false", false},
      {"True", "True"},
      {"FALSE", "FALSE"},
      {"", ""},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e-2", -0.005},
      {"+2.5", 2.5},
      {"nan", nullptr},
      {"NaN", nullptr},
      {"-inf", nullptr},
      {"Infinity", nullptr},
      {"1e400", nullptr},
      {"1e", "1e"},
      {".", "."},
      {"+", "+"},
      {"-", "-"},
      {"e5", "e5"},
      {"1_000", "1_000"},
      {"0x10", "0x10"},
      {" 5", " 5"},
      {"5 ", "5 "},
      {"infinit", "infinit"},
      {"nan(1)", "nan(1)"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(coerce(c.word)), shown(c.expected)) << "word: '" << c.word << "'";
  }
}

struct ParseCase {
  std::vector<std::string> words;
  std::vector<std::string> positionals;
  std::string flags;  // compact, keys in byte order
};

TEST(ParseArgs, SplitsFlagsFromPositionals) {
  const std::vector<ParseCase> cases = {
      {{}, {}, "{}"},
      {{"a", "--x", "1", "b"}, {"a", "b"}, R"({"x":1})"},
      {{"--x"}, {}, R"({"x":true})"},
      {{"--x", "--y", "v"}, {}, R"({"x":true,"y":"v"})"},
      {{"--a=b", "c"}, {}, R"({"a=b":"c"})"},
      {{"--", "v"}, {}, R"({"":"v"})"},
      {{"--x", "--"}, {}, R"({"":true,"x":true})"},
      {{"-5", "-"}, {"-5", "-"}, "{}"},
      {{"--n", "-5"}, {}, R"({"n":-5})"},
      {{"--n", "-"}, {}, R"({"n":"-"})"},
      {{"--n", "1e3"}, {}, R"({"n":1000.0})"},
      {{"--x", "1", "--x", "2"}, {}, R"({"x":2})"},
      {{"--x", "1", "--x"}, {}, R"({"x":true})"},
      {{"--v", "nan"}, {}, R"({"v":null})"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_args(c.words);
    EXPECT_EQ(parsed.positionals, c.positionals) << testing::PrintToString(c.words);
    EXPECT_EQ(json::dump_compact(flags_object(parsed)), c.flags) << testing::PrintToString(c.words);
  }
}

struct MapCase {
  std::string command;
  std::vector<std::string> words;  // after the account id
  std::string args;                // compact, keys in byte order
};

TEST(MapPositionals, FillsDeclaredArgumentsByTheirTypes) {
  const auto registry = command_registry::Registry::builtin();
  const std::vector<MapCase> cases = {
      {"browser.fill", {"3", "hello"}, R"({"selector":"3","text":"hello"})"},
      {"browser.fill", {"3", "42"}, R"({"selector":"3","text":"42"})"},
      {"browser.fill", {"--selector", "#a", "x"}, R"({"selector":"#a","text":"x"})"},
      // A flag is read for the argument it names: a selector stays text.
      {"browser.fill", {"--selector", "5", "x"}, R"({"selector":"5","text":"x"})"},
      {"browser.fill", {"--text", "007", "3"}, R"({"selector":"3","text":"007"})"},
      {"browser.fill", {"--selector"}, R"({"selector":true})"},
      // Every declared argument takes the next word, whatever its type; the argument
      // check then refuses what does not fit.
      {"browser.click", {"12", "yes"}, R"({"double":"yes","selector":"12"})"},
      {"lifecycle.status", {"a", "b", "c"}, R"({"account_id":"a"})"},
      {"browser.click", {"12", "--foo", "5"}, R"({"foo":5,"selector":"12"})"},
      {"browser.wait", {"1000"}, R"({"ms":1000})"},
      {"browser.wait", {"--ms", "1e3"}, R"({"ms":1000.0})"},
      {"browser.scroll", {"--amount", "abc"}, R"({"amount":"abc"})"},
      {"browser.set_viewport", {"1280", "800.5"}, R"({"height":800.5,"width":1280})"},
      {"browser.dialog", {"--accept", "false"}, R"({"accept":false})"},
      {"browser.dialog", {"true"}, R"({"accept":true})"},
      {"browser.upload", {"5", "--files", R"(["/tmp/a.png"])"}, R"({"files":["/tmp/a.png"],"selector":"5"})"},
      {"browser.upload", {"5", R"(["/a","/b"])"}, R"({"files":["/a","/b"],"selector":"5"})"},
      // Not an array: left for the argument check to refuse.
      {"browser.upload", {"5", "--files", R"({"a":1})"}, R"({"files":"{\"a\":1}","selector":"5"})"},
      {"browser.upload", {"5", "--files", "/tmp/a.png"}, R"({"files":"/tmp/a.png","selector":"5"})"},
      {"lifecycle.status", {"acct-1"}, R"({"account_id":"acct-1"})"},
      {"lifecycle.list", {"x", "--y", "1"}, R"({"y":1})"},
  };
  for (const auto& c : cases) {
    const auto* spec = registry.find(c.command);
    ASSERT_NE(spec, nullptr) << c.command;
    const auto parsed = parse_args(c.words);
    const auto args = map_positionals_to_spec(spec->args, parsed.positionals, parsed);
    EXPECT_EQ(json::dump_compact(args), c.args) << c.command << " " << testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace vorlix::cli
