/*
 * Checks, table by table, how words typed on the command line become a command name and its JSON
 * arguments. parse_args first splits the words into positionals and flags; map_positionals_to_spec
 * then fits both to the arguments a command declares, and undeclared_flags reports the flags left
 * without one. The verb tests cover the other half: turning a typed namespace and verb into
 * registry names, and suggesting near verbs when none matches. Tests that need command
 * declarations read them from the built-in registry, so changing a declaration there can change
 * the expected rows here.
 */
#include "grammar.h"
#include "verbs.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "vorlix/command_registry/registry.h"

namespace vorlix::cli {
namespace {

// Equal values of different number kinds compare equal in the JSON library, so the
// kind is compared as well.
std::string shown(const json::Json& value) {
  // The dumped text is what tells 1000 from 1000.0, and the quotes in it tell the string "5" from
  // the number 5.
  return std::string(value.type_name()) + " " + json::dump_compact(value);
}

// The C++ type of the literal in expected picks the JSON kind: 5 is an integer, 1000.0 a float,
// nullptr a null.
struct CoerceCase {
  std::string word;
  json::Json expected;
};

// The rows fix the edges of number reading. An integer one past the 64-bit range, such as
// 9223372036854775808, becomes a float instead of wrapping or failing. Spellings of nan and
// infinity, and 1e400, which overflows a double, become null. A word that is only partly a number,
// such as "1e", "0x10" or "5 ", stays text, and so does JSON such as "[1,2]", because arrays are
// read only where an argument asks for one.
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
    // The word is quoted in the message so that the empty word and those with a leading or
    // trailing space can be seen.
    EXPECT_EQ(shown(coerce(c.word)), shown(c.expected)) << "word: '" << c.word << "'";
  }
}

// Positionals are expected as raw words, while flag values are expected after coercion: "-5" stays
// text as a positional but becomes the number -5 after "--n".
struct ParseCase {
  std::vector<std::string> words;
  std::vector<std::string> positionals;
  std::string flags;  // compact, keys in byte order
};

