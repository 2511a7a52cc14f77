/*
 * Keeps two small files under .vorlix/runtime in the home directory: the id under which this
 * machine holds mailbox leases, and the list of leases it holds. The id is read back if it is
 * still valid, and otherwise made from the host name and a random tag and written. The lease list
 * is one id per line, and an empty list is stored as no file at all.
 */
#include "vorlix/mail_pull/holder.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "vorlix/files/files.h"
#include "vorlix/paths/paths.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"
#include "vorlix/text/white_space.h"
#include "vorlix/uuid/random.h"

namespace vorlix::mail_pull {

namespace fs = std::filesystem;

bool valid_holder(std::string_view text) {
  // The prefix alone has 7 characters and passes.
  if (text.size() < 7 || text.size() > 64 || !text.starts_with("seller-")) return false;
  for (char c : text) {
    if (!text::is_ascii_alpha(c) && !text::is_ascii_digit(c) && c != '-') return false;
  }
  return true;
}

std::string holder_host(std::string_view host_name) {
  constexpr std::string_view kUnknown = "unknown-host";
  if (!text::valid_utf8(host_name)) return std::string(kUnknown);
  auto name = text::trim(host_name);
  std::string host;
  while (!name.empty()) {
    auto c = text::decode_utf8(name);
    // The dereference relies on the UTF-8 check above.
    name.remove_prefix(c->length);
    const char32_t cp = c->code_point;
    if (cp < 0x80 && (text::is_ascii_alpha(static_cast<char>(cp)) || text::is_ascii_digit(static_cast<char>(cp)))) {
      host += text::ascii_lower(static_cast<char>(cp));
    } else if (cp == 0x212A) {
      host += 'k';  // KELVIN SIGN lower-cases to an ASCII k
    } else if (cp == 0x0130) {
      host += "i-";  // I WITH DOT ABOVE lower-cases to i and a combining dot
    } else {
      host += '-';
    }
  }
  // Cut before the dashes are trimmed, so the cut cannot leave one at the end. "seller-", 32
  // characters and a dash make 40, which leaves 24 of the 64 for the tag.
  if (host.size() > 32) host.resize(32);
  const auto first = host.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kUnknown);
  host = host.substr(first, host.find_last_not_of('-') - first + 1);
  return host;
}

namespace {

std::string this_host_name() {
  // One byte more than is passed to gethostname, so the zeroed last byte ends the string even if
  // the name fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

// A file that is missing, not UTF-8 or not a valid id leads to a new id that overwrites it; a
// readable one is returned without writing.
Result<std::string> load_or_create_holder_in(const fs::path& home) {
  const fs::path dir = home / ".vorlix" / "runtime";
  const fs::path file = dir / kHolderFileName;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      const auto text = content.str();
      if (text::valid_utf8(text)) {
        const auto trimmed = text::trim(text);
        if (valid_holder(trimmed)) return std::string(trimmed);
      }
    }
  }
  auto tag = uuid::random_hex(4);
  if (!tag) return fail(fmt::format("生成邮件拉取标识失败: {}", tag.error().message()));
  const auto id = fmt::format("seller-{}-{}", holder_host(this_host_name()), *tag);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建 {} 失败: {}", dir.string(), ec.message()));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("写 {} 失败: {}", file.string(), std::strerror(errno)));
  out << id;
  // Closing flushes the stream, so a failed write shows in the check that follows.
  out.close();
  if (!out) return fail(fmt::format("写 {} 失败: {}", file.string(), std::strerror(errno)));
  return id;
}

Result<std::string> load_or_create_holder() {
  auto home = paths::home_dir();
  if (!home) return fail("无法定位 home 目录");
  return load_or_create_holder_in(*home);
}

namespace {

std::optional<fs::path> held_leases_file() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vorlix" / "runtime" / kHeldLeasesFileName;
}

}  // namespace

std::vector<std::string> read_held_leases() {
  std::vector<std::string> ids;
  const auto file = held_leases_file();
  if (!file) return ids;
  std::ifstream in(*file, std::ios::binary);
  std::string line;
  // A missing file fails at the first read and gives an empty list.
  while (std::getline(in, line)) {
    const auto id = text::trim(line);
    if (!id.empty() && text::valid_utf8(id)) ids.emplace_back(id);
  }
  return ids;
}

Status write_held_leases(const std::vector<std::string>& lease_ids) {
  const auto file = held_leases_file();
  if (!file) return fail("无法定位 home 目录");
  std::error_code ec;
  if (lease_ids.empty()) {
    // Removing a file that does not exist is no error.
    fs::remove(*file, ec);
    if (ec) return fail(fmt::format("删除 {} 失败: {}", file->string(), ec.message()));
    return {};
  }
  fs::create_directories(file->parent_path(), ec);
  if (ec) return fail(fmt::format("创建 {} 失败: {}", file->parent_path().string(), ec.message()));
  std::string text;
  for (const auto& id : lease_ids) text += id + "\n";
  return files::write_atomic(*file, text);
}

}  // namespace vorlix::mail_pull
