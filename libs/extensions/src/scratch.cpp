/*
 * Makes private working directories for archive transfers and clears away those left by dead
 * processes. create() makes the parent if needed, sweeps it, then makes a uniquely named child,
 * which the returned object's destructor deletes with all its contents. The process id in the
 * child's name links the two halves, as the sweep reads it back to tell a live owner from a dead
 * one.
 */
#include "vorlix/extensions/scratch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorlix::extensions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "ext-archive-";

// "ext-archive-<pid>-XXXXXX" of a process that no longer exists.
bool abandoned(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // "ext-archive-412-aB3xYz" yields pid 412. Zero and negative ids are refused because kill()
  // takes them as process groups.
  if (ec != std::errc() || end == name.data() || *end != '-' || pid <= 0) return false;
  // Signal 0 only probes. EPERM means the process exists under another user, so only ESRCH counts
  // as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

fs::path scratch_parent(const fs::path& app_data_dir) { return app_data_dir / "tmp"; }

Result<std::shared_ptr<ScratchDir>> ScratchDir::create(const fs::path& parent) {
  std::error_code ec;
  if (!fs::exists(parent, ec)) {
    fs::create_directories(parent.parent_path(), ec);
    // EEXIST is accepted since another process may create the directory after the check above.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("创建临时目录失败: {}", os_error_text(errno)));
    }
  }
  // A crash (or kill) mid-transfer leaves its encrypted blobs behind: clear them here.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (abandoned(it->path().filename().string())) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  std::string tmpl = (parent / fmt::format("{}{}-XXXXXX", kPrefix, ::getpid())).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(fmt::format("创建临时目录失败: {}", os_error_text(errno)));
  return std::shared_ptr<ScratchDir>(new ScratchDir(fs::path(tmpl)));
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace vorlix::extensions
