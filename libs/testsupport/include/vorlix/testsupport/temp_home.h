#pragma once
// A fresh temporary directory set as HOME (and XDG_DATA_HOME beneath it) for the
// life of the object; the old values come back and the directory is removed after.

#include <filesystem>
#include <optional>
#include <string>

namespace vorlix::testsupport {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_, old_xdg_, old_runtime_;
};

// A fresh empty temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlix::testsupport
