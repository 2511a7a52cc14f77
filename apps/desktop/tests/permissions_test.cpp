// Which plugin commands the page may call, and what a call through the program's
// invoke handler answers.

#include "permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_app.h"
#include "vorlix/shell/testing/permitted_commands.h"

namespace vorlix::desktop {
namespace {

using json::Json;

// `name` only labels a failure, `key` is the full command as the page sends it, and `window` is
// the label of the calling window, empty when there is none.
struct JudgeCase {
  std::string_view name, key, window;
  bool allowed;
};

// Many refused rows are near misses of a granted one. plugin:window|show is granted to main, so
// its refusals for "settings", "main2" and "xmain" can only come from the label, which has to
// match as a whole.
constexpr JudgeCase kJudgeCases[] = {
    {"sql load is refused", "plugin:sql|load", "main", false},
    {"sql execute is refused", "plugin:sql|execute", "main", false},
    {"sql select is refused", "plugin:sql|select", "main", false},
    {"sql close is refused", "plugin:sql|close", "main", false},
    {"opening devtools directly is refused", "plugin:webview|open_devtools", "main", false},
    {"the title bar's maximize toggle is allowed", "plugin:window|internal_toggle_maximize", "main", true},
    {"maximize is refused", "plugin:window|maximize", "main", false},
    {"toggle_maximize is refused", "plugin:window|toggle_maximize", "main", false},
    {"set_title is refused", "plugin:window|set_title", "main", false},
    {"set_position is refused", "plugin:window|set_position", "main", false},
    {"dialog message from main", "plugin:dialog|message", "main", true},
    {"dialog open from main", "plugin:dialog|open", "main", true},
    {"dialog save from main", "plugin:dialog|save", "main", true},
    {"the shell's own version", "plugin:app|shell_version", "main", true},
    {"the shell's version under its old name is refused", "plugin:app|app_version", "main", false},
    {"resources close", "plugin:resources|close", "main", true},
    {"fs beyond exists/read_dir/stat is refused", "plugin:fs|read_text_file", "main", false},
    {"dialog from another window", "plugin:dialog|open", "settings", false},
    {"window command from another window", "plugin:window|show", "settings", false},
    {"a label only starting like main", "plugin:window|show", "main2", false},
    {"a label only ending like main", "plugin:window|show", "xmain", false},
    {"no calling window", "plugin:event|emit", "", false},
    {"case of the plugin matters", "plugin:Window|show", "main", false},
    {"a key without the prefix is not a plugin command", "window|show", "main", false},
};

TEST(Permissions, JudgesByTableAndWindow) {
  for (const auto& c : kJudgeCases) {
    // The page counts as local in every row, so the context is never the reason for a refusal.
    const auto verdict = judge(c.key, c.window, true);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.name;
    // The error is read only when there is one; a wrongly allowed row has already failed the check
    // above.
    if (!c.allowed && !verdict) {
      EXPECT_EQ(verdict.error().message, "Command " + std::string(c.key) + " not allowed by ACL") << c.name;
    }
  }
}

// Key and window stay the same and only the last argument changes, so the page's context alone
// decides between the two answers.
TEST(Permissions, LocalGrantsHoldOnlyForLocalPages) {
  for (std::string_view key : {"plugin:dialog|open", "plugin:window|show", "plugin:event|listen"}) {
    EXPECT_TRUE(judge(key, "main", true)) << key;
    EXPECT_FALSE(judge(key, "main", false)) << key;
  }
}

struct GlobCase {
  std::string_view pattern, label;
  bool matches;
};

// A star matches any run of characters, even an empty one, and a question mark exactly one: "m?in"
// needs four characters and so misses "min". In "a*b*c" against "axxbyyc" the stars take "xx" and
// "yy"; "axxbyy" fails because the closing "c" is missing.
constexpr GlobCase kGlobCases[] = {
    {"main", "main", true},     {"main", "main2", false},   {"main", "", false},        {"*", "", true},
    {"*", "anything", true},    {"main*", "main-2", true},  {"m?in", "main", true},     {"m?in", "min", false},
    {"*-view", "a-view", true}, {"*-view", "a-vie", false}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
    {"**", "main", true},
};

TEST(Permissions, WindowPatternsAreGlobs) {
  for (const auto& c : kGlobCases) {
    // The pattern goes first; with the arguments swapped, "main*" would be taken as a plain label.
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(Permissions, TableHoldsExactlyTheUsedCommandsEachForMainOnly) {
  // Grants are compared whole, so a second grant, another window or a wider context on any key
  // fails the test.
  const std::vector<Grant> main_only{Grant{.windows = {"main"}, .context = PageContext::local}};
  std::vector<std::string> keys;
  for (const auto& [key, grants] : allowed_commands()) {
    keys.push_back(key);
    EXPECT_TRUE(grants == main_only) << key;
  }
  // Every command the page uses, so a key added or lost is seen here.
  std::vector<std::string> expected(std::begin(shell::testing::kPermittedPluginCommands),
                                    std::end(shell::testing::kPermittedPluginCommands));
  // The table's keys are collected in the order it yields them and compared with a sorted list, so
  // the table must iterate in ascending key order.
  std::ranges::sort(expected);
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(denied_commands().empty());
}

TEST(Permissions, FsScopeAllowsEveryPathInOrder) {
  const auto scope = fs_scope();
  // The comparison covers the order of the patterns as well as their text.
  EXPECT_EQ(scope.allowed, (std::vector<std::string>{"**", "/**"}));
  EXPECT_TRUE(scope.denied.empty());
  std::vector<std::string> plugins;
  for (const auto& [plugin, _] : global_scopes()) plugins.push_back(plugin);
  EXPECT_EQ(plugins, std::vector<std::string>{"fs"});
  // App commands are not judged by this table, which agrees with the "greet" rows below: they are
  // left to the dispatcher even from another window.
  EXPECT_FALSE(kJudgeAppCommands);
}

// One call through handle_plugin_call, with what the page received.
struct PluginAnswer {
  // What handle_plugin_call returned; false means the call was left for someone else to answer.
  bool taken = false;
  // Stays empty when the responder was never used, which tells an unanswered call from a refused
  // one.
  std::optional<bool> ok;
  Json value;
  std::vector<std::string> ran;  // registry commands that ran
};

// Registers three commands, of which plugin:window|maximize is deliberately one the table does not
// grant. Each handler records its key and resolves with it, so the answer shows which handler ran.
// Handlers and responder refer to the local `answer`, so the call has to be answered before this
// function returns.
PluginAnswer call_through(const std::string& command, std::shared_ptr<shell::Window> window) {
  PluginAnswer answer;
  shell::PluginRegistry registry;
  for (const char* key : {"plugin:window|show", "plugin:dialog|open", "plugin:window|maximize"}) {
    // `key` is copied as a pointer to a string literal, so it stays valid after the loop variable
    // is gone.
    registry.add(key, [&answer, key](shell::App&, shell::Invoke& call) {
      answer.ran.push_back(key);
      call.responder->resolve(key);
    });
  }
  testing::FakeApp app;
  shell::Invoke call{
      .command = command,
      .payload = Json::object(),
      .window = std::move(window),
      .responder = std::make_shared<shell::Responder>([&answer](bool ok, Json value) {
        answer.ok = ok;
        answer.value = std::move(value);
      }),
  };
  answer.taken = handle_plugin_call(app, call, registry);
  return answer;
}

// `value` is the resolved result when `ok` is true and the refusal's message when it is false;
// with `ok` empty it is not checked.
struct CallCase {
  std::string_view name, command, window;  // window "" = no calling window
  bool taken;
  std::optional<bool> ok;
  std::string_view value;
};

// The rows pin the order of the steps. plugin:sql|select is neither granted nor registered and
// gets the ACL refusal, so judging comes before the lookup; plugin:menu|set_as_app_menu passes the
// judging, has no handler, and is answered "not found".
constexpr CallCase kCallCases[] = {
    {"allowed and registered runs", "plugin:window|show", "main", true, true, "plugin:window|show"},
    {"allowed dialog runs", "plugin:dialog|open", "main", true, true, "plugin:dialog|open"},
    {"registered but refused never runs", "plugin:window|maximize", "main", true, false,
     "Command plugin:window|maximize not allowed by ACL"},
    {"allowed from another window is refused", "plugin:window|show", "settings", true, false,
     "Command plugin:window|show not allowed by ACL"},
    {"without a calling window is refused", "plugin:window|show", "", true, false,
     "Command plugin:window|show not allowed by ACL"},
    {"sql is refused", "plugin:sql|select", "main", true, false, "Command plugin:sql|select not allowed by ACL"},
    {"allowed but without meaning here", "plugin:menu|set_as_app_menu", "main", true, false,
     "Command plugin:menu|set_as_app_menu not found"},
    {"an app command is left to the dispatcher", "greet", "main", false, std::nullopt, ""},
    {"an app command from another window too", "greet", "settings", false, std::nullopt, ""},
};

TEST(Permissions, PluginCallsAreJudgedThenRun) {
  for (const auto& c : kCallCases) {
    // An empty label gives no window object at all, not a window with an empty label.
    auto window = c.window.empty() ? nullptr : std::make_shared<testing::FakeWindow>(std::string(c.window));
    const auto answer = call_through(std::string(c.command), window);
    EXPECT_EQ(answer.taken, c.taken) << c.name;
    EXPECT_EQ(answer.ok, c.ok) << c.name;
    // An empty optional equals neither true nor false, so the rows for app commands skip both this
    // check and the next.
    if (c.ok == true) {
      EXPECT_EQ(answer.value, Json(std::string(c.value))) << c.name;
    }
    // A refusal carries its code beside the words.
    if (c.ok == false) {
      EXPECT_EQ(answer.value.value("message", ""), c.value) << c.name;
      // The expected code follows from the message: one ending in "not found" goes with
      // UNKNOWN_COMMAND, an ACL refusal with REFUSED.
      EXPECT_EQ(answer.value.value("code", ""), std::string_view(c.value).ends_with("not found") ? "UNKNOWN_COMMAND" : "REFUSED")
          << c.name;
    }
    const bool should_run = c.ok == true;
    // The whole list is compared, so a handler that ran twice, or another one running beside it,
    // fails too.
    EXPECT_EQ(answer.ran, should_run ? std::vector<std::string>{std::string(c.command)} : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace vorlix::desktop
