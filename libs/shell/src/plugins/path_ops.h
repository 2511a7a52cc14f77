#pragma once
// Path arithmetic of the path plugin. Paths are POSIX texts handled lexically: nothing
// here looks at the disk, except that resolve_directory reads user-dirs.dirs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"

namespace vorlix::shell {
class App;
}

namespace vorlix::shell::plugins::path_ops {

// "." and ".." segments resolved and separator runs collapsed; ".." above the root of
// an absolute path is dropped, above the start of a relative one kept. A trailing
// separator stays when the input had one ("a/b/" → "a/b/"); "" reads as ".".
std::string normalize(std::string_view path);

// The non-empty parts joined with "/" and normalised; no parts give ".".
std::string join(const std::vector<std::string>& parts);

// join(parts) made absolute against `cwd` and normalised, without a trailing separator.
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd);

// The last name, trailing separators ignored, with `ext` cut off when the name ends
// with it (and is longer than it). Fails for "/" and "".
Result<std::string> basename(std::string_view path, std::string_view ext = {});

// Everything before the last name: "a" → ".", "/a" → "/", "/" → "/".
std::string dirname(std::string_view path);

// The last name's extension without the dot; fails with "path has no extension" for a
// name without one (including hidden names like ".bashrc" and "name.").
Result<std::string> extname(std::string_view path);

bool is_absolute(std::string_view path);

// The page's directory numbers.
enum class BaseDirectory {
  audio = 1,
  cache,
  config,
  data,
  local_data,
  document,
  download,
  picture,
  public_share,
  video,
  resource,
  temp,
  app_config,
  app_data,
  app_local_data,
  app_cache,
  app_log,
  desktop,
  executable,
  font,
  home,
  runtime,
  template_dir,
};

// The directory for the page's number, the XDG way: $XDG_*_HOME when absolute, else
// the usual place under $HOME; user directories (music, documents, ...) from
// $XDG_*_DIR or user-dirs.dirs, the desktop falling back to ~/Desktop. App*
// directories add the app's identifier (logs: <data>/<identifier>/logs). Fails with
// "unknown path" when the directory cannot be told.
Result<std::filesystem::path> resolve_directory(int directory, const App& app);

}  // namespace vorlix::shell::plugins::path_ops
