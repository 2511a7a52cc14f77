/*
 * Keeps on disk who owns an account's browser directory, which cloud version was last synced
 * there, and which upload is still unconfirmed. make_directory builds and marks the directory, and
 * the record and recovery methods work inside `directory`, skipping their work while it is unset.
 * An upload is noted by record_pending, and once the cloud shows that version and those cookies,
 * recover_pending_receipt turns the note into a receipt line. Changes go through FileOps, whose
 * calls return a negative errno on failure, while metadata, listings and contents are read
 * directly. Whole files are written under a temporary name, synced, then linked or renamed into
 * place; the receipts file grows by one synced line at a time.
 */
#include "vorlix/account_claim/runtime_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdio>
#include <vector>

#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/cookie_sync/delta.h"
#include "vorlix/files/files.h"
#include "vorlix/json/member.h"
#include "vorlix/json/record.h"
#include "vorlix/uuid/random.h"
#include "vorlix/uuid/uuid.h"

namespace vorlix::account_claim {

namespace fs = std::filesystem;

// --- The system's calls ---

int FileOps::open(const fs::path& path, int flags, mode_t mode) {
  // O_CLOEXEC is added for every caller, so a program started by exec while a record is open does
  // not inherit the descriptor.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  // One int carries both outcomes: a descriptor is 0 or more, a failure is the errno negated, so
  // callers test for `fd < 0`.
  return fd < 0 ? -errno : fd;
}
// Returns 0 only when all the bytes were accepted. A short write is normal for the system call, so
// the rest is tried again: of 10 bytes with 4 taken, the next round offers the last 6.
int FileOps::write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was taken, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return -errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
int FileOps::sync(int fd) { return ::fsync(fd) == 0 ? 0 : -errno; }
// A close can still report a write error that was held back until then, which is why the writers
// below keep its result instead of ignoring it.
int FileOps::close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }
int FileOps::truncate(int fd, off_t size) { return ::ftruncate(fd, size) == 0 ? 0 : -errno; }
int FileOps::mkdir(const fs::path& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0 ? 0 : -errno; }
// Fails with -EEXIST when `to` exists, whatever kind of file it is. place_once depends on this to
// create a name without overwriting one that another process made first.
int FileOps::link(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}
// Replaces an existing `to` in one step, so a reader sees either the old file or the new one.
// replace_whole depends on this.
int FileOps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}
int FileOps::unlink(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : -errno; }

// The static holds its own reference, so the plain references that ops_of and device_id take from
// the returned temporary stay valid after it is gone.
std::shared_ptr<FileOps> system_file_ops() {
  static const auto ops = std::make_shared<FileOps>();
  return ops;
}

