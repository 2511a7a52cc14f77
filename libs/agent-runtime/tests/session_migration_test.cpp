// History of the older layout: finding it, the verified backup of the user's root (and
// how many are kept), the runtime's conversion script and its report.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlix/agent_runtime/session_migration.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent directories, then replaces whatever the file held. The stream is a
// temporary, so the text is flushed and the file closed before the function returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Uses lstat so that a symlink would report its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits too, so an unexpected one makes a comparison with 0700 or 0600
// fail.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct ArchivedEntry {
  mode_t type = 0;
  mode_t perm = 0;
  std::string content;  // a file's bytes, a link's target
};

// Everything a tar.gz holds, by name.
std::map<std::string, ArchivedEntry> read_archive(const fs::path& file) {
  std::map<std::string, ArchivedEntry> out;
  // The deleter frees the reader on every way out, including the early return when the file can't
  // be opened. That return gives an empty map, which the comparison of stored names then reports.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) return out;
  archive_entry* e = nullptr;
  // Stops at the end of the archive and equally at the first header that does not read as
  // ARCHIVE_OK, so a damaged archive shows up as missing entries rather than as an error.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    ArchivedEntry entry{archive_entry_filetype(e), archive_entry_perm(e), {}};
    if (entry.type == AE_IFLNK) {
      entry.content = archive_entry_symlink(e);
    } else if (entry.type == AE_IFREG) {
      char buf[4096];
      // archive_read_data returns 0 at the end of an entry and a negative value on failure; both
      // end the loop, leaving the bytes read so far.
      for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) entry.content.append(buf, n);
    }
    out[archive_entry_pathname(e)] = std::move(entry);
  }
  return out;
}

// Directory iteration has no defined order, so the names are sorted to be comparable with a fixed
// list. A missing directory throws, which fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LegacyMarkers, FoundByNameInRegularFilesOnly) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool legacy;
  };
  // Each row builds its own directory and says whether history should be found there. The first
  // row creates nothing: a missing directory has to be a plain "no", because the loop asserts
  // success before it looks at the answer. The near misses are "sessions.json.bak", which only
  // starts like a marker, and "attested", which lacks the dot of the ".attested" ending.
  const Case cases[] = {
      {"missing directory", [](const fs::path&) {}, false},
      {"empty directory", [](const fs::path& d) { fs::create_directories(d); }, false},
      {"sessions.json four levels down", [](const fs::path& d) { write(d / "a" / "b" / "c" / "d" / "sessions.json", "{}"); }, true},
      {"workspace state", [](const fs::path& d) { write(d / "openclaw-workspace-state.json", "{}"); }, true},
      {"workspace state being imported",
       [](const fs::path& d) { write(d / "w" / "openclaw-workspace-state.json.doctor-importing", ""); }, true},
      {"an attestation", [](const fs::path& d) { write(d / "agent-1" / "SOUL.md.attested", ""); }, true},
      {"an attestation being imported", [](const fs::path& d) { write(d / "x.attested.doctor-importing", ""); }, true},
      {"other files only", [](const fs::path& d) { write(d / "sessions.json.bak", ""); write(d / "attested", ""); }, false},
      {"a directory named like a marker", [](const fs::path& d) { fs::create_directories(d / "sessions.json"); }, false},
      {"a link named like a marker",
       [](const fs::path& d) {
         write(d / "real.txt", "");
         fs::create_symlink(d / "real.txt", d / "sessions.json");
       },
       false},
      {"a link to a directory full of markers",
       [&dir](const fs::path& d) {
         // The marker lies outside the directory being searched, so it could be found only by
         // following the link.
         write(dir / "elsewhere" / "sessions.json", "{}");
         fs::create_directories(d);
         fs::create_directory_symlink(dir / "elsewhere", d / "linked");
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered directory for each row keeps one row's markers from being seen by the next.
    const auto d = dir / ("case-" + std::to_string(n++));
    c.make(d);
    auto r = has_legacy_sessions(d);
    ASSERT_TRUE(r) << c.what << ": " << r.error().full();
    EXPECT_EQ(*r, c.legacy) << c.what;
  }
}

TEST(MigrationReport, OnlyACompleteCleanReportPasses) {
  struct Case {
    bool exited_zero;
    const char* output;
    const char* error;  // empty: accepted
  };
  const char* unclean = "official session migration did not complete cleanly";
  // A report passes only with a zero exit, a boolean true for "ready" and an integer 0 for
  // "totals.issues". The values 0.0, "0" and "true" look right but have the wrong type, and an
  // absent "totals" is not taken as no issues. The last two rows are not a single JSON document,
  // so they fail at parsing and get the other message.
  const Case cases[] = {
      {true, R"({"ready": true, "totals": {"issues": 0}, "moved": 3})", ""},
      {true, "\n{\"totals\":{\"issues\":0},\"ready\":true}\n", ""},
      {true, R"({"ready": true, "totals": {"issues": 1}})", unclean},
      {true, R"({"ready": false, "totals": {"issues": 0}})", unclean},
      {true, R"({"ready": true, "totals": {"issues": 0.0}})", unclean},
      {true, R"({"ready": true, "totals": {"issues": "0"}})", unclean},
      {true, R"({"ready": "true", "totals": {"issues": 0}})", unclean},
      {true, R"({"ready": true})", unclean},
      {true, R"([0])", unclean},
      {false, R"({"ready": true, "totals": {"issues": 0}})", unclean},
      {true, "migrating...\n{\"ready\": true, \"totals\": {\"issues\": 0}}", "invalid official migration report"},
      {true, "", "invalid official migration report"},
  };
  for (const auto& c : cases) {
    auto r = validate_report(c.exited_zero, c.output);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << c.output << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.output;
      // Only the outermost message is compared, because a parse failure carries further detail
      // behind it that the table does not spell out.
      EXPECT_EQ(r.error().outermost(), c.error) << c.output;
      EXPECT_EQ(r.error().kind, StepErrc::migration);
    }
  }
}

