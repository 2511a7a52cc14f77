// The app, event, deep-link and resources plugins against an app held in memory, and
// the registry that holds every plugin's commands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/resource_table.h"
#include "plugins_desk.h"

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

TEST(AppPlugin, AnswersFromTheContext) {
  Desk desk;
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
    std::vector<std::pair<std::string, Json>> to_all, to_main, to_side;
  };
  const Json one{{"n", 1}};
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
  ASSERT_TRUE(first.value.is_number_unsigned());
  ASSERT_TRUE(second.value.is_number_unsigned());
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(call(desk.app, "plugin:event|listen", Json{{"event", "bad name"}}, desk.main).ok, false);
}

TEST(DeepLinkPlugin, AnswersTheStartLinksOrNull) {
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
  auto& table = plugins::ResourceTable::instance();
  const auto rid = table.add(std::make_shared<int>(5));
  Desk desk;
  const std::string id = std::to_string(rid);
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
  EXPECT_EQ(table.get<int>(rid), nullptr);
}

TEST(PluginRegistry, HoldsEveryCommandOfThesePlugins) {
  const std::vector<std::string> expected = {
      "plugin:app|bundle_type",
      "plugin:app|identifier",
      "plugin:app|name",
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:app|shell_version",
      "plugin:app|version",
      "plugin:deep-link|get_current",
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:resources|close",
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      "plugin:window|available_monitors",
      "plugin:window|center",
      "plugin:window|close",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|hide",
      "plugin:window|inner_position",
      "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",
      "plugin:window|is_closable",
      "plugin:window|is_decorated",
      "plugin:window|is_enabled",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",
      "plugin:window|is_maximized",
      "plugin:window|is_minimizable",
      "plugin:window|is_minimized",
      "plugin:window|is_resizable",
      "plugin:window|is_visible",
      "plugin:window|maximize",
      "plugin:window|minimize",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|primary_monitor",
      "plugin:window|scale_factor",
      "plugin:window|set_always_on_top",
      "plugin:window|set_decorations",
      "plugin:window|set_focus",
      "plugin:window|set_position",
      "plugin:window|set_size",
      "plugin:window|set_title",
      "plugin:window|show",
      "plugin:window|start_dragging",
      "plugin:window|theme",
      "plugin:window|title",
      "plugin:window|toggle_maximize",
      "plugin:window|unmaximize",
      "plugin:window|unminimize",
  };
  EXPECT_EQ(my_plugins().keys(), expected);
}

TEST(PluginRegistry, HandlesOnlyWhatItHolds) {
  PluginRegistry registry;
  std::vector<std::string> ran;
  registry.add("plugin:a|x", [&](App&, Invoke& call) { ran.push_back(call.command); });
  MemoryApp app;
  Invoke known{.command = "plugin:a|x", .responder = std::make_shared<Responder>([](bool, Json) {})};
  Invoke unknown{.command = "plugin:a|y", .responder = std::make_shared<Responder>([](bool, Json) {})};
  EXPECT_TRUE(registry.has("plugin:a|x"));
  EXPECT_FALSE(registry.has("plugin:a|y"));
  EXPECT_TRUE(registry.handle(app, known));
  EXPECT_FALSE(registry.handle(app, unknown));
  EXPECT_EQ(ran, std::vector<std::string>{"plugin:a|x"});
}

TEST(PluginCommandName, SplitsIntoPluginAndCommand) {
  using Split = std::optional<std::pair<std::string, std::string>>;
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
