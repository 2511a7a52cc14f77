/*
 * Checks that a path asked for by the front end names a regular file under a given root, then
 * passes the resolved path to an injected opener. The check runs twice: first on the path text,
 * component by component, then on the canonical paths after links are followed. The opener
 * therefore receives the canonical path rather than the text that was sent.
 */
#include "local_files_cmds.h"

#include <system_error>

namespace vorlix::desktop {
namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "打开文件失败: ";

std::string refused(std::string_view why) { return std::string(kPrefix) + std::string(why); }

// Compares whole components, so /a/bc is not inside /a/b. A path equal to `dir` does not count as
// inside, because a component must be left over.
bool inside(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return p != path.end();
}

}  // namespace

std::expected<fs::path, std::string> file_under_root(std::string_view root_text, std::string_view path_text) {
  if (root_text.empty() || path_text.empty()) return std::unexpected(refused("路径为空"));
  const fs::path root(root_text);
  const fs::path path(path_text);
  if (!root.is_absolute() || !path.is_absolute()) return std::unexpected(refused("路径必须是绝对路径"));
  // Below the root by the names the panel shows: no "." or "..", no hidden name.
  const fs::path root_lex = root.lexically_normal();
  fs::path relative;
  {
    auto r = root_lex.begin();
    auto p = path.begin();
    // A root written as /a/b/ normalizes with an empty last component, and the loop stops there.
    // `path` is not normalized, so a "." or ".." inside the root part fails the comparison.
    for (; r != root_lex.end() && !r->empty(); ++r, ++p) {
      if (p == path.end() || *r != *p) return std::unexpected(refused("文件不在所选目录内"));
    }
    for (; p != path.end(); ++p) {
      if (p->empty()) continue;  // a trailing separator
      if (p->string().starts_with('.')) return std::unexpected(refused("文件不在所选目录内"));
      relative /= *p;
    }
  }
  if (relative.empty()) return std::unexpected(refused("文件不在所选目录内"));
  std::error_code error;
  const fs::path real_root = fs::canonical(root_lex, error);
  if (error) return std::unexpected(refused(error.message()));
  const fs::path real = fs::canonical(root_lex / relative, error);
  if (error) return std::unexpected(refused(error.message()));
  // A link may point anywhere; what it reaches must still be inside the root.
  if (!inside(real_root, real)) return std::unexpected(refused("文件不在所选目录内"));
  // canonical() also accepts directories. A failing status query yields false here and gets the
  // same refusal.
  if (!fs::is_regular_file(real, error)) return std::unexpected(refused("不是普通文件"));
  return real;
}

BlockingBody open_local_file(FileOpener opener) {
  return [opener = std::move(opener)](const Args& args, AccountServices&) -> Outcome {
    auto file = file_under_root(args.text("root"), args.text("path"));
    if (!file) return Outcome::reject({FailureCode::refused, file.error()});
    if (auto opened = opener(file->string()); !opened) return Outcome::reject({FailureCode::failed, refused(opened.error())});
    return Outcome::resolve(nullptr);
  };
}

}  // namespace vorlix::desktop
