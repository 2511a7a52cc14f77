// The binary cache on disk: where a version lives, when it counts as complete, the lock
// that keeps two downloads of one version apart, and moving an unpacked archive in.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "download_internal.h"
#include "text.h"
#include "vorlix/browser_launcher/download.h"

namespace vorlix::browser_launcher {
namespace {

std::string error_text(const std::error_code& error) { return os_error_text(error.value()); }

}  // namespace

fs::path executable_relative_path(BrowserKind kind, Platform platform) {
  // Where each kind's archive keeps its executable, per platform: macOS archives hold an
  // application bundle, Linux and Windows archives a plain folder.
  const bool mac = platform == Platform::mac_arm || platform == Platform::mac_intel;
  const bool win = platform == Platform::win;
  switch (kind) {
    case BrowserKind::vorlix_browser:
      if (mac) return fs::path("Vorlix Browser.app") / "Contents" / "MacOS" / "Vorlix Browser";
      return fs::path("vorlix-browser") / (win ? "vorlix-browser.exe" : "vorlix-browser");
    case BrowserKind::morvane:
      if (mac) return fs::path(platform_id(platform)) / "Chromium.app" / "Contents" / "MacOS" / "Chromium";
      return fs::path(platform_id(platform)) / "chromium" / (win ? "chrome.exe" : "chrome");
    case BrowserKind::lightpanda:
      return win ? "lightpanda.exe" : "lightpanda";
  }
  return "lightpanda";
}

fs::path version_directory(const fs::path& cache_root, BrowserKind kind, std::string_view version) {
  return cache_root / "browser-binaries" / kind.id() / fs::path(std::string(version));
}

Status check_version_text(std::string_view version) {
  const bool plain = !version.empty() && version != "." && version != ".." &&
                     version.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) return {};
  return fail("manifest 返回的 version 不能用作缓存目录名（不能为空、\".\"、\"..\"，也不能含路径分隔符）：" +
              text::debug_quoted(version));
}

Status validate_binary_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return fail("浏览器二进制不存在或无法读取：" + path.string() + ": " + os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("浏览器二进制不是文件：" + path.string());
  if (st.st_size <= 0) return fail("浏览器二进制文件为空：" + path.string());
  if ((st.st_mode & 0111) == 0) return fail("浏览器二进制不可执行：" + path.string());
  return {};
}

bool cache_has_incomplete_download_marker(const fs::path& version_dir) {
  std::error_code error;
  struct stat st{};
  if (::stat((version_dir / download_detail::kPartFileName).c_str(), &st) == 0) return true;

  // Depth first, last pushed taken first. Links to directories are followed, so each
  // directory is entered once by its device and inode: a link cycle cannot loop.
  std::vector<fs::path> stack{version_dir};
  std::set<std::pair<dev_t, ino_t>> visited;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (::stat(dir.c_str(), &st) != 0 || !visited.emplace(st.st_dev, st.st_ino).second) continue;
    fs::directory_iterator it(dir, error);
    if (error) continue;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().filename().native() == download_detail::kPartFileName) return true;
      if (it->is_directory(error)) stack.push_back(it->path());
    }
  }
  return false;
}

namespace download_detail {

Result<VersionLock> VersionLock::acquire(const fs::path& version_dir) {
  const int fd = ::open(version_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("锁定缓存目录失败: " + os_error_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    return fail("锁定缓存目录失败: " + os_error_text(saved));
  }
  return VersionLock(fd);
}

VersionLock::~VersionLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

namespace {

// Moves one entry in; a directory onto a directory merges, anything else replaces what
// was there. Links in the destination are replaced, never followed.
Status move_entry(const fs::path& from, const fs::path& to) {
  std::error_code error;
  const auto from_status = fs::symlink_status(from, error);
  if (error) return fail("安装解压内容失败: " + from.string() + ": " + error_text(error));
  const auto to_status = fs::symlink_status(to, error);
  const bool to_exists = !error && fs::exists(to_status);

  if (to_exists && fs::is_directory(from_status) && fs::is_directory(to_status)) {
    fs::directory_iterator it(from, error);
    if (error) return fail("安装解压内容失败: " + from.string() + ": " + error_text(error));
    std::vector<fs::path> children;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return fail("安装解压内容失败: " + from.string() + ": " + error_text(error));
      children.push_back(it->path());
    }
    for (const auto& child : children) {
      if (auto moved = move_entry(child, to / child.filename()); !moved) return moved;
    }
    fs::remove(from, error);
    return {};
  }
  if (to_exists) {
    if (fs::is_directory(to_status)) {
      fs::remove_all(to, error);
    } else {
      fs::remove(to, error);
    }
    if (error) return fail("安装解压内容失败: " + to.string() + ": " + error_text(error));
  }
  fs::rename(from, to, error);
  if (error) return fail("安装解压内容失败: " + to.string() + ": " + error_text(error));
  return {};
}

}  // namespace

Status commit_staging(const fs::path& staging, const fs::path& destination) {
  std::error_code error;
  fs::directory_iterator it(staging, error);
  if (error) return fail("安装解压内容失败: " + staging.string() + ": " + error_text(error));
  std::vector<fs::path> children;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("安装解压内容失败: " + staging.string() + ": " + error_text(error));
    children.push_back(it->path());
  }
  for (const auto& child : children) {
    if (auto moved = move_entry(child, destination / child.filename()); !moved) return moved;
  }
  fs::remove_all(staging, error);
  return {};
}

}  // namespace download_detail
}  // namespace vorlix::browser_launcher
