#include "browser_exit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "vorlix/files/files.h"
#include "vorlix/http/client.h"
#include "vorlix/json/fields.h"
#include "vorlix/json/json.h"
#include "vorlix/jwt/claims.h"
#include "vorlix/paths/paths.h"
#include "vorlix/session/store.h"

namespace vorlix::desktop::browser_exit {
namespace {

using json::Json;

// Serialises every change of the file within this process. A flush holds it only
// while it reads, never across a request, so exits recorded meanwhile are not held up.
std::mutex& records_mutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr std::string_view kFields[] = {"owner", "session_id"};

Result<std::vector<Exit>> parse_records(std::string_view text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::reject});
  if (!parsed || !parsed->is_array()) return fail(kInvalidRecords);
  std::vector<Exit> exits;
  exits.reserve(parsed->size());
  for (const Json& element : *parsed) {
    if (!element.is_object()) return fail(kInvalidRecords);
    auto fields = json::Fields::of(element, {.struct_name = "Exit", .names = kFields});
    if (!fields) return fail(kInvalidRecords);
    auto owner = fields->string("owner");
    auto session_id = fields->string("session_id");
    if (!owner || !session_id) return fail(kInvalidRecords);
    exits.push_back(Exit{std::move(*owner), std::move(*session_id)});
  }
  return exits;
}

std::string records_text(const std::vector<Exit>& exits) {
  Json out = Json::array();
  for (const Exit& e : exits) {
    Json record = Json::object();
    record["owner"] = e.owner;
    record["session_id"] = e.session_id;
    out.push_back(std::move(record));
  }
  return json::dump_compact(out);
}

// A random (version 4) UUID in lower-case hex with hyphens.
std::string random_uuid() {
  std::random_device random;
  unsigned char bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    const std::uint32_t word = random();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool has_metadata(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

// Percent-encodes everything but the unreserved characters, so an id holding '/',
// '?', '#' or '%' stays one path segment naming exactly that session.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace

Result<fs::path> pending_file() {
  auto dir = paths::app_data_dir(paths::kAppIdentifier);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kPendingExitsFile;
}

Result<std::vector<Exit>> read(const fs::path& file) {
  if (!has_metadata(file)) return std::vector<Exit>{};
  auto text = files::read_all(file);
  if (!text) return fail(kReadFailed);
  return parse_records(*text);
}

Status save(const fs::path& file, const std::vector<Exit>& exits) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return fail(kPathInvalid);
  if (!files::create_dirs(parent)) return fail(kDirFailed);

  fs::path temp = file;
  temp.replace_extension(random_uuid() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kCreateFailed);

  Status result;
  if (!write_all(fd, records_text(exits)) || ::fsync(fd) != 0) result = fail(kSaveFailed);
  if (::close(fd) != 0 && result) result = fail(kSaveFailed);
  if (result && ::rename(temp.c_str(), file.c_str()) != 0) result = fail(kCommitFailed);
  ::unlink(temp.c_str());  // gone already after a successful rename
  if (result) sync_directory(parent);
  return result;
}

Status record_at(const fs::path& file, std::string_view owner, std::string_view session_id) {
  std::lock_guard lock(records_mutex());
  auto exits = read(file);
  if (!exits) return std::unexpected(exits.error());
  Exit exit{std::string(owner), std::string(session_id)};
  if (std::find(exits->begin(), exits->end(), exit) != exits->end()) return {};
  exits->push_back(std::move(exit));
  return save(file, *exits);
}

Status complete_at(const fs::path& file, const Exit& exit) {
  std::lock_guard lock(records_mutex());
  auto exits = read(file);
  if (!exits) return std::unexpected(exits.error());
  std::erase(*exits, exit);
  return save(file, *exits);
}

Status confirmed(std::string_view owner, std::string_view session_id, std::string_view api_base,
                 std::optional<std::string_view> token) {
  if (owner.empty() || session_id.empty()) return fail(kIdentityIncomplete);
  auto file = pending_file();
  if (!file) return std::unexpected(file.error());
  if (auto recorded = record_at(*file, owner, session_id); !recorded) return recorded;
  if (!token) return {};
  return flush_at(*file, owner, api_base, *token);
}

std::string end_url(std::string_view api_base, std::string_view session_id) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return std::string(api_base) + "/browser-sessions/" + path_segment(session_id) + "/end";
}

Status flush_at(const fs::path& file, std::string_view owner, std::string_view api_base, std::string_view token) {
  // Reports go out under this token only for records this token's user owns.
  auto token_owner = jwt::owner_of(token);
  if (!token_owner || *token_owner != owner) return fail(kIdentityMismatch);

  Result<std::vector<Exit>> exits;
  {
    std::lock_guard lock(records_mutex());
    exits = read(file);
  }
  if (!exits) return std::unexpected(exits.error());

  for (const Exit& exit : *exits) {
    if (exit.owner != owner) continue;
    auto request = http::Request::json("POST", end_url(api_base, exit.session_id), Json{{"triggerFinalSync", true}});
    request.bearer = std::string(token);
    request.timeout = std::chrono::seconds(10);
    request.proxy = http::Proxy::off;
    auto reply = http::send(request);
    if (!reply) return fail(kRetryWhenOnline);
    if (!reply->ok()) return fail(kRetryAfterSignIn);
    if (auto done = complete_at(file, exit); !done) return done;
  }
  return {};
}

void flush_current(std::string_view api_base) {
  auto session = session::store::read();
  if (!session || !session::is_fresh(*session)) return;
  auto file = pending_file();
  if (!file || !has_metadata(*file)) return;
  // Records carry the owner key of the token the browser ran under. The session's
  // user key (`userKey`, or ":<orgId>") is a different text for the same user and
  // would never pass flush_at's check, so the token's own owner key is the one asked for.
  auto owner = jwt::owner_of(session->access_token);
  if (!owner) return;
  (void)flush_at(*file, *owner, api_base, session->access_token);
}

}  // namespace vorlix::desktop::browser_exit
