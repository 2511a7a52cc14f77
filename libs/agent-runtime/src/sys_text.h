#pragma once
// The system's own words for a failure, and directory creation that reports them.

#include <filesystem>
#include <string>

namespace vorlix::agent_runtime::detail {

// strerror's text for `err` ("No such file or directory").
std::string sys_text(int err);

// Creates the directory and its missing parents (0777 before the mask); 0 or errno.
int make_dirs(const std::filesystem::path& dir);

}  // namespace vorlix::agent_runtime::detail
