#pragma once
// The system's own words for a failure, and directory creation that reports them.

#include <filesystem>
#include <string>

#include "vorlix/agent_runtime/step_error.h"

namespace vorlix::agent_runtime::detail {

// strerror's text for `err` ("No such file or directory").
std::string sys_text(int err);

// Creates the directory and its missing parents (0777 before the mask); 0 or errno.
int make_dirs(const std::filesystem::path& dir);

// An I/O step's failure: the system's words for `err`, in `context`.
inline StepError io_error(int err, std::string context) {
  return step_error(StepErrc::io, sys_text(err)).context(std::move(context));
}

}  // namespace vorlix::agent_runtime::detail