// Builds a user's root with one of each thing a backup has to handle: files of 2, 3 and 0 bytes, a
// relative symlink and an empty directory. The backups directory lies inside the root being
// archived, so the archiver has to leave it out or each backup would contain the earlier ones.
class MigrationBackup : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  fs::path root = home.path() / "users" / "0123456789abcdef";
  fs::path backups = root / ".migration-backups";

  void SetUp() override {
    write(root / ".openclaw" / "openclaw.json", "{}");
    write(root / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json", "abc");
    write(root / "openclaw-agents" / "main" / "SOUL.md", "");
    // Sets 0600 explicitly, so the permission later read from the archive does not depend on the
    // umask of whoever runs the tests.
    fs::permissions(root / "openclaw-agents" / "main" / "SOUL.md", fs::perms::owner_read | fs::perms::owner_write);
    // The target is relative to the link's own directory and leads to the real agents directory.
    // Both the archive and the inventory have to record this text as it is, not the files behind
    // it.
    fs::create_symlink("../.openclaw/agents", root / "openclaw-agents" / "link");
    fs::create_directories(root / "empty");
  }
};

TEST_F(MigrationBackup, ArchivesTheRootWithAnInventoryOfEveryFile) {
  write(backups / "notes.txt", "kept");  // earlier backups are never archived again
  auto archive = backup_legacy_state(root);
  ASSERT_TRUE(archive) << archive.error().full();
  EXPECT_EQ(archive->parent_path(), backups);
  const std::string name = archive->filename().string();
  EXPECT_TRUE(name.starts_with("october-")) << name;
  // The prefix has 8 characters and ".tar.gz" has 7, which leaves exactly 16 for the part that
  // differs between backups: 31 in all.
  EXPECT_EQ(name.size(), std::string("october-").size() + 16 + 7) << name;
  EXPECT_EQ(mode_of(backups), 0700u);
  EXPECT_EQ(mode_of(*archive), 0600u);

  // Cuts off the 7 characters of ".tar.gz". path::stem() would remove only ".gz" and leave ".tar"
  // in the name of the inventory.
  const auto stem = name.substr(0, name.size() - 7);
  const auto inventory_file = backups / (stem + ".inventory.json");
  EXPECT_EQ(mode_of(inventory_file), 0600u);
  const std::string listing = files::read_all(inventory_file).value();
  // Files are listed with their size and SHA-256, links with their target only. Directories have
  // no entry, so "empty" is missing here although the archive holds it. The three digests are
  // those of "abc", "{}" and no bytes at all, matching what SetUp wrote.
  const nlohmann::json expected = {
      {".openclaw/agents/main/sessions/sessions.json",
       {{"bytes", 3}, {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}},
      {".openclaw/openclaw.json",
       {{"bytes", 2}, {"sha256", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"}}},
      {"openclaw-agents/main/SOUL.md",
       {{"bytes", 0}, {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
      {"openclaw-agents/link", {{"symlink", "../.openclaw/agents"}}},
  };
  // Compared as text and not as parsed JSON, so the key order, the indentation and the lack of a
  // final newline are all part of the check.
  EXPECT_EQ(listing, expected.dump(2)) << "sorted keys, two-space indentation";

  const auto entries = read_archive(*archive);
  std::vector<std::string> stored;
  // The map hands out its names sorted, so this checks which entries exist and not the order in
  // which they were written. An entry from the backups directory would appear here as an extra
  // name.
  for (const auto& [path, _] : entries) stored.push_back(path);
  // (tar writes a directory's name with a "/" at its end)
  EXPECT_EQ(stored, (std::vector<std::string>{".openclaw/", ".openclaw/agents/", ".openclaw/agents/main/",
                                              ".openclaw/agents/main/sessions/",
                                              ".openclaw/agents/main/sessions/sessions.json",
                                              ".openclaw/openclaw.json", "empty/", "openclaw-agents/",
                                              "openclaw-agents/link", "openclaw-agents/main/",
                                              "openclaw-agents/main/SOUL.md"}));
  EXPECT_EQ(entries.at(".openclaw/agents/main/sessions/sessions.json").content, "abc");
  EXPECT_EQ(entries.at("openclaw-agents/link").type, static_cast<mode_t>(AE_IFLNK));
  EXPECT_EQ(entries.at("openclaw-agents/link").content, "../.openclaw/agents");
  EXPECT_EQ(entries.at("openclaw-agents/main/SOUL.md").perm, 0600u);
  EXPECT_EQ(entries.at("empty/").type, static_cast<mode_t>(AE_IFDIR));
  EXPECT_EQ(files::read_all(backups / "notes.txt").value(), "kept");
}

// Makes four backups with a limit of two, so the third and fourth calls each have an old one to
// drop. Everything belonging to a dropped backup has to go with it: archive, inventory and
// diagnostics directory. A file that is not a backup stays.
TEST_F(MigrationBackup, OnlyTheNewestFewAreKept) {
  const MigrationSettings keep_two{.keep_backups = 2};
  std::vector<fs::path> made;
  for (int i = 0; i < 4; ++i) {
    auto archive = backup_legacy_state(root, keep_two);
    ASSERT_TRUE(archive) << archive.error().full();
    if (!made.empty()) {
      EXPECT_NE(*archive, made.back()) << "every backup has a name of its own";
    }
    made.push_back(*archive);
    fs::create_directories(diagnostics_dir_of(*archive));
    // Ordered by time even on a coarse clock.
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(10 - i);
    // Ages run from 10 hours for the first backup to 7 for the last. When the fourth is made, the
    // others are 10, 9 and 8 hours old, so the one of 8 hours is the second newest and is kept.
    fs::last_write_time(*archive, t);
  }
  write(backups / "notes.txt", "not a backup");
  auto stem = [](const fs::path& a) { return a.filename().string().substr(0, a.filename().string().size() - 7); };
  std::vector<std::string> expected = {"notes.txt"};
  // Two backups with three names each, plus notes.txt, make seven names in the directory.
  for (const auto& a : {made[2], made[3]}) {
    expected.push_back(stem(a) + ".inventory.json");
    expected.push_back(stem(a) + ".tar.diagnostics");
    expected.push_back(stem(a) + ".tar.gz");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(backups), expected);
}

TEST_F(MigrationBackup, AFileChangingWhileArchivedRefusesTheMigration) {
  // Enough content that writing the archive takes a while; the change comes once the
  // archive exists.
  {
    // Random bytes hardly compress, so the 24 chunks of 1 MiB have to pass through the archiver
    // almost at full size. That gives the writer thread time to act.
    std::ifstream random("/dev/urandom", std::ios::binary);
    fs::create_directories(root / ".openclaw" / "state");
    std::ofstream big(root / ".openclaw" / "state" / "big.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (int i = 0; i < 24; ++i) {
      random.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      if (fs::exists(backups)) {
        for (const auto& e : fs::directory_iterator(backups)) {
          // Waits for the archive's own name to appear, which means that archiving has begun. The
          // change is made once and the thread ends; "changed" differs from "abc" in both length
          // and digest.
          if (e.path().string().ends_with(".tar.gz")) {
            write(root / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json", "changed");
            return;
          }
        }
      }
      std::this_thread::yield();
    }
  });
  auto archive = backup_legacy_state(root);
  // Ends the writer's loop in case no archive ever appeared. The join has to come before the
  // assertion, since a failed ASSERT returns from the test and destroying a thread that is still
  // joinable terminates the program.
  stop = true;
  writer.join();
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().full(), "identity state changed while backing up; refusing migration");
  const auto names = names_in(backups);
  ASSERT_EQ(names.size(), 1u) << "the archive stays, no inventory is written";
  EXPECT_TRUE(names[0].ends_with(".tar.gz"));
}

// Adds a runtime directory and a finished backup to the root made by the base fixture. The base
// SetUp has to run first, because the backup is taken of the files it writes.
class MigrationScript : public MigrationBackup {
 protected:
  fs::path runtime = home.path() / "runtime-1";
  fs::path archive;

  void SetUp() override {
    MigrationBackup::SetUp();
    write(runtime / "openclaw.mjs", "// gateway\n");
    archive = backup_legacy_state(root).value();
  }
  // The script is run by /bin/sh in the place of node.
  void script(const std::string& body) { write(runtime / kMigrationScript, body); }
  // Runs the import to its end on the calling thread. /bin/sh takes the place of node, so each
  // test can give the migration script as a few shell lines; a test that never calls script() runs
  // against a runtime without one.
  StepStatus run(MigrationSettings settings = {}) {
    return testsupport::block_on(import_and_validate(testsupport::run_time(), "/bin/sh", runtime / "openclaw.mjs", root,
                                                     root / ".openclaw", archive, settings));
  }
  fs::path diagnostics() { return diagnostics_dir_of(archive); }
};

TEST_F(MigrationScript, ACleanReportPassesAndItsOutputIsKept) {
  // The script prints its arguments and environment to stderr, which leaves stdout free for the
  // report alone. The mv stands for the conversion: it shows that the script works on the user's
  // real files. "${HTTPS_PROXY-unset}" prints "unset" only if the variable is absent, so an empty
  // value would be noticed too.
  script(
      "echo \"args=$*\" >&2\n"
      "echo \"home=$OPENCLAW_HOME state=$OPENCLAW_STATE_DIR config=$OPENCLAW_CONFIG_PATH\" >&2\n"
      "echo \"vhome=$VORLIX_OPENCLAW_HOME respawn=$OPENCLAW_NO_RESPAWN no_proxy=$NO_PROXY/$no_proxy "
      "proxy=${HTTPS_PROXY-unset}\" >&2\n"
      "mv \"$OPENCLAW_HOME/.openclaw/agents/main/sessions/sessions.json\" \"$OPENCLAW_HOME/.openclaw/agents/main/sessions/db\"\n"
      "echo '{\"ready\": true, \"totals\": {\"issues\": 0, \"sessions\": 1}}'\n");
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:1", 1);
  // HTTPS_PROXY is set in the test's own environment just for this call; the script must still see
  // it unset.
  auto r = run();
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(r) << r.error().full();
  // stem() takes off only ".gz", so the directory is called "<name>.tar.diagnostics".
  EXPECT_EQ(diagnostics(), archive.parent_path() / (archive.stem().string() + ".diagnostics"));
  EXPECT_EQ(mode_of(diagnostics()), 0700u);
  EXPECT_EQ(mode_of(diagnostics() / "migration.stdout"), 0600u);
  EXPECT_EQ(mode_of(diagnostics() / "migration.stderr"), 0600u);
  EXPECT_EQ(files::read_all(diagnostics() / "migration.stdout").value(),
            "{\"ready\": true, \"totals\": {\"issues\": 0, \"sessions\": 1}}\n");
  const auto c = root / ".openclaw";
  EXPECT_EQ(files::read_all(diagnostics() / "migration.stderr").value(),
            "args=--backup " + archive.string() + "\nhome=" + root.string() + " state=" + (c / "state").string() +
                " config=" + (c / "openclaw.json").string() + "\nvhome=" + root.string() +
                " respawn=1 no_proxy=localhost,127.0.0.1,::1/localhost,127.0.0.1,::1 proxy=unset\n");
  EXPECT_TRUE(fs::exists(c / "agents" / "main" / "sessions" / "db"));
}

// Goes through the failures one after another on the same backup. Each run creates the diagnostics
// directory, so it is removed before the next one; the last run leaves it in place on purpose.
TEST_F(MigrationScript, WhatTheStartIsRefusedFor) {
  // No script in this runtime: named with the backup, the diagnostics directory empty.
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "this runtime lacks the guarded desktop migration entry; update the runtime before upgrading existing "
            "history (backup: " + archive.string() + ")");
  EXPECT_TRUE(fs::is_directory(diagnostics()));
  EXPECT_TRUE(fs::is_empty(diagnostics()));

  // An unclean report: refused; the user's files stay as the script left them.
  fs::remove_all(diagnostics());
  script("echo 'bad session file' >&2\necho '{\"ready\": false, \"totals\": {\"issues\": 2}}'\nexit 1\n");
  r = run();
  ASSERT_FALSE(r);
  const std::string refused = "history migration refused; backup: " + archive.string() +
                              "; diagnostics: " + diagnostics().string();
  EXPECT_EQ(r.error().full(), refused + ": official session migration did not complete cleanly");
  EXPECT_EQ(files::read_all(diagnostics() / "migration.stderr").value(), "bad session file\n");
  // This script never touched the history, so the old content must still be there: a refusal
  // neither converts nor deletes anything itself.
  EXPECT_EQ(files::read_all(root / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json").value(), "abc");

  // Output that is not one JSON document.
  fs::remove_all(diagnostics());
  script("echo 'starting'\necho '{\"ready\": true, \"totals\": {\"issues\": 0}}'\n");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with(refused + ": invalid official migration report: ")) << r.error().full();

  // A script past its time limit is killed; no output is kept.
  fs::remove_all(diagnostics());
  const auto pid_file = home.path() / "script.pid";
  // The shell writes its own pid before it sleeps, so the test can look for that process after the
  // time limit of one second.
  script("echo $$ > '" + pid_file.string() + "'\nsleep 1000\n");
  r = run({.script_limit = 1s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "official migration timed out; backup retained");
  EXPECT_FALSE(fs::exists(diagnostics() / "migration.stdout"));
  const int pid = std::stoi(files::read_all(pid_file).value_or("0"));
  // Signal 0 only asks whether the pid exists. A killed process that nobody has waited for would
  // still exist, so a failing call shows that it was reaped as well. If the script was killed
  // before writing its pid, the value 0 skips the call, which would otherwise address the test's
  // own process group.
  EXPECT_TRUE(pid <= 0 || ::kill(pid, 0) != 0) << "the script has been killed and reaped";

  // A diagnostics directory that already exists is never reused.
  r = run();
  ASSERT_FALSE(r);
  // The io kind sets this refusal apart from a failed report, which has the kind migration.
  EXPECT_EQ(r.error().kind, StepErrc::io);
}

}  // namespace
}  // namespace vorlix::agent_runtime
