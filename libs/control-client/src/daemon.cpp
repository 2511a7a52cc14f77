/*
 * Publishes a program's control endpoint as three small text files (port, token, pid) in a
 * directory private to the user, and reads them back for clients. A write prepares the directory
 * first, then writes port, token and pid in that order and stops at the first failure, so later
 * files may still hold old values. Readers refuse an unknown app name before touching a file and
 * drop white space around the text. The pid is read by a call of its own, and nothing here checks
 * that the port is still held by that process.
 */
#include "vorlix/control_client/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/paths/paths.h"
#include "vorlix/text/process_number.h"
#include "vorlix/text/utf8.h"

namespace vorlix::control_client::daemon {
namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

// Unicode White_Space.
bool is_white_space(char32_t c) {
  // The run U+2000 to U+200A is tested as a range in the default branch; U+200B just after it does
  // not count.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The directory and every missing parent, new ones 0700; the last one must end up
// private to this user.
Status make_private_dir(const fs::path& dir) {
  // For /a/b this tries /, /a and /a/b in turn. EEXIST passes even when a plain file is in the
  // way; the next mkdir or the S_ISDIR check below then fails.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), kPrivateDir) == 0) continue;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  // Only group and other bits matter: 0755 & 077 is 055 and goes on to be repaired, 0700 gives 0
  // and is accepted.
  if ((st.st_mode & 077) == 0) return {};
  // Someone else's directory is not ours to change, nor a safe place for the token.
  if (st.st_uid != ::geteuid()) {
    return fail(Errc::denied, fmt::format("{}: {}", dir.string(), os_error_text(EPERM)));
  }
  if (::chmod(dir.c_str(), kPrivateDir) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Creates or rewrites the file with `text`, 0600 from its creation on. A file that is
// not a plain file of this user with a private mode is removed first: whoever could
// open it before must not read what is written now.
Status write_private(const fs::path& file, std::string_view text) {
  struct stat st {};
  // lstat looks at a link itself, so a link counts as not regular and is unlinked while its target
  // stays as it is.
  if (::lstat(file.c_str(), &st) == 0) {
    const bool reusable = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    if (!reusable && ::unlink(file.c_str()) != 0) return std::unexpected(os_error(errno));
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  // O_NOFOLLOW makes the open fail if a link appears after the lstat. The mode applies only to a
  // newly created file; a reused one was already found private.
  files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd) return std::unexpected(os_error(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd.close();
}

Result<std::string> read_text(const fs::path& file) {
  auto bytes = files::read_all(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!text::valid_utf8(*bytes)) return std::unexpected(os_error(EILSEQ));
  return std::move(*bytes);
}

// A file of the endpoint that could not be read, named, with the reason's kind.
std::unexpected<Error> unreadable(std::string_view app, std::string_view what, const Error& why) {
  return fail(why.kind, fmt::format("读 {}-app.{} 失败: {}", app, what, why.message));
}

}  // namespace

// The comparison is exact, case included. The readers put the word into a file name, so this check
// keeps a word such as "../x/seller" from becoming a path.
bool known_app(std::string_view app) { return app == kSellerApp || app == "buyer"; }

std::string unknown_app_text(std::string_view app) {
  return fmt::format("不认识的 app \"{}\": 只能是 seller 或 buyer(应形如 `vorlix seller <ns> <verb>`)", app);
}

Result<fs::path> endpoint_dir() { return paths::vorlix_runtime_dir(); }

fs::path port_file(const fs::path& dir, std::string_view app) { return dir / fmt::format("{}-app.port", app); }
fs::path token_file(const fs::path& dir, std::string_view app) { return dir / fmt::format("{}-app.token", app); }
fs::path pid_file(const fs::path& dir, std::string_view app) { return dir / fmt::format("{}-app.pid", app); }

Status make_endpoint_dir(const fs::path& dir) { return make_private_dir(dir); }

Status write_endpoint_to(const fs::path& dir, std::string_view app, std::uint16_t port, std::string_view token) {
  if (auto made = make_private_dir(dir); !made) return made;
  if (auto written = write_private(port_file(dir, app), std::to_string(port)); !written) return written;
  if (auto written = write_private(token_file(dir, app), token); !written) return written;
  return write_private(pid_file(dir, app), std::to_string(::getpid()));
}

Status write_endpoint(std::string_view app, std::uint16_t port, std::string_view token) {
  auto dir = endpoint_dir();
  if (!dir) return std::unexpected(dir.error());
  return write_endpoint_to(*dir, app, port, token);
}

std::string_view trim_white_space(std::string_view text) {
  while (auto c = text::decode_utf8(text)) {
    if (!is_white_space(c->code_point)) break;
    text.remove_prefix(c->length);
  }
  // From the end: step back over continuation bytes to the start of the last character.
  while (!text.empty()) {
    // For a text ending in U+2029 (bytes E2 80 A9) this starts at A9, steps back over 80 to E2,
    // and removes all three bytes at once.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto c = text::decode_utf8(text.substr(start));
    if (!c || !is_white_space(c->code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

Result<Endpoint> read_endpoint_from(const fs::path& dir, std::string_view app) {
  if (!known_app(app)) return fail(Errc::invalid, unknown_app_text(app));
  auto port_text = read_text(port_file(dir, app));
  if (!port_text) return unreadable(app, "port", port_text.error());
  auto port = text::parse_port(trim_white_space(*port_text));
  if (!port) return fail(Errc::invalid, fmt::format("{}-app.port 非数字", app));
  auto token = read_text(token_file(dir, app));
  if (!token) return unreadable(app, "token", token.error());
  return Endpoint{*port, std::string(trim_white_space(*token))};
}

Result<pid_t> read_endpoint_pid_from(const fs::path& dir, std::string_view app) {
  if (!known_app(app)) return fail(Errc::invalid, unknown_app_text(app));
  auto text = read_text(pid_file(dir, app));
  if (!text) return unreadable(app, "pid", text.error());
  const std::string_view digits = trim_white_space(*text);
  pid_t pid = 0;
  for (char c : digits) {
    // The limit is tested before the multiplication: at most 100,000,000 is multiplied, giving
    // 1,000,000,009 at the most, which fits a 32-bit pid_t.
    if (c < '0' || c > '9' || pid > 100'000'000) return fail(Errc::invalid, fmt::format("{}-app.pid 非数字", app));
    pid = pid * 10 + (c - '0');
  }
  // Text without digits leaves pid at 0, so an empty file is refused here together with "0".
  if (pid <= 0) return fail(Errc::invalid, fmt::format("{}-app.pid 非数字", app));
  return pid;
}

Result<Endpoint> read_endpoint(std::string_view app) {
  auto dir = endpoint_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return read_endpoint_from(*dir, app);
}

}  // namespace vorlix::control_client::daemon
