/*
 * Moves legacy session history forward in three stages: detect it, back up the user root, run the
 * runtime's migration script. Detection walks a tree for marker files. The backup hashes the tree,
 * writes a compressed archive, hashes again and refuses if the two inventories differ. The import
 * takes that archive's path, derives a diagnostics directory from it, runs the script and accepts
 * the result only when exit status and JSON report agree. The backup comes first because its path
 * is handed to the script.
 */
#include "vorlix/agent_runtime/session_migration.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "proxy_env.h"
#include "sys_text.h"
#include "vorlix/log/log.h"
#include "vorlix/process/run.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/utf8.h"
#include "vorlix/uuid/random.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;

namespace {

// The migration script's report and its log, kept for diagnostics.
constexpr std::size_t kMaxMigrationOutput = 16 * 1024 * 1024;

constexpr std::size_t kHashChunk = 64 * 1024;

std::unexpected<StepError> io_fail(int err, std::string context) {
  return std::unexpected(step_error(StepErrc::io, detail::sys_text(err)).context(std::move(context)));
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names of a directory in listing order, "." and ".." left out.
StepResult<std::vector<std::string>> list_dir(const fs::path& dir) {
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  if (!d) return io_fail(errno, fmt::format("list {}", dir.string()));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first and tells the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return io_fail(errno, fmt::format("list {}", dir.string()));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Uses lstat, so a symbolic link is reported as a link and the tree walks do not descend through
// one they find.
StepResult<struct stat> kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_fail(errno, fmt::format("stat {}", path.string()));
  return st;
}

// Matches whole names or suffixes, so "main.attested" counts and "attested" does not. Bytes that
// are not UTF-8 are replaced before the comparison.
bool is_marker(std::string_view raw_name) {
  const std::string name = text::utf8_lossy(raw_name);
  return name == "sessions.json" || name == "openclaw-workspace-state.json" ||
         name == "openclaw-workspace-state.json.doctor-importing" || name.ends_with(".attested") ||
         name.ends_with(".attested.doctor-importing");
}

// Content digest and size of a regular file, read through one open descriptor.
StepResult<nlohmann::json> file_record(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return io_fail(errno, fmt::format("open {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail(errno, fmt::format("read {}", path.string()));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  // Taken after the read from the same descriptor, so size and digest describe the same file even
  // if the path was replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno, fmt::format("stat {}", path.string()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return nlohmann::json{{"bytes", static_cast<std::uint64_t>(st.st_size)}, {"sha256", std::move(hex)}};
}

StepResult<std::string> link_target(const fs::path& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  if (ec) return io_fail(ec.value(), fmt::format("read link {}", path.string()));
  return target.string();
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::unexpected<StepError> archive_fail(archive* a, std::string context) {
  const char* why = archive_error_string(a);
  return std::unexpected(step_error(StepErrc::io, why ? why : "archive write failed").context(std::move(context)));
}

// One entry of the user root and, for a directory, everything below it, with the
// metadata of each; links are stored as links.
StepStatus archive_entry_at(archive* tar, const fs::path& path, const std::string& name) {
  auto st = kind_of(path);
  if (!st) return std::unexpected(std::move(st.error()));
  if (S_ISSOCK(st->st_mode)) return {};  // a socket cannot be archived; nothing of it is data
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_stat(entry.get(), &*st);
  archive_entry_copy_pathname(entry.get(), name.c_str());
  files::UniqueFd content;
  if (S_ISLNK(st->st_mode)) {
    auto target = link_target(path);
    if (!target) return std::unexpected(std::move(target.error()));
    archive_entry_copy_symlink(entry.get(), target->c_str());
  } else if (S_ISREG(st->st_mode)) {
    content.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!content) return io_fail(errno, fmt::format("open {}", path.string()));
  }
  // ARCHIVE_WARN is -20, with failed (-25) and fatal (-30) below it, so a warning still lets the
  // entry through.
  if (archive_write_header(tar, entry.get()) < ARCHIVE_WARN) return archive_fail(tar, fmt::format("archive {}", name));
  if (content) {
    std::vector<char> buf(kHashChunk);
    for (;;) {
      const ssize_t n = ::read(content.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_fail(errno, fmt::format("read {}", path.string()));
      if (n == 0) break;
      if (archive_write_data(tar, buf.data(), static_cast<size_t>(n)) < 0) {
        return archive_fail(tar, fmt::format("archive {}", name));
      }
    }
  }
  if (S_ISDIR(st->st_mode)) {
    auto names = list_dir(path);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& child : *names) {
      if (auto r = archive_entry_at(tar, path / child, name + "/" + child); !r) return r;
    }
  }
  return {};
}

// Creates the file through private_file, so an existing path is an error and nothing is
// overwritten. Success means the bytes were written, synced and closed without error.
StepStatus write_private(const fs::path& path, std::string_view bytes) {
  auto fd = private_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail(errno, fmt::format("write {}", path.string()));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd->get()) != 0) return io_fail(errno, fmt::format("sync {}", path.string()));
  if (auto closed = fd->close(); !closed) {
    return std::unexpected(step_error(StepErrc::io, closed.error().message).context(fmt::format("close {}", path.string())));
  }
  return {};
}

// Removes the oldest backup sets (archive, inventory, diagnostics) so that `keep`
// remain, the one just made always among them. Failures are only logged.
void prune_backups(const fs::path& backups, const fs::path& newest, std::size_t keep) {
  // Zero is raised to one, since keep - 1 below would otherwise wrap round and nothing would be
  // pruned.
  keep = std::max<std::size_t>(keep, 1);
  auto names = list_dir(backups);
  if (!names) return;
  struct Set {
    std::string stem;  // "october-…"
    struct timespec mtime {};
  };
  std::vector<Set> older;
  for (const auto& name : *names) {
    if (!name.starts_with("october-") || !name.ends_with(".tar.gz")) continue;
    // The new archive is left out by path and not by age, so it survives even when modification
    // times tie or the clock moved.
    if (backups / name == newest) continue;
    struct stat st {};
    if (::lstat((backups / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    older.push_back({name.substr(0, name.size() - std::string_view(".tar.gz").size()), st.st_mtim});
  }
  if (older.size() < keep) return;
  std::sort(older.begin(), older.end(), [](const Set& a, const Set& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.stem > b.stem;
  });
  // One place belongs to the new set, so keep - 1 older ones stay. With keep 3 and five older
  // sets, indexes 2, 3 and 4 go and indexes 0 and 1 remain.
  for (std::size_t i = keep - 1; i < older.size(); ++i) {
    const auto& stem = older[i].stem;
    std::error_code ec;
    fs::remove(backups / (stem + ".tar.gz"), ec);
    fs::remove(backups / (stem + ".inventory.json"), ec);
    // The name has to match what diagnostics_dir_of makes from the archive path.
    fs::remove_all(backups / (stem + ".tar.diagnostics"), ec);
    if (ec) log::warn("[openclaw migrate] prune backup {} failed: {}", stem, ec.message());
    else log::info("[openclaw migrate] pruned old backup {}", stem);
  }
}

}  // namespace

// Searches depth first and stops at the first marker. A path that is missing or not a directory
// gives false, while a failure to list or stat anything reached on the way is returned as an error
// and not as "no".
StepResult<bool> has_legacy_sessions(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  auto names = list_dir(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    auto st = kind_of(path);
    if (!st) return std::unexpected(std::move(st.error()));
    if (S_ISDIR(st->st_mode)) {
      auto below = has_legacy_sessions(path);
      if (!below || *below) return below;
    } else if (S_ISREG(st->st_mode) && is_marker(name)) {
      return true;
    }
  }
  return false;
}

// Fills `out` with one record per regular file (size and SHA-256) or link (target text), keyed by
// path relative to `root`. Directories leave no record of their own, and other kinds, such as
// sockets, are skipped. Earlier entries in `out` are not cleared, so a caller that wants to
// compare two inventories starts each with an empty one.
StepStatus inventory(const fs::path& dir, const fs::path& root, Inventory& out) {
  auto names = list_dir(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    // Only the backup directory at the top is skipped: the archive appears there between the two
    // inventories, and counting it would make them differ. The same name deeper down is still
    // recorded.
    if (dir == root && name == kMigrationBackupsDir) continue;
    const fs::path path = dir / name;
    const std::string key = text::utf8_lossy(path.lexically_relative(root).string());
    auto st = kind_of(path);
    if (!st) return std::unexpected(std::move(st.error()));
    if (S_ISDIR(st->st_mode)) {
      if (auto r = inventory(path, root, out); !r) return r;
    } else if (S_ISREG(st->st_mode)) {
      auto record = file_record(path);
      if (!record) return std::unexpected(std::move(record.error()));
      out[key] = std::move(*record);
    } else if (S_ISLNK(st->st_mode)) {
      auto target = link_target(path);
      if (!target) return std::unexpected(std::move(target.error()));
      out[key] = nlohmann::json{{"symlink", text::utf8_lossy(*target)}};
    }
  }
  return {};
}

// O_EXCL refuses a path that exists, even a dangling link, so on success the caller owns a new
// file open for writing.
StepResult<files::UniqueFd> private_file(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return io_fail(errno, fmt::format("create {}", path.string()));
  // Created new, so only the mask could have narrowed it; never wider than 0600.
  if (::fchmod(fd.get(), 0600) != 0) return io_fail(errno, fmt::format("chmod {}", path.string()));
  return fd;
}

// Only the last extension is replaced: "october-ab.tar.gz" becomes "october-ab.tar.diagnostics".
fs::path diagnostics_dir_of(const fs::path& archive) {
  fs::path out = archive;
  out.replace_extension("diagnostics");
  return out;
}

// Returns the archive path only after the archive is synced and closed, the second inventory
// equals the first and the listing is stored. Old sets are pruned after all of that, so a failed
// attempt costs no earlier backup.
StepResult<fs::path> backup_legacy_state(const fs::path& user_root, const MigrationSettings& settings) {
  const fs::path backups = user_root / kMigrationBackupsDir;
  if (int err = detail::make_dirs(backups); err != 0) return io_fail(err, fmt::format("mkdir {}", backups.string()));
  if (::chmod(backups.c_str(), 0700) != 0) return io_fail(errno, fmt::format("chmod {}", backups.string()));
  auto tag = uuid::random_hex(8);
  if (!tag) return io_fail(tag.error().value(), "random source");
  const std::string name = fmt::format("october-{}", *tag);
  const fs::path archive_path = backups / (name + ".tar.gz");

  // Compared with a second inventory taken after the archive is closed: equal ones show that file
  // contents, sizes and link targets were the same at both ends.
  Inventory before;
  if (auto r = inventory(user_root, user_root, before); !r) return std::unexpected(std::move(r.error()));

  {
    // `fd` is declared before `tar` and so outlives it; freeing a writer that was not closed, as
    // on an early return, may still write to the descriptor.
    auto fd = private_file(archive_path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::unique_ptr<archive, ArchiveFree> tar(archive_write_new());
    archive_write_set_format_pax_restricted(tar.get());
    archive_write_add_filter_gzip(tar.get());
    archive_write_set_filter_option(tar.get(), "gzip", "compression-level", "6");
    archive_write_set_bytes_per_block(tar.get(), 0);
    if (archive_write_open_fd(tar.get(), fd->get()) != ARCHIVE_OK) return archive_fail(tar.get(), "open backup archive");
    auto names = list_dir(user_root);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& entry : *names) {
      // The archive being written lies in this directory and must not include itself.
      if (entry == kMigrationBackupsDir) continue;
      if (auto r = archive_entry_at(tar.get(), user_root / entry, entry); !r) return std::unexpected(std::move(r.error()));
    }
    // Closing writes the end-of-archive marker and flushes the compressor, so it has to succeed
    // before the sync.
    if (archive_write_close(tar.get()) != ARCHIVE_OK) return archive_fail(tar.get(), "finish backup archive");
    if (::fsync(fd->get()) != 0) return io_fail(errno, fmt::format("sync {}", archive_path.string()));
    if (auto closed = fd->close(); !closed) {
      return std::unexpected(step_error(StepErrc::io, closed.error().message).context("close backup archive"));
    }
  }

  Inventory after;
  if (auto r = inventory(user_root, user_root, after); !r) return std::unexpected(std::move(r.error()));
  if (after != before) return step_fail(StepErrc::migration, "identity state changed while backing up; refusing migration");

  const nlohmann::json listing(before);
  if (auto r = write_private(backups / (name + ".inventory.json"), listing.dump(2)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  log::info("[openclaw migrate] legacy state backed up to {}", archive_path.string());
  prune_backups(backups, archive_path, settings.keep_backups);
  return archive_path;
}

// Three things must hold together: a zero exit, an integer /totals/issues equal to 0 and a boolean
// `ready` that is true. A missing or wrongly typed field counts as failure, so 0.0 issues or a
// `ready` of "true" in quotes is refused. Output that is not JSON fails earlier, whatever the exit
// status was.
StepStatus validate_report(bool exited_zero, std::string_view output) {
  nlohmann::json report;
  try {
    report = nlohmann::json::parse(output);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(step_error(StepErrc::migration, e.what()).context("invalid official migration report"));
  }
  const auto issues_ptr = nlohmann::json::json_pointer("/totals/issues");
  const bool no_issues = report.contains(issues_ptr) && report.at(issues_ptr).is_number_integer() &&
                         report.at(issues_ptr) == 0;
  const bool ready = report.is_object() && report.contains("ready") && report["ready"].is_boolean() &&
                     report["ready"].get<bool>();
  if (exited_zero && no_issues && ready) return {};
  return step_fail(StepErrc::migration, "official session migration did not complete cleanly");
}

// Arguments are taken by value because the coroutine suspends and must own them past the caller's
// expression. File work goes to rt.blocking, so it does not hold up the I/O executor.
asio::awaitable<StepStatus> import_and_validate(runtime::RunTime rt, fs::path node, fs::path openclaw_mjs,
                                                fs::path user_root, fs::path config_dir, fs::path archive,
                                                MigrationSettings settings) {
  const fs::path diagnostics = diagnostics_dir_of(archive);
  auto prepare = [](const fs::path& diagnostics, const fs::path& openclaw_mjs,
                    const fs::path& archive) -> StepResult<fs::path> {
    // mkdir fails if the directory exists, so one archive serves one import attempt; a retry needs
    // a new backup.
    if (::mkdir(diagnostics.c_str(), 0700) != 0) return io_fail(errno, fmt::format("mkdir {}", diagnostics.string()));
    if (::chmod(diagnostics.c_str(), 0700) != 0) return io_fail(errno, fmt::format("chmod {}", diagnostics.string()));
    const fs::path entry_dir = openclaw_mjs.parent_path();
    if (entry_dir.empty()) return step_fail(StepErrc::migration, "runtime entry directory missing");
    const fs::path script = entry_dir / kMigrationScript;
    // Checked before the launch, so a runtime without the script gives a message that asks for an
    // update and names the backup, and not a bare script error.
    if (std::error_code ec; !fs::is_regular_file(script, ec)) {
      return step_fail(StepErrc::migration,
                       fmt::format("this runtime lacks the guarded desktop migration entry; update the runtime before "
                                   "upgrading existing history (backup: {})",
                                   archive.string()));
    }
    return script;
  };
  auto script = co_await runtime::on_blocking(rt.blocking, prepare, diagnostics, openclaw_mjs, archive);
  if (!script) co_return std::unexpected(std::move(script.error()));

  auto cmd = process::command(node.string());
  cmd.arg(script->string()).arg("--backup").arg(archive.string()).stdin_(process::Stdio::null);
  cmd.env("OPENCLAW_HOME", user_root.string());
  cmd.env("OPENCLAW_STATE_DIR", (config_dir / "state").string());
  cmd.env("OPENCLAW_CONFIG_PATH", (config_dir / "openclaw.json").string());
  cmd.env("VORLIX_OPENCLAW_HOME", user_root.string());
  cmd.env("OPENCLAW_NO_RESPAWN", "1");
  cmd.env("NO_PROXY", detail::kLoopbackHosts).env("no_proxy", detail::kLoopbackHosts);
  detail::remove_proxy_env(cmd);
  log::info("[openclaw migrate] running {} --backup {}", script->string(), archive.string());
  const runtime::TimeLimit limit = settings.script_limit;
  const std::optional<asio::any_io_executor> reaper = rt.blocking;
  auto ran = co_await process::run_captured(rt.io, std::move(cmd), limit, kMaxMigrationOutput, reaper);
  if (!ran) co_return step_fail(StepErrc::io, ran.error().message);
  if (ran->timed_out) co_return step_fail(StepErrc::migration, "official migration timed out; backup retained");

  const process::Output output = std::move(ran->output);
  // Output is stored before it is judged, so a refused migration still leaves both streams to
  // read. Failing to store them fails the step too, even when the script succeeded.
  auto keep = [](const fs::path& diagnostics, const process::Output& output) -> StepStatus {
    if (auto r = write_private(diagnostics / "migration.stdout", output.stdout_text); !r) return r;
    return write_private(diagnostics / "migration.stderr", output.stderr_text);
  };
  if (auto kept = co_await runtime::on_blocking(rt.blocking, keep, diagnostics, output); !kept) {
    co_return std::unexpected(std::move(kept.error()));
  }
  // Death by signal is treated like a non-zero exit.
  if (auto valid = validate_report(output.exit_code == 0 && !output.signal, output.stdout_text); !valid) {
    co_return std::unexpected(std::move(valid.error())
                                  .context(fmt::format("history migration refused; backup: {}; diagnostics: {}",
                                                       archive.string(), diagnostics.string())));
  }
  log::info("[openclaw migrate] history migration complete (backup: {})", archive.string());
  co_return StepStatus{};
}

}  // namespace vorlix::agent_runtime
