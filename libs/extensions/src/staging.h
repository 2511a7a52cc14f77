#pragma once
// What the restores share: safe entry names, the walk over the archived paths, and the
// swap of a staging directory's paths into the profile with a way back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::extensions::detail {

namespace fs = std::filesystem;

// A relative name that stays below its root ("a/./b" → a/b); nothing for an absolute
// name, one with a ".." component, or an empty one.
std::optional<fs::path> enclosed_name(std::string_view name);

// The name lies within one of the 11 archived paths.
bool within_archived_paths(const fs::path& rel);

// Every regular file below the archived paths, in archive order, skipping lock files
// and journals; symbolic links are not followed and not archived.
Status walk_archived_files(const fs::path& profile_dir,
                           const std::function<Status(const fs::path& file, const std::string& rel)>& visit);

// Replaces the archived paths of `profile_dir` by those in `staging` (with
// `only_present`, only the ones the staging directory holds); the old data moves
// aside first and comes back if a step fails. Removes `staging` in every case.
Status swap_in(const fs::path& profile_dir, const fs::path& staging, bool only_present);

std::string ec_text(const std::error_code& ec);

}  // namespace vorlix::extensions::detail
