// The app, event, deep-link and resources plugins against an app held in memory, and
// the registry that holds every plugin's commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.h"
#include "plugins_desk.h"
#include "vorlix/shell/testing/permitted_commands.h"

namespace vorlix::shell {
namespace {

using json::Json;
using plugin_testing::Answer;
using plugin_testing::call;
using plugin_testing::Desk;
using plugin_testing::MemoryApp;
using plugin_testing::my_plugins;
using plugin_testing::rejected;
using plugin_testing::resolved;

// Sends plugin commands through `call` to a `Desk`, an app with the windows `main` and `side` held
// in memory, and compares the `Answer` that comes back with the expected one. The event, deep-link
// and resources tests also check what the command left behind in the app, its windows or its
// resource table. Tables of cases drive much of the file; where state would carry over from case
// to case, a new `Desk` is made per row. The registry tests work one level lower, on the set of
// command keys, on dispatch by name and on the thread that may dispatch.
TEST(AppPlugin, AnswersFromTheContext) {
  Desk desk;
  // The app's version differs from the shell's 0.1.30 expected below, so an answer taken from the
  // wrong one shows. A change of the shell's version has to be carried into the `shell_version`
  // row.
  desk.app.context_.version = "2.4.1";
  desk.app.context_.product_name = "Shell Test";
  desk.app.context_.identifier = "com.vorlix.shelltest";
  const std::pair<std::string_view, Answer> cases[] = {
      {"version", resolved("2.4.1")},
      {"name", resolved("Shell Test")},
      {"identifier", resolved("com.vorlix.shelltest")},
      {"bundle_type", resolved(nullptr)},
      {"shell_version", resolved("0.1.30")},
      {"register_listener", resolved(nullptr)},
      {"remove_listener", resolved(nullptr)},
      {"app_version", Answer{}},  // the shell's own version goes by shell_version
  };
  for (const auto& [command, answer] : cases) {
    EXPECT_EQ(call(desk.app, "plugin:app|" + std::string(command), Json::object(), desk.main), answer) << command;
  }
}

TEST(EventPlugin, EmitsToEveryWindowOrToOne) {
  struct Case {
    std::string_view name, command, payload;
    Answer answer;
    // `to_all` is compared with the app's own record and the other two with the windows' records.
    // A broadcast is therefore expected in `to_all` alone, not repeated under `main` and `side`.
    std::vector<std::pair<std::string, Json>> to_all, to_main, to_side;
  };
  const Json one{{"n", 1}};
  // The target may be a bare label, an object with a kind and a label, or the kind `Any`, which
  // lands in the broadcast record. A missing payload arrives as null. A label without a window
  // still resolves, while an unknown kind or a bad event name is rejected; in those rows the three
  // lists stay empty, so a refused call must not emit anything.
  const Case cases[] = {
      {"emit goes to every window",
       "emit",
       R"({"event":"sync:done","payload":{"n":1}})",
       resolved(nullptr),
       {{"sync:done", one}},
       {},
       {}},
      {"emit without payload", "emit", R"({"event":"ping"})", resolved(nullptr), {{"ping", nullptr}}, {}, {}},
      {"emit_to a window",
       "emit_to",
       R"({"target":{"kind":"WebviewWindow","label":"side"},"event":"e","payload":{"n":1}})",
       resolved(nullptr),
       {},
       {},
       {{"e", one}}},
      {"emit_to a web view",
       "emit_to",
       R"({"target":{"kind":"Webview","label":"main"},"event":"e","payload":{"n":1}})",
       resolved(nullptr),
       {},
       {{"e", one}},
       {}},
      {"emit_to a bare label",
       "emit_to",
       R"({"target":"side","event":"e","payload":{"n":1}})",
       resolved(nullptr),
       {},
       {},
       {{"e", one}}},
      {"emit_to any",
       "emit_to",
       R"({"target":{"kind":"Any"},"event":"e","payload":{"n":1}})",
       resolved(nullptr),
       {{"e", one}},
       {},
       {}},
      {"emit_to a window that is not there reaches no one",
       "emit_to",
       R"({"target":{"kind":"Window","label":"ghost"},"event":"e"})",
       resolved(nullptr),
       {},
       {},
       {}},
      {"emit_to an unknown kind",
       "emit_to",
       R"({"target":{"kind":"Planet","label":"main"},"event":"e"})",
       rejected("emit_to: argument `target` must be a label or {kind, label}, not map"),
       {},
       {},
       {}},
      {"an event name with a space",
       "emit",
       R"({"event":"a b"})",
       rejected("emit: event name must include only alphanumeric characters, `-`, `/`, `:` and `_`"),
       {},
       {},
       {}},
      {"an empty event name",
       "emit",
       R"({"event":""})",
       rejected("emit: event name must include only alphanumeric characters, `-`, `/`, `:` and `_`"),
       {},
       {},
       {}},
      {"emit without event", "emit", "{}", rejected("emit: missing argument `event`"), {}, {}, {}},
      {"unlisten", "unlisten", R"({"event":"e","eventId":3})", resolved(nullptr), {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The `emitted` records grow with the calls, so a shared Desk would show the events of earlier
    // rows.
    Desk desk;
    EXPECT_EQ(call(desk.app, "plugin:event|" + std::string(c.command), Json::parse(c.payload), desk.main), c.answer)
        << c.name;
    EXPECT_EQ(desk.app.emitted, c.to_all) << c.name;
    EXPECT_EQ(desk.main->emitted, c.to_main) << c.name;
    EXPECT_EQ(desk.side->emitted, c.to_side) << c.name;
  }
}

TEST(EventPlugin, ListenHandsOutFreshIds) {
  Desk desk;
  const Json args{{"event", "tick"}, {"target", {{"kind", "Any"}}}, {"handler", 4}};
  const auto first = call(desk.app, "plugin:event|listen", args, desk.main);
  const auto second = call(desk.app, "plugin:event|listen", args, desk.main);
  ASSERT_EQ(first.ok, true);
  ASSERT_EQ(second.ok, true);
  // The ids are compared with each other and not with fixed numbers, so the numbering may start
  // anywhere. Two identical requests must still get different ids.
  ASSERT_TRUE(first.value.is_number_unsigned());
  ASSERT_TRUE(second.value.is_number_unsigned());
  EXPECT_NE(first.value, second.value);
  // The space breaks the same naming rule that `emit` enforces. Here just the refusal is checked,
  // not its text.
  EXPECT_EQ(call(desk.app, "plugin:event|listen", Json{{"event", "bad name"}}, desk.main).ok, false);
}

TEST(DeepLinkPlugin, AnswersTheStartLinksOrNull) {
  // No start links must answer null and not an empty array; one link still comes as an array of
  // one, and two keep their order.
  const std::pair<std::vector<std::string>, Json> cases[] = {
      {{}, nullptr},
      {{"vorlix-seller://open?id=1"}, Json::array({"vorlix-seller://open?id=1"})},
      {{"vorlix-seller://a", "vorlix-seller://b"}, Json::array({"vorlix-seller://a", "vorlix-seller://b"})},
  };
  for (const auto& [urls, expected] : cases) {
    Desk desk;
    desk.app.start_urls = urls;
    EXPECT_EQ(call(desk.app, "plugin:deep-link|get_current", Json::object(), desk.main), resolved(expected))
        << expected;
  }
}

TEST(ResourcesPlugin, CloseForgetsTheObjectOnce) {
  // One Desk serves all the steps, because the second step depends on the first having closed the
  // object.
  Desk desk;
  auto& table = desk.app.plugin_tables().resources();
  // The table holds the sole reference to this object; the type `int` matters again in the typed
  // lookup at the end.
  const auto rid = table.add(std::make_shared<int>(5));
  const std::string id = std::to_string(rid);
  // The order counts: the first close succeeds, and the same id is then refused. The message
  // repeats the value as JSON, so the text "x" keeps its quotes. 4000000000 lies above the signed
  // 32-bit maximum of 2147483647 and must be printed unchanged, not wrapped to a negative number.
  const std::pair<Json, Answer> steps[] = {
      {Json{{"rid", rid}}, resolved(nullptr)},
      {Json{{"rid", rid}}, rejected("resource id " + id + " is invalid")},
      {Json{{"rid", 4000000000u}}, rejected("resource id 4000000000 is invalid")},
      {Json{{"rid", -1}}, rejected("resource id -1 is invalid")},
      {Json{{"rid", "x"}}, rejected("resource id \"x\" is invalid")},
      {Json::object(), rejected("close: missing argument `rid`")},
  };
  for (const auto& [args, answer] : steps) {
    EXPECT_EQ(call(desk.app, "plugin:resources|close", args, desk.main), answer) << args;
  }
  // The object is gone from the table itself, and the failed closes after the first have not
  // brought it back.
  EXPECT_EQ(table.get<int>(rid), nullptr);
}

// The shell serves every command the page may call, except those that mean nothing
// on this system, and a few window commands of its own that the page is not given.
TEST(PluginRegistry, ServesThePermittedCommandsAndItsOwn) {
  // These keys are in the permitted list but must be absent from the registry, so registering one
  // of them makes the comparison fail until it is taken out here.
  const std::set<std::string_view> unserved = {
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_windows_menu_for_nsapp",
  };
  // The reverse case: keys the registry holds although the permitted list lacks them. A key that
  // becomes permitted has to leave this list, or `expected` would contain it twice.
  const std::vector<std::string> not_permitted = {
      "plugin:window|maximize",
      "plugin:window|set_position",
      "plugin:window|set_title",
      "plugin:window|toggle_maximize",
      "plugin:window|unmaximize",
  };
  std::vector<std::string> expected = not_permitted;
  for (std::string_view key : testing::kPermittedPluginCommands) {
    if (!unserved.contains(key)) expected.emplace_back(key);
  }
  // `ElementsAreArray` compares position by position, so `keys()` has to return its keys in this
  // ascending order.
  std::ranges::sort(expected);

  PluginRegistry registry = my_plugins();
  register_image_plugin(registry);
  register_menu_plugin(registry);
  register_tray_plugin(registry);
  register_path_plugin(registry);
  // An empty scope is enough, since this test reads the keys and runs no command.
  register_fs_plugin(registry, FsScope{});
  register_dialog_plugin(registry);
  register_shell_plugin(registry);
  EXPECT_THAT(registry.keys(), ::testing::ElementsAreArray(expected));
}

TEST(PluginRegistry, HandlesOnlyWhatItHolds) {
  PluginRegistry registry;
  std::vector<std::string> ran;
  // The handler notes the command it ran for and leaves the responder alone, so `ran` shows which
  // calls reached it.
  registry.add("plugin:a|x", [&](App&, Invoke& call) { ran.push_back(call.command); });
  MemoryApp app;
  Invoke known{.command = "plugin:a|x", .responder = std::make_shared<Responder>([](bool, Json) {})};
  // Same plugin, other command: dispatch goes by the whole key, not by the plugin's part of it.
  Invoke unknown{.command = "plugin:a|y", .responder = std::make_shared<Responder>([](bool, Json) {})};
  EXPECT_TRUE(registry.has("plugin:a|x"));
  EXPECT_FALSE(registry.has("plugin:a|y"));
  EXPECT_TRUE(registry.handle(app, known));
  // `handle` returns false for a key it lacks, which lets the caller try something else; `ran`
  // below shows that no other handler was run in its place.
  EXPECT_FALSE(registry.handle(app, unknown));
  EXPECT_EQ(ran, std::vector<std::string>{"plugin:a|x"});
}

// Plugin commands touch GTK and the App's tables, which belong to the main thread: a
// call from another thread ends the program, naming where it came in.
TEST(PluginRegistryDeathTest, ACommandOffTheMainThreadEndsTheProgram) {
  // In this style GoogleTest starts the test program anew for the death statement instead of
  // carrying on in a plain fork, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, so the main thread is marked there, before the second
  // thread makes its call. `join` keeps the block from finishing before that call has ended the
  // program. The text is matched against the child's error output.
  EXPECT_DEATH(
      {
        detail::mark_main_thread();
        Desk desk;
        std::thread([&desk] { call(desk.app, "plugin:app|name", Json::object(), desk.main); }).join();
      },
      "PluginRegistry::handle called off the main thread");
}

TEST(PluginCommandName, SplitsIntoPluginAndCommand) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  // The name is cut at the first bar, so `plugin:a|b|c` gives `a` and `b|c`. Both halves must be
  // non-empty, and the prefix must be there in lower case; otherwise there is no split.
  const std::pair<std::string_view, Split> cases[] = {
      {"plugin:window|set_size", std::pair{"window", "set_size"}},
      {"plugin:deep-link|get_current", std::pair{"deep-link", "get_current"}},
      {"plugin:a|b|c", std::pair{"a", "b|c"}},
      {"greet", std::nullopt},
      {"window|show", std::nullopt},
      {"plugin:window", std::nullopt},
      {"plugin:|show", std::nullopt},
      {"plugin:window|", std::nullopt},
      {"Plugin:window|show", std::nullopt},
  };
  for (const auto& [name, split] : cases) EXPECT_EQ(split_plugin_command(name), split) << name;
}

}  // namespace
}  // namespace vorlix::shell
