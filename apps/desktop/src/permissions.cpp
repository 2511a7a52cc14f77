/*
 * Decides which plugin commands the page may call and answers those it refuses. The allowed names
 * are expanded once into a table keyed by full command name; judge looks a key up there and needs
 * one grant that fits both the page and the window. handle_plugin_call is the way in: it takes
 * calls with the plugin prefix, has them judged, and hands the allowed ones to the registry.
 */
#include "permissions.h"

#include <algorithm>
#include <vector>

#include "context.h"
#include "dispatcher.h"

namespace vorlix::desktop {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// One plugin beside its bare command names. The views point at string literals, so they stay valid
// as long as the program runs.
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// What the page uses, by plugin. Everything else (sql, webview|open_devtools, the
// window's maximize family ...) stays out of reach.
const PluginCommands kAllowed[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"exists", "read_dir", "stat"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "center",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "set_always_on_top",
      "set_decorations",
      "set_focus",
      "set_size",
      "show",
      "start_dragging",
      "theme",
      "title",
      "unminimize"}},
};

// Context and window must both fit. A remote grant does not cover local pages as well, and a grant
// without window patterns holds for no window.
bool grant_holds(const Grant& grant, std::string_view label, bool local_page) {
  const bool context_fits = grant.context == PageContext::local ? local_page : !local_page;
  return context_fits &&
         std::ranges::any_of(grant.windows, [&](const std::string& pattern) { return label_matches(pattern, label); });
}

}  // namespace

// Built on the first call and not changed afterwards, so later callers can read it without a lock.
const CommandTable& allowed_commands() {
  static const CommandTable table = [] {
    CommandTable out;
    for (const auto& [plugin, commands] : kAllowed) {
      for (auto command : commands) {
        const std::string key = std::string(kPluginPrefix) + std::string(plugin) + "|" + std::string(command);
        // Each key, such as "plugin:window|show", gets the same single grant: the main window, on
        // a local page. This assigns rather than appends, so a name listed twice still has one
        // grant.
        out[key] = {Grant{.windows = {kMainWindow}, .context = PageContext::local}};
      }
    }
    return out;
  }();
  return table;
}

// Empty, so the first test in judge refuses nothing; a key added here would be refused whatever
// its grants say.
const std::set<std::string, std::less<>>& denied_commands() {
  static const std::set<std::string, std::less<>> none;
  return none;
}

const std::map<std::string, shell::FsScope, std::less<>>& global_scopes() {
  static const std::map<std::string, shell::FsScope, std::less<>> scopes{
      {"fs", shell::FsScope{.allowed = {"**", "/**"}, .denied = {}}},
  };
  return scopes;
}

// at() throws when the key is missing, so the "fs" entry must stay in global_scopes.
shell::FsScope fs_scope() { return global_scopes().at("fs"); }

std::string not_allowed(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match: on a mismatch, let the last '*' take one more character.
  std::size_t p = 0, l = 0;
  // npos means that no '*' has been met yet, in which case a mismatch ends the match at once.
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // Returns to just after the last '*' and lets it take one character more. For "a*bc" against
      // "abbc", the 'c' fails on the second 'b'; resume goes from 1 to 2, and "bc" then matches
      // from there.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up and trailing stars match an empty run, so "main*" fits "main"; any other
  // pattern character left over is a mismatch.
  return p == pattern.size();
}

// A denied key, an unknown key and a key without a fitting grant all fail with the same message.
// Denial is tested first so that it wins over any grant.
Status judge(std::string_view key, std::string_view window_label, bool local_page) {
  if (denied_commands().contains(key)) return fail(not_allowed(key));
  const auto& allowed = allowed_commands();
  auto it = allowed.find(key);
  if (it == allowed.end()) return fail(not_allowed(key));
  const bool held =
      std::ranges::any_of(it->second, [&](const Grant& grant) { return grant_holds(grant, window_label, local_page); });
  if (!held) return fail(not_allowed(key));
  return {};
}

bool handle_plugin_call(shell::App& app, shell::Invoke& call, const shell::PluginRegistry& registry) {
  // The call is left unanswered here, since false tells the caller to pass it on to the app's
  // dispatcher.
  if (!call.command.starts_with(kPluginPrefix)) return false;
  // A call without a window is judged under an empty label, which fits only an empty pattern or
  // one made of stars alone.
  const std::string label = call.window ? call.window->label() : std::string();
  // The shell's bridge refuses every page not of the app's origin before a call
  // gets here, so every caller is a local page.
  if (auto allowed = judge(call.command, label, /*local_page=*/true); !allowed) {
    reject_call(call, {FailureCode::refused, allowed.error().message});
    return true;
  }
  // Reached only after judge has allowed the call, so a refused command never gets to a plugin.
  // When the registry does not take the command, it is rejected here, so the page still gets an
  // answer.
  if (!registry.handle(app, call)) reject_call(call, {FailureCode::unknown_command, shell::command_not_found(call.command)});
  return true;
}

}  // namespace vorlix::desktop
