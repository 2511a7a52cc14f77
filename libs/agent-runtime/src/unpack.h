#pragma once
// Unpacking archives whose entries never leave their target directory: no absolute
// names, no ".." that climbs out, no link that points out, nothing written through a
// link. Used for the runtime bundle and for store skills.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorlix/agent_runtime/step_error.h"

namespace vorlix::agent_runtime::detail {

enum class ArchiveFormat { tar_gz, zip };

struct UnpackOptions {
  // Keep the permission bits stored in the archive (else the process's defaults).
  bool keep_modes = true;
  // Unpacked bytes at most (a small archive may expand to anything).
  std::uint64_t max_bytes = std::uint64_t{16} << 30;
};

// Whether `name` (an entry's path, "/" separated) stays below its directory once "."
// and ".." are applied: "a/../b" does, "../a", "/a" and "a/../../b" do not.
bool stays_inside(std::string_view name);

// The first entry that would leave the directory is refused (StepErrc::refused, its
// name as the text); an archive that cannot be read is StepErrc::archive.
StepStatus unpack_file(const std::filesystem::path& archive, ArchiveFormat format, const std::filesystem::path& target,
                       const UnpackOptions& options);
StepStatus unpack_memory(std::string_view bytes, ArchiveFormat format, const std::filesystem::path& target,
                         const UnpackOptions& options);

}  // namespace vorlix::agent_runtime::detail
