// The path plugin: path arithmetic for the page and the well-known directories.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "command_args.h"
#include "path_ops.h"
#include "vorlix/paths/paths.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugins::path_ops {
namespace {

namespace fs = std::filesystem;

// Works out paths as plain text and turns the page's directory numbers into places on disk, then
// offers both as commands. Most of the arithmetic rests on normalize: join feeds it the joined
// parts, and resolve runs it again once the working directory is in front. Directory lookups
// return an empty optional when a place cannot be told, and resolve_directory turns that into one
// "unknown path" error. The commands at the end read their arguments first and hand the first
// error back before any path work. The string views passed between the helpers point into the
// caller's text, so that text must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The size check keeps one character, so "///" becomes "/" and the root never shrinks to an empty
// text.
std::string_view trim_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// An empty variable counts as unset, so callers have a single case to fall back from.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  auto value = env(name);
  if (!value || !is_absolute(*value)) return std::nullopt;
  return fs::path(*value);
}

// `under_home` is used only with the home directory; a usable variable is taken as it stands. A
// relative value is ignored, so XDG_CACHE_HOME=cache still gives .cache under home.
std::optional<fs::path> base_home(const char* variable, const char* under_home) {
  if (auto set = absolute_env(variable)) return set;
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / under_home;
}

