#pragma once
// Opening a file of the AI workspace's files panel with its default application: only a
// regular file inside the folder the panel shows, reached without hidden names.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dispatcher.h"

namespace vorlix::desktop {

// Starts the desktop's default application on an absolute path.
using FileOpener = std::function<std::expected<void, std::string>(const std::string& path)>;

// The file `path` names when it may be opened from the panel rooted at `root`: both
// absolute; `path` below `root` by plain names that do not start with "."; after links
// are followed, a regular file that is still inside the root's real directory.
std::expected<std::filesystem::path, std::string> file_under_root(std::string_view root, std::string_view path);

// "open_local_file" {root, path}. Blocking: it looks at the file system.
BlockingBody open_local_file(FileOpener opener);

}  // namespace vorlix::desktop