namespace {

constexpr std::string_view kReceipts = "runtime-receipts.jsonl";
// Both names are used with a runtime id and a dash in front (see member_file). The receipts name
// is also looked up bare, as the last fallback in local_receipt.
constexpr std::string_view kPending = "pending-publication.json";
constexpr std::string_view kInvalidId = "账号环境标识无效";
constexpr std::string_view kIncomplete = "本地同步记录未完整保存，已停止替换";

FileOps& ops_of(const AccountRuntime& rt) { return rt.file_ops ? *rt.file_ops : *system_file_ops(); }

// Checks the 8-4-4-4-12 layout: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either
// case elsewhere. Version and variant bits are not looked at. The cast to unsigned char is needed
// because std::isxdigit is undefined for negative values, which a non-ASCII byte in a file name
// can give.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// For a symbolic link both flags are false, because lstat describes the link and not its target.
// Testing `regular` or `directory` therefore refuses links as well.
struct Meta {
  bool regular = false;
  bool directory = false;
  struct timespec mtime {};
};

// Metadata without following a link; errno value on failure.
std::expected<Meta, int> lmeta(const fs::path& path) {
  struct stat st {};
  // The error is a positive errno, unlike the negative ones of FileOps: compare with ENOENT here,
  // but with -ENOENT after an unlink.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return Meta{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), st.st_mtim};
}

// Syncs a directory, so that a name created, renamed or removed in it survives.
int sync_dir(FileOps& ops, const fs::path& dir) {
  // O_DIRECTORY makes the open fail when the path is not a directory, so some other file is not
  // synced by mistake.
  int fd = ops.open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return fd;
  int err = ops.sync(fd);
  int closed = ops.close(fd);
  // The descriptor is closed even after a failed sync, and the sync's error wins because it came
  // first.
  return err != 0 ? err : closed;
}

// Tells callers how far a write got, so they can choose a text or carry on. `create` means the
// file could not be made or given its name; `write` means its bytes or names may not have reached
// the disk. `err` is positive.
enum class Step { create, write };
struct WriteFailure {
  Step step;
  int err;
};

// A new file at `temp` holding `bytes`, synced and closed; removed again on failure.
std::expected<void, WriteFailure> write_temp(FileOps& ops, const fs::path& temp, std::string_view bytes,
                                             mode_t mode) {
  // O_EXCL refuses a name that exists, a link included. The unlink on failure below can therefore
  // only remove a file that this call created.
  int fd = ops.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(WriteFailure{Step::create, -fd});
  int err = ops.write(fd, bytes);
  // The sync comes before the caller links or renames the file. Otherwise the final name could
  // survive a crash while its contents did not.
  if (err == 0) err = ops.sync(fd);
  int closed = ops.close(fd);
  // The first error is kept, and a failed close counts as a failed write.
  if (err == 0) err = closed;
  if (err != 0) {
    ops.unlink(temp);
    return std::unexpected(WriteFailure{Step::write, -err});
  }
  return {};
}

// A temporary name of this write alone; creating it fails when the random source does.
std::expected<fs::path, WriteFailure> temp_beside(const fs::path& dir, std::string_view name) {
  auto tag = uuid::random_hex(8);
  if (!tag) return std::unexpected(WriteFailure{Step::create, tag.error().value()});
  // For "rt1-pending-publication.json" this gives ".rt1-pending-publication.json.<tag>.tmp".
  // Ending in ".tmp", a leftover from a crash is skipped by the directory scans, which look for
  // the record names at the end.
  return dir / ("." + std::string(name) + "." + *tag + ".tmp");
}

// Puts `bytes` at `target` once: written and synced under a temporary name in
// `temp_dir` (same file system), then linked into place, so the name never shows a
// partial file. 1: someone else's file was already there (left untouched).
enum class Placed { placed, existed };
std::expected<Placed, WriteFailure> place_once(FileOps& ops, const fs::path& temp_dir, const fs::path& target,
                                               std::string_view bytes, mode_t mode) {
  auto named = temp_beside(temp_dir, target.filename().string());
  if (!named) return std::unexpected(named.error());
  const fs::path temp = std::move(*named);
  if (auto written = write_temp(ops, temp, bytes, mode); !written) return std::unexpected(written.error());
  // Linking is used instead of renaming because a rename would silently replace a file that
  // another process had put at `target`.
  int linked = ops.link(temp, target);
  // After a successful link both names lead to the same file, so dropping the temporary one leaves
  // `target` whole. After a failed link this is the clean-up.
  ops.unlink(temp);
  if (linked == -EEXIST) return Placed::existed;
  if (linked != 0) return std::unexpected(WriteFailure{Step::create, -linked});
  // From here on `target` exists even when an error is returned: the error says only that its name
  // may not survive a crash.
  if (int err = sync_dir(ops, target.parent_path()); err != 0) return std::unexpected(WriteFailure{Step::write, -err});
  // The removal of the temporary name is recorded in its own directory. When both names share one
  // directory, the sync above already covers it.
  if (temp_dir != target.parent_path()) {
    if (int err = sync_dir(ops, temp_dir); err != 0) return std::unexpected(WriteFailure{Step::write, -err});
  }
  return Placed::placed;
}

// Replaces `target` with `bytes` in one step (temporary file, sync, rename, directory sync).
std::expected<void, WriteFailure> replace_whole(FileOps& ops, const fs::path& target, std::string_view bytes,
                                                mode_t mode) {
  // The temporary file lies beside the target, so both are normally on one file system, which
  // rename requires.
  auto named = temp_beside(target.parent_path(), target.filename().string());
  if (!named) return std::unexpected(named.error());
  const fs::path temp = std::move(*named);
  if (auto written = write_temp(ops, temp, bytes, mode); !written) return std::unexpected(written.error());
  // When the rename fails the old target is still in place and unchanged; only the temporary file
  // is removed.
  if (int err = ops.rename(temp, target); err != 0) {
    ops.unlink(temp);
    return std::unexpected(WriteFailure{Step::write, -err});
  }
  if (int err = sync_dir(ops, target.parent_path()); err != 0) return std::unexpected(WriteFailure{Step::write, -err});
  return {};
}

// Same keys and values, numbers of the same kind (3.0 is not 3).
bool strictly_equal(const json::Json& a, const json::Json& b) { return cookie_sync::canonical(a) == cookie_sync::canonical(b); }

// The entries' names, or nothing when the directory cannot be listed; `unreadable` set
// when an entry could not be read.
std::optional<std::vector<std::string>> list_names(const fs::path& dir, bool& unreadable) {
  unreadable = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and it leaves errno alone at the end.
    // Clearing errno before each call is what tells the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      // The names read so far are still returned, so a caller must check the flag as well as the
      // result before it trusts that a name is absent.
      if (errno != 0) unreadable = true;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The last line of a receipts file, checked for completeness and read.
Result<ReceiptLine> last_line(std::string_view text) {
  // Each receipt is written with its newline, so a missing one means that the last append was cut
  // short. An empty file is refused in the same way.
  if (text.empty() || text.back() != '\n') return fail(std::string(kIncomplete));
  text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  auto start = text.rfind('\n');
  // Only the last line counts: "A\nB\n" gives "B", and text with a single line gives that line.
  // Earlier lines are not parsed, so damage in them goes unnoticed.
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  auto parsed = json::parse(line);
  if (!parsed) return fail(Errc::invalid, "本地同步记录损坏");
  auto read = ReceiptLine::from_value(*parsed);
  if (!read) return fail(Errc::invalid, "本地同步记录损坏");
  return read;
}

// A null leaves the flag at its default. Any other value that is not a boolean fails the whole
// line, since guessing could hide an interrupted restore.
Status read_restoring(ReceiptLine& line, const json::Json& value) {
  if (value.is_null()) return {};
  auto flag = json::as_boolean(value);
  if (!flag) return std::unexpected(std::move(flag.error()));
  line.restoring = *flag;
  return {};
}

// Refuses values that are not integers, 3.0 among them. When as_i64 yields nothing, `version`
// stays as it was and the line still reads; local_receipt then reports an unset version with its
// own text.
Status read_version(ReceiptLine& line, const json::Json& value) {
  if (!value.is_number_integer()) return json::invalid_type(value, "i64");
  if (auto version = json::as_i64(value)) line.version = *version;
  return {};
}

using P = PendingPublication;
// The keys must match those in to_text. A new member needs an entry here, a larger array size and
// a `put` there, or it is lost in one direction; one that limits where an intent applies also
// belongs in pending_scope_matches.
constexpr std::array<json::FieldSpec<P>, 11> kPendingFields = {{
    {"accountId", json::read_member<&P::account_id, P>},
    {"environmentId", json::read_member<&P::environment_id, P>},
    {"epoch", json::read_member<&P::epoch, P>},
    {"exitBindingId", json::read_member<&P::exit_binding_id, P>},
    {"expectedVersion", json::read_member<&P::expected_version, P>},
    {"hash", json::read_member<&P::hash, P>},
    {"product", json::read_member<&P::product, P>},
    {"profileId", json::read_member<&P::profile_id, P>},
    {"protocol", json::read_member<&P::protocol, P>},
    {"requestId", json::read_member<&P::request_id, P>},
    {"runtimeId", json::read_member<&P::runtime_id, P>},
}};

// The pending-publication file at `path`, read; a file that does not read as one is
// "待上传记录损坏，已保留本地状态" and stays as it is.
Result<PendingPublication> read_pending(const fs::path& path) {
  // A read failure gets a different text from a damaged record, because a later attempt may still
  // succeed on it.
  auto text = files::read_all(path);
  if (!text) return fail("待上传记录不可读");
  auto parsed = json::parse(*text);
  if (!parsed) return fail(Errc::invalid, "待上传记录损坏，已保留本地状态");
  auto pending = PendingPublication::from_value(*parsed);
  if (!pending) return fail(Errc::invalid, "待上传记录损坏，已保留本地状态");
  return pending;
}

using R = ReceiptLine;
constexpr std::array<json::FieldSpec<R>, 3> kReceiptLineFields = {{
    {"hash", json::read_member<&R::hash, R>},
    {"restoring", read_restoring},
    {"version", read_version},
}};

}  // namespace

// These ids become directory and file names. Allowing only ASCII letters, digits, '-' and '_'
// keeps out separators and dots, so an id cannot be ".." or reach another directory. Empty is
// refused because it would drop a path level.
bool valid_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Unset values are written as null, so all three keys are present:
// {"hash":null,"restoring":true,"version":5}. The closing newline is the sign of a complete record
// that last_line checks.
std::string ReceiptLine::to_line() const {
  json::Json out = json::Json::object();
  out["hash"] = hash ? json::Json(*hash) : json::Json(nullptr);
  out["restoring"] = restoring;
  out["version"] = version ? json::Json(*version) : json::Json(nullptr);
  return json::dump_compact(out) + "\n";
}

// A value that is not an object is refused before the field table is used, and every failure is
// returned as Errc::invalid with the reader's message kept.
Result<ReceiptLine> ReceiptLine::from_value(const json::Json& value) {
  auto read = value.is_object() ? json::read_record(value, "ReceiptLine", kReceiptLineFields)
                                : Result<ReceiptLine>(json::invalid_type(value, "struct ReceiptLine"));
  if (!read) return fail(Errc::invalid, std::move(read.error().message));
  return read;
}

std::string PendingPublication::to_text() const {
  json::Json out = json::Json::object();
  // Unset members are left out instead of being written as null. The lambda is generic because the
  // members are optionals of different types.
  auto put = [&out](std::string_view key, const auto& value) {
    if (value) out[std::string(key)] = *value;
  };
  put("accountId", account_id);
  put("environmentId", environment_id);
  put("epoch", epoch);
  put("exitBindingId", exit_binding_id);
  put("expectedVersion", expected_version);
  put("hash", hash);
  put("product", product);
  put("profileId", profile_id);
  put("protocol", protocol);
  put("requestId", request_id);
  put("runtimeId", runtime_id);
  return cookie_sync::canonical(out);
}

Result<PendingPublication> PendingPublication::from_value(const json::Json& value) {
  auto read = value.is_object() ? json::read_record(value, "PendingPublication", kPendingFields)
                                : Result<PendingPublication>(json::invalid_type(value, "struct PendingPublication"));
  if (!read) return fail(Errc::invalid, std::move(read.error().message));
  return read;
}

// Returns the id kept in `dir`, making one on first use. Processes that start together agree on
// one id, because place_once lets a single file win and each of them then reads that file. A null
// `given` selects the system's calls.
Result<std::string> device_id(const fs::path& dir, FileOps* given) {
  FileOps& ops = given ? *given : *system_file_ops();
  if (!files::create_dirs(dir)) return fail("设备目录不可用");
  const fs::path file = dir / kDeviceIdFile;
  // Any metadata failure leads to an attempt to create, not just a missing file. That cannot harm
  // an existing id, because the link step refuses a taken name.
  if (!lmeta(file)) {
    auto id = uuid::random_uuid();
    if (!id) return fail("设备标识无法保存");
    auto placed = place_once(ops, dir, file, *id, 0644);
    if (!placed && placed.error().step == Step::write) return fail("设备标识无法保存");
    // A failed creation means another process may have just made the file: read it.
  }
  // The id is read back even when it was generated just above: place_once may have found another
  // process's file, and then that id is the valid one.
  auto text = files::read_all(file);
  if (!text) return fail("设备标识不可用");
  // The whole content is checked, so a file that was edited by hand and ends in a newline is
  // refused instead of being used with the newline.
  if (!valid_identifier(*text)) return fail(std::string(kInvalidId));
  return std::move(*text);
}

// True means the local session is kept, false that the cloud's may replace it. With no known local
// state, only cloud version 0 keeps it. Local 5 and clean against cloud 7 gives false; local 5 and
// dirty against cloud 7 is an error, since replacing would lose sessions that were not uploaded.
// Equal versions give true, dirty or not.
Result<bool> keep_owned_local(std::int64_t cloud_version, std::int64_t local_version,
                              std::optional<bool> local_dirty) {
  if (!local_dirty) return cloud_version == 0;
  if (*local_dirty && cloud_version != local_version)
    return fail("本地有未上传会话且云端版本已变化，已停止替换");
  return cloud_version == local_version || cloud_version == 0;
}

// The exact content of the owner marker, compared as a whole. Changing a key, a value or the
// schema number makes existing markers fail verify_local_owner, and make_directory as well unless
// its upgrade rule covers them.
json::Json AccountRuntime::owner_value() const {
  json::Json out = json::Json::object();
  out["accountId"] = account_id;
  out["enterpriseId"] = enterprise_id;
  out["environmentId"] = claim.environment_id;
  out["epoch"] = claim.epoch;
  out["exitBindingId"] = claim.exit_binding_id;
  out["generation"] = generation;
  out["product"] = kRuntimeProduct;
  out["profileId"] = profile_id;
  out["schema"] = 4;
  return out;
}

// Creates or reopens the directory for this account, environment, generation and epoch. It is
// returned only when its owner marker names exactly this runtime's owner, or an older marker that
// can be upgraded. It does not set `directory`; that is left to the caller.
Result<fs::path> AccountRuntime::make_directory(const fs::path& root) const {
  if (!valid_identifier(enterprise_id) || !valid_identifier(account_id) || !valid_identifier(claim.environment_id))
    return fail(std::string(kInvalidId));
  FileOps& ops = ops_of(*this);
  if (!files::create_dirs(root)) return fail("无法创建账号存储根目录");
  std::error_code ec;
  // Links in the root are resolved once, here. Below it each level must be a real directory, and
  // verify_local_owner later refuses a link anywhere on the path.
  fs::path dir = fs::canonical(root, ec);
  if (ec) return fail("账号存储根目录不可用");
  // Generation 2 and epoch 3 give the leaf "2-3", so a new generation or epoch starts in a
  // directory of its own.
  const std::string leaf = std::to_string(generation) + "-" + std::to_string(claim.epoch);
  for (const std::string& part : {std::string("accounts"), enterprise_id, std::string(kRuntimeProduct), account_id,
                                  claim.environment_id, leaf}) {
    dir /= part;
    // An existing name is accepted here, but mkdir reports the same error for a file or a link,
    // hence the check of its kind that follows. Mode 0700 applies only to levels created now.
    if (int err = ops.mkdir(dir, 0700); err != 0 && err != -EEXIST) return fail("无法创建独立账号目录");
    auto meta = lmeta(dir);
    if (!meta) return fail("无法核验账号目录");
    if (!meta->directory) return fail("账号目录不能是链接或文件");
  }

  const json::Json expected = owner_value();
  const fs::path owner = dir / kOwnerFile;
  if (!lmeta(owner)) {
    bool unreadable = false;
    auto names = list_names(dir, unreadable);
    if (!names || unreadable) return fail("无法核验目录内容");
    // Data without a marker could belong to any account, so the directory is refused instead of
    // being marked as ours.
    if (!names->empty()) return fail("目录已有未确认归属的数据，已停止使用");
    // The temporary file goes beside the leaf, so the leaf never holds anything but the
    // owner file until the owner file exists.
    auto placed = place_once(ops, dir.parent_path(), owner, cookie_sync::canonical(expected), 0600);
    // When another process placed its marker first, `placed` holds `existed` and no error; that
    // marker is then judged by the checks below like any other.
    if (!placed && placed.error().step == Step::create) return fail("无法建立账号归属标记");
    if (!placed) return fail("无法保存账号归属标记");
  }

  // These checks also run for a marker written a moment ago, so each way to success rests on what
  // is really on the disk.
  auto meta = lmeta(owner);
  if (!meta) return fail("账号归属标记缺失");
  if (!meta->regular) return fail("账号归属标记无效");
  auto text = files::read_all(owner);
  if (!text) return fail("无法读取账号归属");
  auto found = json::parse(*text);
  if (!found) return fail("账号归属标记损坏");
  if (strictly_equal(*found, expected)) return dir;

  // A marker of schema 3 for the same account, environment, generation and epoch is accepted.
  // profileId and exitBindingId are not compared here; the upgrade writes the current values for
  // them.
  const bool older_same_account =
      json::u64_member(*found, "schema") == 3u && json::text_member(*found, "enterpriseId") == enterprise_id &&
      json::text_member(*found, "product") == kRuntimeProduct &&
      json::text_member(*found, "accountId") == account_id &&
      json::text_member(*found, "environmentId") == claim.environment_id &&
      json::u64_member(*found, "generation") == generation &&
      json::u64_member(*found, "epoch") == claim.epoch;
  if (older_same_account) {
    if (!replace_whole(ops, owner, cookie_sync::canonical(expected), 0600)) return fail("无法升级账号归属标记");
    return dir;
  }
  return fail("浏览器目录属于其他账号或旧代次，已停止启动");
}

// To be called before trusting files that other members left in the directory. It repeats the
// ownership check but is stricter than make_directory: a marker of schema 3 is refused here,
// because it is not upgraded.
Status AccountRuntime::verify_local_owner() const {
  if (!directory) return {};
  // Walks up from the leaf, so for /a/b/c it checks /a/b/c, /a/b, /a and /. Looking at the leaf
  // alone would miss a parent that was swapped for a link.
  for (fs::path p = *directory;; p = p.parent_path()) {
    auto meta = lmeta(p);
    if (!meta) return fail("账号目录归属无法核验");
    if (!meta->directory) return fail("账号目录归属已变化，已停止操作");
    // The root is its own parent, and the last part of a relative path has an empty one; without
    // both tests the loop would not end properly.
    if (p == p.parent_path() || p.parent_path().empty()) break;
  }
  const fs::path owner = *directory / kOwnerFile;
  auto meta = lmeta(owner);
  if (!meta) return fail("账号目录归属标记缺失");
  if (!meta->regular) return fail("账号目录归属标记无效");
  auto text = files::read_all(owner);
  if (!text) return fail("账号目录归属无法读取");
  auto found = json::parse(*text);
  if (!found) return fail("账号目录归属标记无效");
  if (!strictly_equal(*found, owner_value())) return fail("账号目录归属已变化，已停止操作");
  return {};
}

// The runtime id comes first, as in "rt1-runtime-receipts.jsonl", so members sharing the directory
// do not write to each other's files. The id is checked here because it becomes part of a name.
Result<fs::path> AccountRuntime::member_file(std::string_view name) const {
  if (!directory) return fail("本地账号目录缺失");
  if (!valid_identifier(claim.runtime_id)) return fail(std::string(kInvalidId));
  return *directory / (claim.runtime_id + "-" + std::string(name));
}

// Appends one receipt that says which cloud version the local session stands at. `restoring` marks
// a replacement that has begun; a later line without it marks the end, since readers look at the
// last line alone.
Status AccountRuntime::record_local(std::int64_t version, bool restoring,
                                    const std::vector<cookie_sync::CookieRecord>* cookies) const {
  if (!directory) return {};
  auto path = member_file(kReceipts);
  if (!path) return std::unexpected(path.error());
  auto before = lmeta(*path);
  if (before && !before->regular) return fail("本地同步记录不能是链接");
  FileOps& ops = ops_of(*this);

  // O_NOFOLLOW also catches a link put there after the check above.
  int fd = ops.open(*path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("无法保存本地同步记录");
  struct stat st {};
  // The size before the write is where a broken line is cut off. If it cannot be read, -1 turns
  // the cut off, so the file is not shortened to a guessed length.
  const off_t old_size = ::fstat(fd, &st) == 0 ? st.st_size : -1;

  ReceiptLine receipt;
  // Without cookies the hash stays null, and local_receipt then counts the local session as
  // changed.
  if (cookies) receipt.hash = cookie_sync::cookie_digest(*cookies);
  receipt.restoring = restoring;
  receipt.version = version;
  const std::string line = receipt.to_line();

  int err = ops.write(fd, line);
  if (err == 0) err = ops.sync(fd);
  if (err != 0 && old_size >= 0) {
    // A line that did not reach the disk whole is cut off again, so the file keeps
    // ending in a complete line.
    if (ops.truncate(fd, old_size) == 0) ops.sync(fd);
  }
  int closed = ops.close(fd);
  if (err == 0) err = closed;
  // A file created just now also needs its name synced; for an existing file the sync of its
  // contents is enough.
  if (err == 0 && !before) err = sync_dir(ops, *directory);
  if (err != 0) return fail("本地同步记录未持久化");
  return {};
}

// Finds the last receipt and compares its hash with `cookies`. This member's own file comes first,
// then the newest file of another member, then the file without a prefix; with none of them the
// result is empty, not an error.
Result<std::optional<AccountRuntime::LocalReceipt>> AccountRuntime::local_receipt(
    const std::vector<cookie_sync::CookieRecord>& cookies) const {
  using Out = std::optional<LocalReceipt>;
  if (!directory) return Out{};
  auto path = member_file(kReceipts);
  if (!path) return std::unexpected(path.error());
  fs::path chosen = *path;
  if (!lmeta(*path)) {
    // Files of other members are about to be used, so the directory must first be proved to belong
    // to this account.
    if (auto owned = verify_local_owner(); !owned) return std::unexpected(owned.error());
    bool unreadable = false;
    auto names = list_names(*directory, unreadable);
    if (!names) return fail("账号同步记录目录不可读");
    if (unreadable) return fail("账号同步记录不可读");
    const std::string suffix = "-" + std::string(kReceipts);
    std::optional<fs::path> newest;
    struct timespec newest_time {};
    for (const auto& name : *names) {
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
      if (!is_uuid(std::string_view(name).substr(0, name.size() - suffix.size()))) continue;
      auto meta = lmeta(*directory / name);
      if (!meta) return fail("账号同步记录不可读");
      // A single matching name that is not a regular file stops the search: skipping it could pass
      // an older receipt off as the newest. recover_pending_receipt skips such names, since it
      // needs an exact match anyway.
      if (!meta->regular) return fail("账号同步记录不能是链接");
      const auto& t = meta->mtime;
      // Seconds are compared first, then nanoseconds. With equal times the name listed later wins.
      if (!newest || t.tv_sec > newest_time.tv_sec ||
          (t.tv_sec == newest_time.tv_sec && t.tv_nsec >= newest_time.tv_nsec)) {
        newest = *directory / name;
        newest_time = t;
      }
    }
    if (newest) {
      chosen = *newest;
    } else {
      chosen = *directory / kReceipts;
      auto legacy = lmeta(chosen);
      // Only a file that is really absent means "no receipt yet". Any other error is reported,
      // because treating it as absence could let local changes be overwritten.
      if (!legacy && legacy.error() == ENOENT) return Out{};
      if (!legacy) return fail("旧版同步记录不可读");
      if (!legacy->regular) return fail("旧版同步记录不能是链接");
    }
  }
  auto text = files::read_all(chosen);
  if (!text) {
    // The file may have been removed between the lookup and the read, and that counts as having no
    // receipt.
    if (!lmeta(chosen) && lmeta(chosen).error() == ENOENT) return Out{};
    return fail("本地同步记录不可读");
  }
  auto line = last_line(*text);
  if (!line) return std::unexpected(line.error());
  // The last line still marks a replacement as running, so the local session may be a mix of old
  // and new and must not be used.
  if (line->restoring) return fail("上次会话替换未完成，已停止启动，请恢复账号环境");
  if (!line->version) return fail("本地同步版本缺失");
  // A receipt without a hash cannot prove that the cookies are unchanged, so it counts as dirty.
  const bool dirty = !line->hash || *line->hash != cookie_sync::cookie_digest(cookies);
  return Out{LocalReceipt{*line->version, dirty}};
}

// Saves what an upload is about to change, so that a lost reply can be settled later from the
// cloud's version and cookies. The file is replaced whole, so each member has at most one intent.
Status AccountRuntime::record_pending(std::int64_t expected_version, std::string_view request_id,
                                      const std::vector<cookie_sync::CookieRecord>& cookies) const {
  if (!directory) return {};
  auto path = member_file(kPending);
  if (!path) return std::unexpected(path.error());
  if (auto meta = lmeta(*path); meta && !meta->regular) return fail("待上传记录归属无效");
  PendingPublication intent;
  intent.account_id = account_id;
  intent.environment_id = claim.environment_id;
  intent.epoch = claim.epoch;
  intent.exit_binding_id = claim.exit_binding_id;
  intent.expected_version = expected_version;
  intent.hash = cookie_sync::cookie_digest(cookies);
  intent.product = std::string(kRuntimeProduct);
  intent.profile_id = profile_id;
  intent.protocol = kRuntimeProtocol;
  intent.request_id = std::string(request_id);
  intent.runtime_id = claim.runtime_id;
  auto written = replace_whole(ops_of(*this), *path, intent.to_text(), 0600);
  if (!written && written.error().step == Step::create) return fail("无法记录上传意图");
  if (!written) return fail("上传意图未持久化");
  return {};
}

// Removes this member's intent; one that is already gone counts as success, so the call can be
// repeated.
Status AccountRuntime::clear_pending() const {
  if (!directory) return {};
  auto path = member_file(kPending);
  if (!path) return std::unexpected(path.error());
  FileOps& ops = ops_of(*this);
  int err = ops.unlink(*path);
  if (err == -ENOENT) return {};
  // Without this sync a crash could bring the removed intent back.
  if (err == 0) err = sync_dir(ops, *directory);
  if (err != 0) return fail("无法完成上传记录");
  return {};
}

// Leaves runtimeId out on purpose: the scan in recover_pending_receipt accepts intents of other
// members, and the own-file path compares the id itself. An unset member does not equal any value,
// so an incomplete intent does not match.
bool AccountRuntime::pending_scope_matches(const PendingPublication& pending) const {
  return pending.protocol == kRuntimeProtocol && pending.product == kRuntimeProduct &&
         pending.account_id == account_id && pending.profile_id == profile_id &&
         pending.environment_id == claim.environment_id && pending.exit_binding_id == claim.exit_binding_id &&
         pending.epoch == claim.epoch;
}

namespace {

// The cloud version is the intent's base or the one right after it.
bool version_follows(std::uint64_t expected, std::int64_t cloud_version) {
  // With a base of 5, cloud versions 5 and 6 pass while 4 and 7 do not. Negative versions are
  // turned away before the cast, which would make them huge.
  if (cloud_version < 0) return false;
  const auto cloud = static_cast<std::uint64_t>(cloud_version);
  if (expected > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return cloud == expected || (expected < static_cast<std::uint64_t>(INT64_MAX) && cloud == expected + 1);
}

}  // namespace

// The complete test for an intent of another member, giving a plain yes or no. The && order
// matters: each optional is tested before it is read, and the version is known to be 0 or more
// before its cast.
bool AccountRuntime::pending_snapshot_matches(const PendingPublication& pending, std::int64_t cloud_version,
                                              const std::vector<cookie_sync::CookieRecord>& cloud_cookies) const {
  return pending.expected_version && *pending.expected_version >= 0 && pending.request_id &&
         !pending.request_id->empty() &&
         version_follows(static_cast<std::uint64_t>(*pending.expected_version), cloud_version) && pending.hash &&
         *pending.hash == cookie_sync::cookie_digest(cloud_cookies);
}

// True when a receipt was recorded because the cloud already holds what an intent wanted to
// upload. This member's own intent is strict, and a bad one is an error; those of other members
// are searched only when there is no own file, and bad ones are skipped.
Result<bool> AccountRuntime::recover_pending_receipt(std::int64_t cloud_version,
                                                     const std::vector<cookie_sync::CookieRecord>& cloud_cookies) const {
  if (!directory) return false;
  if (auto owned = verify_local_owner(); !owned) return std::unexpected(owned.error());
  auto path = member_file(kPending);
  if (!path) return std::unexpected(path.error());

  // Any failure other than a missing file enters this branch and is reported, so an unreadable own
  // intent does not lead to the search below.
  if (auto exists = lmeta(*path); exists || exists.error() != ENOENT) {
    if (!exists) return fail("待上传记录不可读");
    if (!exists->regular) return fail("待上传记录归属无效");
    auto pending = read_pending(*path);
    if (!pending) return std::unexpected(pending.error());
    if (!pending->expected_version || *pending->expected_version < 0) return fail("待上传版本无效");
    if (!pending->request_id || pending->request_id->empty() || !pending->hash) return fail("待上传记录不完整");
    if (!pending_scope_matches(*pending) || pending->runtime_id != claim.runtime_id)
      return fail("待上传记录属于其他账号环境、成员或代次");
    // The cloud does not show this upload. The intent stays on disk and nothing is recorded.
    if (!version_follows(static_cast<std::uint64_t>(*pending->expected_version), cloud_version)) return false;
    if (*pending->hash != cookie_sync::cookie_digest(cloud_cookies)) return false;
    // The receipt is written before the intent is removed. A crash in between leaves both, and the
    // next run can match the intent again; the other order could lose the proof of the upload.
    if (auto recorded = record_local(cloud_version, false, &cloud_cookies); !recorded)
      return std::unexpected(recorded.error());
    if (auto cleared = clear_pending(); !cleared) return std::unexpected(cleared.error());
    return true;
  }

  bool unreadable = false;
  auto names = list_names(*directory, unreadable);
  if (!names) return fail("账号同步记录目录不可读");
  if (unreadable) return fail("账号同步记录不可读");
  const std::string suffix = "-" + std::string(kPending);
  for (const auto& name : *names) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string_view prefix = std::string_view(name).substr(0, name.size() - suffix.size());
    if (!is_uuid(prefix)) continue;
    auto meta = lmeta(*directory / name);
    if (!meta) return fail("待上传记录不可读");
    if (!meta->regular) continue;
    auto pending = read_pending(*directory / name);
    if (!pending) continue;
    // The id in the file name must agree with the one inside, so a copied or renamed file is not
    // accepted.
    if (pending->runtime_id != prefix) continue;
    if (!pending_scope_matches(*pending) || !pending_snapshot_matches(*pending, cloud_version, cloud_cookies)) continue;
    // The receipt goes into this member's own file. The other member's intent is left where it is.
    if (auto recorded = record_local(cloud_version, false, &cloud_cookies); !recorded)
      return std::unexpected(recorded.error());
    return true;
  }
  return false;
}

// True only when the last receipt marks an interrupted restore and the cloud still has the same
// version and cookies, so the restore can be repeated. In other cases pending uploads are settled
// first, and the answer is false or an error.
Result<bool> AccountRuntime::can_resume_restore(std::int64_t cloud_version,
                                                const std::vector<cookie_sync::CookieRecord>& cloud_cookies) const {
  if (!directory) return false;
  auto path = member_file(kReceipts);
  if (!path) return std::unexpected(path.error());
  // Run for its effect on the files: whether an upload was recovered does not matter here, since
  // neither outcome is a restore to resume. Errors are passed on.
  auto recover = [&]() -> Result<bool> {
    auto recovered = recover_pending_receipt(cloud_version, cloud_cookies);
    if (!recovered) return std::unexpected(recovered.error());
    return false;
  };
  auto text = files::read_all(*path);
  if (!text) {
    if (auto meta = lmeta(*path); !meta && meta.error() == ENOENT) return recover();
    return fail("本地同步记录不可读");
  }
  auto line = last_line(*text);
  if (!line) return std::unexpected(line.error());
  if (line->restoring) {
    // An unset version or hash equals nothing, so a restoring line that lacks either ends in the
    // error below.
    if (line->version == cloud_version && line->hash == cookie_sync::cookie_digest(cloud_cookies)) return true;
    return fail("恢复中断后云端快照已变化，请管理员核验账号环境");
  }
  return recover();
}

}  // namespace vorlix::account_claim
