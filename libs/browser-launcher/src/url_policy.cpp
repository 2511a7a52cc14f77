#include "vorlix/browser_launcher/url_policy.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "vorlix/files/files.h"

namespace vorlix::browser_launcher::url_policy {

Result<std::filesystem::path> write_url_policy_file(const std::filesystem::path& dir, const json::Json& policy) {
  if (auto made = files::create_dirs(dir); !made) return fail("创建 user-data-dir 失败: " + made.error().message);

  const std::filesystem::path target = dir / kFileName;

  std::string text;
  try {
    text = json::dump_sorted(policy);
  } catch (const std::exception& e) {
    return fail(std::string("序列化 url policy 失败: ") + e.what());
  }

  std::filesystem::path temp = target;
  temp += ".tmp";
  if (auto wrote = files::write_in_place(temp, text); !wrote) {
    return fail("写 url policy tmp 失败: " + wrote.error().message);
  }
  // A failed rename keeps the temporary file; the next successful write replaces it.
  if (std::rename(temp.c_str(), target.c_str()) != 0) return fail("rename url policy 失败: " + os_error_text(errno));
  return target;
}

}  // namespace vorlix::browser_launcher::url_policy