// A flag takes the following word unless that word begins with "--", so "-5" and "-" can be values
// while "--x --y v" leaves x true. When a flag is repeated the last one wins, even a bare one:
// "--x 1 --x" gives true, not 1.
TEST(ParseArgs, SplitsFlagsFromPositionals) {
  const std::vector<ParseCase> cases = {
      {{}, {}, "{}"},
      {{"a", "--x", "1", "b"}, {"a", "b"}, R"({"x":1})"},
      {{"--x"}, {}, R"({"x":true})"},
      {{"--x", "--y", "v"}, {}, R"({"x":true,"y":"v"})"},
      // "--name=value": the value after the first "=", whatever it holds.
      {{"--a=b", "c"}, {"c"}, R"({"a":"b"})"},
      {{"--n=5", "--t=", "--u=--v", "--w=x=y"}, {}, R"({"n":5,"t":"","u":"--v","w":"x=y"})"},
      {{"--output=x.png", "--output", "y.png"}, {}, R"({"output":"y.png"})"},
      // "--" ends the options: what follows is text, however it begins.
      {{"--", "v"}, {"v"}, "{}"},
      {{"--x", "--"}, {}, R"({"x":true})"},
      {{"a", "--", "--help", "-x", "--", "--y=1"}, {"a", "--help", "-x", "--", "--y=1"}, "{}"},
      {{"--t", "1", "--", "--t", "2"}, {"--t", "2"}, R"({"t":1})"},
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

// Each row depends on the order in which the named command declares its arguments, since
// positionals fill them in that order.
struct MapCase {
  std::string command;
  std::vector<std::string> words;  // after the account id
  std::string args;                // compact, keys in byte order
};

// Flags claim their arguments first and positionals fill the remaining ones: in "--text 007 3"
// text is taken, so 3 goes to selector. Surplus positionals are dropped, as "b" and "c" are for
// lifecycle.status, while an undeclared flag such as foo is kept with its coerced value.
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
      // After "--" a text that begins with "--" reaches the argument as it is.
      {"browser.fill", {"#i", "--", "--help"}, R"({"selector":"#i","text":"--help"})"},
      {"browser.fill", {"--selector", "#i", "--", "--x=y"}, R"({"selector":"#i","text":"--x=y"})"},
      {"browser.eval", {"--", "--x"}, R"({"expr":"--x"})"},
  };
  for (const auto& c : cases) {
    const auto* spec = registry.find(c.command);
    // Must stop the test here, because the pointer is dereferenced just below.
    ASSERT_NE(spec, nullptr) << c.command;
    const auto parsed = parse_args(c.words);
    // The whole parse result is passed along with the positionals because flags are read again by
    // declared type: "007" for text stays "007", though coercion alone would make it 7.
    const auto args = map_positionals_to_spec(spec->args, parsed.positionals, parsed);
    EXPECT_EQ(json::dump_compact(args), c.args) << c.command << " " << testing::PrintToString(c.words);
  }
}

// The expected names are in byte order, not typing order: "--outptu=x.png --a" gives a, then
// outptu. A "--text" after the bare "--" is a positional, so it is not reported.
TEST(UndeclaredFlags, NameTheFlagsNoArgumentDeclares) {
  const auto registry = command_registry::Registry::builtin();
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> cases = {
      {"browser.screenshot", {"--output=x.png"}, {}},
      {"browser.screenshot", {"--outptu=x.png", "--a"}, {"a", "outptu"}},
      {"browser.click", {"12", "--double", "--right=true"}, {}},
      {"browser.back", {"--x", "1"}, {"x"}},
      {"browser.fill", {"#i", "--", "--text", "x"}, {}},
  };
  for (const auto& [command, words, unknown] : cases) {
    const auto* spec = registry.find(command);
    ASSERT_NE(spec, nullptr) << command;
    EXPECT_EQ(undeclared_flags(spec->args, parse_args(words)), unknown) << command << " " << testing::PrintToString(words);
  }
}

// A verb as typed reaches its command; hyphens stand for the names' underscores.
TEST(Verbs, ReachTheirCommandsAsTyped) {
  const auto registry = command_registry::Registry::builtin();
  const std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> cases = {
      {{"browser", "get-text"}, {"browser.get_text", "lifecycle.get_text"}},
      {{"browser", "get_text"}, {"browser.get_text", "lifecycle.get_text"}},
      {{"browser", "key-combo"}, {"browser.key_combo", "lifecycle.key_combo"}},
      {{"lifecycle", "list"}, {"lifecycle.list"}},
      {{"account", "list"}, {"account.list"}},
      {{"api", "GET"}, {}},
  };
  // candidate_names takes no registry, so it may list names that no command has, such as
  // lifecycle.get_text; the caller has to look them up in order.
  for (const auto& [typed, names] : cases) {
    EXPECT_EQ(candidate_names(typed.first, typed.second), names) << typed.first << " " << typed.second;
  }
  // Every example's verb, hyphenated or not, names a command.
  for (const auto& spec : registry.specs()) {
    // Only browser commands fit the check below, which looks up the first candidate, and for the
    // word "browser" that is the browser.<verb> name.
    if (spec.ns != command_registry::Namespace::browser) continue;
    std::string verb = spec.name.substr(spec.name.find('.') + 1);
    std::replace(verb.begin(), verb.end(), '_', '-');
    // Compares addresses, so spec has to stay a reference into the registry; a copy would fail
    // even for the right command.
    EXPECT_EQ(registry.find(candidate_names("browser", verb).front()), &spec) << verb;
  }
}

// The rows cover both ways of being near. "type" and "start" reach fill and launch as usual words
// for them, while "gettext" and "lanch" are one character short of get-text and launch. Letter
// case is ignored, as "Tabs" shows. "start" also shows that the browser word is offered lifecycle
// verbs, but not the reverse.
TEST(Verbs, AnUnknownVerbNamesTheNearestOnes) {
  const auto registry = command_registry::Registry::builtin();
  const std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> cases = {
      {{"browser", "type"}, {"fill"}},
      {{"browser", "tabs"}, {"tab"}},
      {{"browser", "Tabs"}, {"tab"}},
      {{"browser", "snapshop"}, {"snapshot"}},
      {{"browser", "get-txt"}, {"get-text"}},
      {{"browser", "gettext"}, {"get-text"}},
      {{"browser", "start"}, {"launch"}},
      {{"lifecycle", "lanch"}, {"launch"}},
      // A lifecycle word is not a browser command's: only lifecycle verbs are near.
      {{"lifecycle", "type"}, {}},
      {{"browser", "xyzzy"}, {}},
      {{"account", "list"}, {}},
  };
  for (const auto& [typed, nearest] : cases) {
    // Whole lists are compared, so an extra suggestion fails the row as much as a missing one.
    EXPECT_EQ(nearest_verbs(registry, typed.first, typed.second), nearest) << typed.first << " " << typed.second;
  }
}

}  // namespace
}  // namespace vorlix::cli