// One entry of <config>/user-dirs.dirs: XDG_MUSIC_DIR="$HOME/Music".
std::optional<fs::path> user_dirs_entry(const std::string& key) {
  auto config = base_home("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  // A missing file needs no check of its own: the first getline fails and the result is empty.
  std::ifstream file(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(file, line)) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The "=" must follow the key at once, which keeps a longer name with the same beginning from
    // matching. The substr cannot throw, as starts_with has shown the text to be at least as long
    // as the key; at its very end it yields "".
    if (!text.starts_with(key) || text.substr(key.size(), 1) != "=") continue;
    text.remove_prefix(key.size() + 1);
    // The first line with the key decides: a value without quotes ends the search, and later lines
    // are not tried.
    if (text.size() < 2 || text.front() != '"') return std::nullopt;
    text.remove_prefix(1);
    std::string value;
    for (std::size_t i = 0; i < text.size() && text[i] != '"'; ++i) {
      // A backslash is dropped and the character after it taken literally, so an escaped quote
      // does not end the value.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value += text[i];
    }
    if (value.starts_with("$HOME")) {
      auto home = paths::home_dir();
      if (!home) return std::nullopt;
      // substr(5) cuts off "$HOME". For "$HOME/Music" and a home of /home/u the text is
      // "/home/u//Music", and normalize collapses the double separator.
      return fs::path(normalize(home->string() + "/" + value.substr(5)));
    }
    if (!is_absolute(value)) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

std::optional<fs::path> user_dir(const std::string& key) {
  // The environment wins over the file, which is read afresh on each call that gets past this
  // line.
  if (auto set = absolute_env(key.c_str())) return set;
  return user_dirs_entry(key);
}

std::optional<fs::path> app_dir(std::optional<fs::path> base, const App& app) {
  const std::string& identifier = app.context().identifier;
  // An empty identifier must fail here: appending it would name the base directory shared with
  // other apps instead of one of the app's own.
  if (!base || identifier.empty()) return std::nullopt;
  return *base / identifier;
}

std::optional<fs::path> directory_path(BaseDirectory directory, const App& app) {
  using D = BaseDirectory;
  // With no default case, a value outside the enum reaches the empty result after the switch.
  switch (directory) {
    case D::audio: return user_dir("XDG_MUSIC_DIR");
    case D::cache: return base_home("XDG_CACHE_HOME", ".cache");
    case D::config: return base_home("XDG_CONFIG_HOME", ".config");
    case D::data:
    case D::local_data: return base_home("XDG_DATA_HOME", ".local/share");
    case D::document: return user_dir("XDG_DOCUMENTS_DIR");
    case D::download: return user_dir("XDG_DOWNLOAD_DIR");
    case D::picture: return user_dir("XDG_PICTURES_DIR");
    case D::public_share: return user_dir("XDG_PUBLICSHARE_DIR");
    case D::video: return user_dir("XDG_VIDEOS_DIR");
    case D::resource: return app.resource_dir();
    case D::temp: {
      // The error_code overload reports a missing or unusable temporary directory without
      // throwing.
      std::error_code error;
      auto dir = fs::temp_directory_path(error);
      if (error) return std::nullopt;
      return dir;
    }
    case D::app_config: return app_dir(base_home("XDG_CONFIG_HOME", ".config"), app);
    case D::app_data:
    case D::app_local_data: return app_dir(base_home("XDG_DATA_HOME", ".local/share"), app);
    case D::app_cache: return app_dir(base_home("XDG_CACHE_HOME", ".cache"), app);
    case D::app_log: {
      auto dir = app_dir(base_home("XDG_DATA_HOME", ".local/share"), app);
      if (!dir) return std::nullopt;
      return *dir / "logs";
    }
    case D::desktop: {
      if (auto dir = user_dir("XDG_DESKTOP_DIR")) return dir;
      auto home = paths::home_dir();
      if (!home) return std::nullopt;
      return *home / "Desktop";
    }
    case D::executable: return base_home("XDG_BIN_HOME", ".local/bin");
    case D::font: {
      auto data = base_home("XDG_DATA_HOME", ".local/share");
      if (!data) return std::nullopt;
      return *data / "fonts";
    }
    case D::home: return paths::home_dir();
    // This one has no fallback under home: without an absolute variable the lookup fails.
    case D::runtime: return absolute_env("XDG_RUNTIME_DIR");
    case D::template_dir: return user_dir("XDG_TEMPLATES_DIR");
  }
  return std::nullopt;
}

}  // namespace

// Keeps a stack of segments on which ".." removes the one before it. "/a/../../b/" pushes a, pops
// it, drops the second ".." at the root, pushes b and gives "/b/".
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (auto segment : segments(path)) {
    if (segment == ".") continue;
    if (segment == "..") {
      // A kept ".." cannot be cancelled by another one, so "../../a" stays as it is.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A relative path whose segments all cancel out, such as "a/..", would otherwise come out empty.
  if (out.empty()) out = ".";
  // Checking the last character keeps "/" from becoming "//".
  if (trailing && out.back() != '/') out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    // Skipping empty parts matters at the front: {"", "a"} would otherwise turn into the absolute
    // "/a". An absolute later part does not start over, so {"a", "/b"} gives "a/b".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, const std::string& cwd) {
  std::string joined = join(parts);
  // `cwd` is used only when the joined parts are relative. With "/w", {"a", "../b"} joins to "b"
  // and gives "/w/b", while no parts join to "." and give "/w".
  if (!is_absolute(joined)) joined = cwd + "/" + joined;
  return std::string(trim_trailing_separators(normalize(joined)));
}

Result<std::string> basename(std::string_view path, std::string_view ext) {
  const std::string_view trimmed = trim_trailing_separators(path);
  const auto slash = trimmed.rfind('/');
  // For "/" the slash is the whole text, so the name is empty and fails below, as it does for "".
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty()) return fail("path has no file name");
  // The suffix is compared as plain text, dot included: "b.txt" with ".txt" gives "b", but a file
  // named ".txt" keeps its name.
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  const std::string_view trimmed = trim_trailing_separators(path);
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Trimming again handles separator runs: "a//b" is cut to "a/" and then to "a". An empty rest
  // means the slash was the leading one, so the parent is the root.
  const std::string_view dir = trim_trailing_separators(trimmed.substr(0, slash));
  if (dir.empty()) return "/";
  return std::string(dir);
}

Result<std::string> extname(std::string_view path) {
  auto name = basename(path);
  if (!name) return fail("path has no extension");
  const auto dot = name->rfind('.');
  // Only the last dot counts, so "a.tar.gz" gives "gz". A dot at position 0 marks a hidden name
  // and one at the end leaves nothing to return.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return fail("path has no extension");
  return name->substr(dot + 1);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::filesystem::path> resolve_directory(int directory, const App& app) {
  // The enum runs without gaps from audio (1) to template_dir (23), so checking both ends is
  // enough before the cast. A number added at either end needs this check moved with it.
  if (directory < static_cast<int>(BaseDirectory::audio) || directory > static_cast<int>(BaseDirectory::template_dir)) {
    return fail("unknown path");
  }
  auto dir = directory_path(static_cast<BaseDirectory>(directory), app);
  if (!dir) return fail("unknown path");
  return *dir;
}

}  // namespace vorlix::shell::plugins::path_ops

namespace vorlix::shell {

using json::Json;
using plugins::CommandArgs;
namespace ops = plugins::path_ops;

namespace {

std::string current_dir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  // Falling back to the root keeps the base absolute, which resolve relies on for an absolute
  // result.
  return error ? std::string("/") : dir.string();
}

Result<Json> basename_command(const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto ext = args.optional_text("ext");
  if (!ext) return std::unexpected(ext.error());
  // A missing `ext` becomes "", which basename reads as nothing to cut. The temporary text lives
  // until the call returns, and the result is a copy.
  auto name = ops::basename(*path, ext->value_or(""));
  if (!name) return std::unexpected(name.error());
  return *name;
}

Result<Json> extname_command(const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto ext = ops::extname(*path);
  if (!ext) return std::unexpected(ext.error());
  return *ext;
}

Result<Json> resolve_directory_command(App& app, const CommandArgs& args) {
  auto directory = args.integer("directory");
  if (!directory) return std::unexpected(directory.error());
  auto sub = args.optional_text("path");
  if (!sub) return std::unexpected(sub.error());
  // Clamping comes before the narrowing to int so that a huge number stays out of range:
  // 4294967297 would otherwise wrap to 1 and be answered as the audio directory.
  auto dir = ops::resolve_directory(static_cast<int>(std::clamp<std::int64_t>(*directory, -1, 1000)), app);
  if (!dir) return std::unexpected(dir.error());
  if (!*sub || (*sub)->empty()) return dir->string();
  // A `path` starting with "/" still lands below the directory, because join does not start over
  // at absolute parts.
  return ops::join({dir->string(), **sub});
}

// Commands that read one `path` text and answer a text or a flag.
template <class F>
PluginCommand on_path(std::string name, F body) {
  // `body` is captured by copy because the command runs long after this function has returned.
  return plugins::command(std::move(name), [body](const CommandArgs& args) -> Result<Json> {
    auto path = args.text("path");
    if (!path) return std::unexpected(path.error());
    return body(*path);
  });
}

// Commands that read a `paths` list.
template <class F>
PluginCommand on_paths(std::string name, F body) {
  return plugins::command(std::move(name), [body](const CommandArgs& args) -> Result<Json> {
    auto paths = args.texts("paths");
    if (!paths) return std::unexpected(paths.error());
    return body(*paths);
  });
}

}  // namespace

void register_path_plugin(PluginRegistry& registry) {
  registry.add("plugin:path|basename", plugins::command("basename", basename_command));
  registry.add("plugin:path|extname", plugins::command("extname", extname_command));
  registry.add("plugin:path|dirname", on_path("dirname", [](const std::string& p) { return Json(ops::dirname(p)); }));
  registry.add("plugin:path|is_absolute",
               on_path("is_absolute", [](const std::string& p) { return Json(ops::is_absolute(p)); }));
  registry.add("plugin:path|normalize",
               on_path("normalize", [](const std::string& p) { return Json(ops::normalize(p)); }));
  registry.add("plugin:path|join",
               on_paths("join", [](const std::vector<std::string>& p) { return Json(ops::join(p)); }));
  // The working directory is read on each call, so a change made while the app runs takes effect.
  registry.add("plugin:path|resolve", on_paths("resolve", [](const std::vector<std::string>& p) {
                 return Json(ops::resolve(p, current_dir()));
               }));
  registry.add("plugin:path|resolve_directory", plugins::command("resolve_directory", resolve_directory_command));
}

}  // namespace vorlix::shell
