#pragma once
// Conversation history written by an older gateway, converted before a newer one
// starts. The user's whole OpenClaw root is first backed up (a verified tar.gz with an
// inventory of every file), then the runtime's own `vorlix-desktop-migrate.mjs` runs
// under a time limit, its output is kept beside the backup, and the start goes on only
// when its report says the migration is complete and clean.
//
//   if (*has_legacy_sessions(config_dir)) {
//     auto archive = backup_legacy_state(user_root);            // .migration-backups/october-…
//     co_await import_and_validate(rt, node, mjs, user_root, config_dir, *archive);
//   }
//
// Backups live in <user root>/.migration-backups (0700): "<name>.tar.gz",
// "<name>.inventory.json" and the directory "<name>.tar.diagnostics" with
// "migration.stdout" and "migration.stderr". Every file is created new with mode 0600.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlix/agent_runtime/step_error.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

inline constexpr char kMigrationBackupsDir[] = ".migration-backups";
inline constexpr char kMigrationScript[] = "vorlix-desktop-migrate.mjs";

struct MigrationSettings {
  std::chrono::milliseconds script_limit{std::chrono::seconds(660)};
  // Backup sets kept in the backups directory; older ones go once a new one is made.
  std::size_t keep_backups = 3;
};

// Whether a regular file below `dir` (links not followed) is a marker of the older
// layout: "sessions.json", "openclaw-workspace-state.json[.doctor-importing]" or a name
// ending in ".attested[.doctor-importing]". False when `dir` is not a directory.
StepResult<bool> has_legacy_sessions(const fs::path& dir);

// Relative path → {"bytes", "sha256"} for each regular file and {"symlink"} for each link
// below `dir`; ".migration-backups" directly under `root` is left out.
using Inventory = std::map<std::string, nlohmann::json>;
StepStatus inventory(const fs::path& dir, const fs::path& root, Inventory& out);

// A file created new (never over an existing one) with mode 0600, open for writing.
StepResult<files::UniqueFd> private_file(const fs::path& path);

// Archives everything in the user root except the backups directory, checks that
// nothing changed while it was written, writes the inventory beside it and returns the
// archive's path. Then removes the oldest backup sets beyond `keep_backups`.
StepResult<fs::path> backup_legacy_state(const fs::path& user_root, const MigrationSettings& settings = {});

// "<dir>/<name>.tar.gz" → "<dir>/<name>.tar.diagnostics".
fs::path diagnostics_dir_of(const fs::path& archive);

// Runs the runtime's migration script on the backup and accepts only a clean report.
boost::asio::awaitable<StepStatus> import_and_validate(runtime::RunTime rt, fs::path node, fs::path openclaw_mjs,
                                                       fs::path user_root, fs::path config_dir, fs::path archive,
                                                       MigrationSettings settings = {});

// A clean report: the script exited with 0, its output is one JSON document whose
// "/totals/issues" is the integer 0 and whose "ready" is true.
StepStatus validate_report(bool exited_zero, std::string_view output);

}  // namespace vorlix::agent_runtime
