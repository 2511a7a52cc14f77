// The shell plugin: opening web, mail and phone addresses with the desktop's opener.

#include "shell_open.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <regex>
#include <vector>

#include "command_args.h"
#include "vorlix/process/command.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugins::shell_open {
namespace {

struct Opener {
  std::string_view name;
  std::string_view program;
  std::string_view first_arg;  // put before the target when not empty
};

// The programs `with` may name; anything else could run an arbitrary program.
constexpr std::array kOpeners = {
    Opener{"xdg-open", "xdg-open", ""},
    Opener{"gio", "gio", "open"},
    Opener{"firefox", "firefox", ""},
    Opener{"chromium", "chromium", ""},
    Opener{"google-chrome", "google-chrome", ""},
};

}  // namespace

bool allowed(std::string_view target) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
  // A whole match: "." stops at a line break, so a target cannot carry a second line.
  return std::regex_match(target.begin(), target.end(), pattern);
}

Status open(const std::string& target, const std::optional<std::string>& with) {
  const Opener* opener = &kOpeners[0];
  if (with) {
    auto it = std::ranges::find(kOpeners, std::string_view(*with), &Opener::name);
    if (it == kOpeners.end()) return fail("failed to open: unknown program `" + *with + "`");
    opener = &*it;
  }
  std::vector<std::string> args;
  if (!opener->first_arg.empty()) args.emplace_back(opener->first_arg);
  args.push_back(target);
  auto child = process::command(std::string(opener->program))
                   .args(args)
                   .stdout_(process::Stdio::null)
                   .stderr_(process::Stdio::null)
                   .new_process_group()
                   .spawn();
  if (!child) return fail("failed to open: " + std::string(opener->program) + ": " + child.error().message);
  // The opener usually hands over to a browser and ends at once; its exit status
  // says nothing the page could act on, so it is only collected: GLib's child watch
  // reaps it on the main loop, and no thread of the app waits for it.
  g_child_watch_add(child->pid(), [](GPid, gint, gpointer) {}, nullptr);
  return {};
}

}  // namespace vorlix::shell::plugins::shell_open

namespace vorlix::shell {

void register_shell_plugin(PluginRegistry& registry) {
  registry.add("plugin:shell|open", plugins::command("open", [](const plugins::CommandArgs& args) -> Status {
                 auto path = args.text("path");
                 if (!path) return std::unexpected(path.error());
                 auto with = args.optional_text("with");
                 if (!with) return std::unexpected(with.error());
                 if (!plugins::shell_open::allowed(*path)) return fail(plugins::shell_open::kNotAllowed);
                 return plugins::shell_open::open(*path, *with);
               }));
}

Status open_with_default_app(const std::string& path) { return plugins::shell_open::open(path, std::nullopt); }

}  // namespace vorlix::shell
