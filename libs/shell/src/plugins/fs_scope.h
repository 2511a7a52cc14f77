#pragma once
// Which paths the fs plugin may touch. A path is judged by where it really leads: made
// absolute, then canonical as far as it exists (symlinks resolved, even a dangling
// last one), and that form must match no denied pattern and one allowed pattern.

#include <filesystem>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugins::fs_scope {

// Glob rules over "/"-separated paths: "*" and "?" stay within one name, "[a-z]" and
// "[!a-z]" are character classes, "\" quotes the next character, and a "**" name
// spans any number of names (none included). A name that begins with "." is matched
// only by a literal "." in the pattern: no wildcard, and no "**", ever covers it.
bool glob_match(std::string_view pattern, std::string_view path);

// The absolute, symlink-free form a path is judged and used by.
std::filesystem::path judged_form(std::string_view path);

// The judged form when the scope lets `path` through; else "forbidden path: " + path.
Result<std::filesystem::path> check(const FsScope& scope, std::string_view path);

}  // namespace vorlix::shell::plugins::fs_scope
