#pragma once
// The local files that let a restore or an upload be adopted safely after a crash,
// all under the app data directory (vorlix::paths::app_data_dir):
//
//   runtime-device-id                                   this installation's device id
//   accounts/{enterprise}/seller/{account}/{environment}/{generation}-{epoch}/
//     account-owner.json                                which account and claim own the directory
//     {runtimeId}-runtime-receipts.jsonl                append-only: cookie sets this member confirmed
//     {runtimeId}-pending-publication.json              an upload sent and not yet confirmed
//     runtime-receipts.jsonl                            the receipts of an earlier format, read only
//
// The AccountRuntime methods (account_runtime.h) that work on these files are blocking
// file calls; callers on the run time wrap them in runtime::on_blocking. A file is never
// left empty or half-written in place: whole files are written to a temporary name,
// synced, then linked (created once) or renamed (replaced) into place, and the directory
// synced; a failing sync fails the operation. Receipts are appended one synced line at a
// time, and a line that could not be written whole is cut off again.
//
// Ids that become directory names must be non-empty ASCII letters, digits, '-' and '_'
// ("账号环境标识无效"). Directories are made 0700, the owner, receipt and pending files 0600.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::account_claim {

// The file-system calls the local files are written with, so that tests can make any
// step fail. Each answers 0 (or a descriptor for `open`) or an errno value made negative.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
  virtual int write(int fd, std::string_view bytes);  // all of it
  virtual int sync(int fd);
  virtual int close(int fd);
  virtual int truncate(int fd, off_t size);
  virtual int mkdir(const std::filesystem::path& path, mode_t mode);
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int unlink(const std::filesystem::path& path);
};

// The system's own calls.
std::shared_ptr<FileOps> system_file_ops();

inline constexpr std::string_view kDeviceIdFile = "runtime-device-id";
inline constexpr std::string_view kOwnerFile = "account-owner.json";

// Non-empty, only A-Z, a-z, 0-9, '-' and '_'.
bool valid_identifier(std::string_view id);

// This installation's device id from `dir` (the app data directory), made once: a
// random UUID (version 4). The loser of a creation race reads the winner's id. A file
// whose text breaks the identifier rule (a trailing newline included) is
// "账号环境标识无效" and is left as it is.
Result<std::string> device_id(const std::filesystem::path& dir, FileOps* ops = nullptr);

// One line of a receipts file, `{"hash":…,"restoring":…,"version":…}` in that order
// and without spaces, as every format so far has written it.
struct ReceiptLine {
  std::optional<std::string> hash;  // the confirmed cookie set's digest; null when not known
  bool restoring = false;           // a restore was started and not yet finished
  // Absent, or an integer beyond the signed 64-bit range, reads as no version: the
  // caller says what that means.
  std::optional<std::int64_t> version;

  // The line with its newline.
  std::string to_line() const;
  // An object; `hash` a string or null, `restoring` a boolean or null, `version` an
  // integer, each may be absent. Anything else is refused (kind invalid) with the
  // member it stumbled on: "invalid type: integer `5`, expected a string".
  static Result<ReceiptLine> from_value(const json::Json& value);
  bool operator==(const ReceiptLine&) const = default;
};

// The pending-publication file: an upload sent and not yet confirmed, with the scope it
// belongs to. Written as canonical JSON (keys in byte order, no spaces). Every member may
// be absent on reading: the caller says which it needs and what a missing one means.
struct PendingPublication {
  std::optional<std::string> account_id;
  std::optional<std::string> environment_id;
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> exit_binding_id;
  std::optional<std::int64_t> expected_version;
  std::optional<std::string> hash;  // the uploaded cookie set's digest
  std::optional<std::string> product;
  std::optional<std::string> profile_id;
  std::optional<std::int64_t> protocol;
  std::optional<std::string> request_id;
  std::optional<std::string> runtime_id;

  std::string to_text() const;
  // An object whose members, where given, have their written kinds (texts, integers);
  // anything else is refused (kind invalid) with the member it stumbled on.
  static Result<PendingPublication> from_value(const json::Json& value);
  bool operator==(const PendingPublication&) const = default;
};

// Should the browser keep its own jar rather than receive the cloud's? Without a
// receipt only while the cloud holds nothing (version 0); a receipt with unsent changes
// and a cloud that moved on is "本地有未上传会话且云端版本已变化，已停止替换".
Result<bool> keep_owned_local(std::int64_t cloud_version, std::int64_t local_version,
                              std::optional<bool> local_dirty);

}  // namespace vorlix::account_claim
