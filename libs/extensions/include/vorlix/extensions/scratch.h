#pragma once
// A private working directory (mode 0700) for the encrypted blobs of one archive or
// restore. It is removed with everything in it when its last owner lets go; one left
// behind by a process that died is removed when the next one is made beside it.

#include <filesystem>
#include <memory>

#include "vorlix/error/error.h"

namespace vorlix::extensions {

class ScratchDir {
 public:
  // A new directory below `parent` (created 0700 when missing).
  static Result<std::shared_ptr<ScratchDir>> create(const std::filesystem::path& parent);

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Where the transfers keep their scratch directories: <app data>/tmp.
std::filesystem::path scratch_parent(const std::filesystem::path& app_data_dir);

}  // namespace vorlix::extensions
