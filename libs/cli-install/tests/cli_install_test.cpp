/*
 * Runs the installer and the tool link against a temporary home directory made anew for each test.
 * The cases write small text files as programs, install, and then check the returned path, the
 * bytes, the mode and any temporary files left in the target's directory. One case installs over a
 * real running executable, and the last follows the link through the lookup that the installed
 * program uses.
 */
#include "vorlix/cli_install/cli_install.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/files/files.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::cli_install {
namespace {

namespace pw_cli = playwright_runner::pw_cli;

// Keeps the permission bits and drops the file type: 0100755 becomes 0755. A file that cannot be
// examined gives 0, which matches no mode expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) { return files::read_all(p).value_or("<unreadable>"); }

// A failed ASSERT here returns from this helper only; the calling test is marked as failed but
// runs on.
void write_text(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  ASSERT_TRUE(files::create_dirs(p.parent_path()));
  ASSERT_TRUE(files::write_in_place(p, bytes, mode));
  // Sets the mode outright, so the file ends with exactly `mode` whatever the write left.
  ASSERT_TRUE(files::set_mode(p, mode));
}

// A directory that cannot be opened gives an empty list, not an exception.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(".vorlix-cli-install-")) names.push_back(entry.path().filename());
  }
  return names;
}

class CliInstall : public ::testing::Test {
 protected:
  // Spelled out instead of calling install_target(), so the tests check that function's result
  // independently.
  fs::path target() const { return home.path() / ".local" / "bin" / "vorlix"; }
  fs::path resources() const { return home.path() / "app" / "resources"; }
  fs::path development() const { return home.path() / "src" / "desktop"; }
  fs::path development_program() const { return development() / "binaries" / development_program_name(); }

  testsupport::TempHome home;
};

TEST_F(CliInstall, NamesItsTargetAndDevelopmentProgram) {
  EXPECT_EQ(install_target(), target());
  EXPECT_TRUE(development_program_name().starts_with("vorlix-"));
  EXPECT_TRUE(development_program_name().ends_with("-unknown-linux-gnu"));
}

TEST_F(CliInstall, NothingToInstallLeavesNothing) {
  EXPECT_EQ(install_vorlix_cli(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(install_vorlix_cli(resources(), development()), std::nullopt);
  EXPECT_FALSE(fs::exists(target()));
  // With no readable candidate the copy stops before it creates the target's directories.
  EXPECT_FALSE(fs::exists(target().parent_path())) << "no directory made for nothing";
}

TEST_F(CliInstall, InstallsTheResourceCopyWithItsDirectoriesAndMode0755) {
  // The source is 0600, so the 0755 expected below cannot have been copied from it.
  write_text(resources() / "vorlix", "program v1", 0600);
  write_text(development_program(), "development build", 0755);
  EXPECT_EQ(install_vorlix_cli(resources(), development()), target());
  EXPECT_EQ(read_text(target()), "program v1");
  EXPECT_EQ(mode_of(target()), 0755u);
  EXPECT_TRUE(leftovers(target().parent_path()).empty());
}

TEST_F(CliInstall, FallsBackToTheDevelopmentProgram) {
  write_text(development_program(), "development build", 0755);
  EXPECT_EQ(install_vorlix_cli(std::nullopt, development()), target());
  EXPECT_EQ(read_text(target()), "development build");
  // A resource directory without the program, or holding a directory of that name.
  ASSERT_TRUE(files::create_dirs(resources() / "vorlix"));
  // New bytes, so the second install has to write and cannot pass on the result of the first.
  write_text(development_program(), "development build 2", 0755);
  EXPECT_EQ(install_vorlix_cli(resources(), development()), target());
  EXPECT_EQ(read_text(target()), "development build 2");
}

TEST_F(CliInstall, AnUnchangedProgramIsLeftUntouched) {
  write_text(resources() / "vorlix", "same bytes");
  // Mode 0700 and the old time set below are both traces that a rewrite would erase: it would
  // leave 0755 and the current time.
  write_text(target(), "same bytes", 0700);
  const timeval old_times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimes(target().c_str(), old_times), 0);
  EXPECT_EQ(install_vorlix_cli(resources(), std::nullopt), target());
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
  EXPECT_EQ(mode_of(target()), 0700u);
}

TEST_F(CliInstall, AChangedOrReadOnlyProgramIsReplaced) {
  write_text(resources() / "vorlix", "new");
  // A read-only program can be replaced because a rename needs write permission on the directory,
  // not on the file.
  for (mode_t old_mode : {0644u, 0444u}) {
    // The mode is printed in decimal: 0644 gives "old 420" and 0444 gives "old 292".
    write_text(target(), "old " + std::to_string(old_mode), old_mode);
    EXPECT_EQ(install_vorlix_cli(resources(), std::nullopt), target()) << old_mode;
    EXPECT_EQ(read_text(target()), "new");
    EXPECT_EQ(mode_of(target()), 0755u);
  }
}

TEST_F(CliInstall, StepsOverALeftoverTemporaryFile) {
  write_text(resources() / "vorlix", "program");
  // The first name the installer tries in this process; finding it taken, it moves on to number 1.
  const fs::path leftover = target().parent_path() / (".vorlix-cli-install-" + std::to_string(::getpid()) + "-0.tmp");
  write_text(leftover, "left by a crash");
  EXPECT_EQ(install_vorlix_cli(resources(), std::nullopt), target());
  EXPECT_EQ(read_text(target()), "program");
  EXPECT_EQ(read_text(leftover), "left by a crash") << "someone else's file is never written";
  // The one entry is the planted leftover, as the installer's own temporary file was renamed to
  // the target.
  EXPECT_EQ(leftovers(target().parent_path()).size(), 1u);
}

TEST_F(CliInstall, ADirectoryThatCannotBeMadeEndsItEvenWithAnotherCandidate) {
  write_text(resources() / "vorlix", "program");
  write_text(development_program(), "development build");
  // A plain file named .local makes it impossible to create .local/bin. The first candidate has
  // been read by then, so the second is not tried.
  write_text(home.path() / ".local", "a file where the directory belongs");
  EXPECT_EQ(install_vorlix_cli(resources(), development()), std::nullopt);
  EXPECT_EQ(read_text(home.path() / ".local"), "a file where the directory belongs");
}

TEST_F(CliInstall, AFailedReplaceLeavesNothingBehind) {
  // A directory in the program's place cannot be renamed over.
  write_text(resources() / "vorlix", "new");
  // Makes the target a directory with a file in it. Reading it as a program fails, so the
  // installer goes on to the rename, which the system refuses.
  write_text(target() / "kept", "old");
  EXPECT_EQ(install_vorlix_cli(resources(), std::nullopt), std::nullopt);
  EXPECT_EQ(read_text(target() / "kept"), "old");
  EXPECT_TRUE(leftovers(target().parent_path()).empty()) << "the temporary file is removed";
}

// A program that runs while the app installs its new version keeps running, and the
// next start finds the new one.
TEST_F(CliInstall, ReplacesTheProgramWhileTheOldOneRuns) {
  // A real executable is needed: Linux refuses to write in place to a program that is running,
  // whereas a rename gives the name to a new file and leaves the old one to its process.
  write_text(target(), read_text("/bin/sleep"), 0755);
  auto running = process::command(target()).arg("300").spawn();
  ASSERT_TRUE(running.has_value()) << running.error().message;
  // /bin/true exits with success at once, which tells it apart from the sleeper. Its copy is not
  // executable, so the new program starts only if the install sets the mode.
  write_text(resources() / "vorlix", read_text("/bin/true"), 0644);

  const auto installed = install_vorlix_cli(resources(), std::nullopt);
  // Asked before the kill, and judged only after the process has been ended, so a failed check
  // cannot leave the sleeper behind.
  auto still = running->try_wait();
  (void)running->kill(SIGKILL);
  (void)running->wait();

  EXPECT_EQ(installed, target());
  ASSERT_TRUE(still.has_value());
  // The outer value says that the query worked; an empty inner one means there is no exit status
  // yet.
  EXPECT_FALSE(still->has_value()) << "the old program was still running";
  auto fresh = process::command(target()).output(64 << 20, std::chrono::minutes(10));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_TRUE(fresh->success()) << "the new program starts";
}

// The installed program (in <home>/.local/bin) finds the tool the desktop program's
// resources carry through <home>/.local/lib/vorlix; the programs in the build tree find
// it beside them or in their resources directory.
TEST_F(CliInstall, TheInstalledProgramFindsTheBundledTool) {
  EXPECT_EQ(link_bundled_tool(resources()), std::nullopt) << "no tool in the resources";
  // The missing tool is noticed before any directory is created.
  EXPECT_FALSE(fs::exists(home.path() / ".local" / "lib"));
  write_text(resources() / pw_cli::kBundledToolScript, "// the tool");
  const fs::path bin = target().parent_path();
  // The tool is in the resources, but the lookup from the bin directory has no link to follow yet.
  EXPECT_EQ(pw_cli::bundled_tool(bin), std::nullopt);

  ASSERT_EQ(link_bundled_tool(resources()), tool_link_target());
  EXPECT_EQ(fs::read_symlink(*tool_link_target()), resources() / "playwright-cli");
  EXPECT_EQ(pw_cli::bundled_tool(bin), bin.parent_path() / "lib" / "vorlix" / pw_cli::kBundledToolScript);
  // Again: left as it is. Resources elsewhere: the link follows them.
  EXPECT_EQ(link_bundled_tool(resources()), tool_link_target());
  // A second resources directory gives a different link text, so the existing link is replaced and
  // not kept.
  const fs::path moved = home.path() / "app2" / "resources";
  write_text(moved / pw_cli::kBundledToolScript, "// the tool, moved");
  EXPECT_EQ(link_bundled_tool(moved), tool_link_target());
  EXPECT_EQ(read_text(*pw_cli::bundled_tool(bin)), "// the tool, moved");
  // A directory of the user's own in the link's place is never replaced.
  fs::remove(*tool_link_target());
  fs::create_directories(*tool_link_target());
  EXPECT_EQ(link_bundled_tool(resources()), std::nullopt);
  // symlink_status does not follow links, so a link to a directory put in its place would fail
  // this check.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(*tool_link_target())));

  // The desktop program's layout: the tool in the resources beside it, or beside it.
  const fs::path app = resources().parent_path();
  EXPECT_EQ(pw_cli::bundled_tool(app), resources() / pw_cli::kBundledToolScript);
  EXPECT_EQ(pw_cli::bundled_tool(resources()), resources() / pw_cli::kBundledToolScript);
}

}  // namespace
}  // namespace vorlix::cli_install
