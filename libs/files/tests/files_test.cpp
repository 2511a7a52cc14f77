/*
 * Runs the file functions against real files in temporary directories and checks contents,
 * permission bits, leftover files and the system's error text. Tests plant files with put and read
 * them back with read_or_empty, so write_in_place and read_all also carry the tests of the other
 * functions, and a fault in either shows up there too. Failures are provoked through the file
 * system itself, for example with a path below a plain file or a directory as the target. Tests
 * that compare modes set by open() fix the umask first, because it is shared by the whole process.
 */
#include "vorlix/files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlix/testsupport/temp_home.h"

namespace vorlix::files {
namespace {

using testsupport::TempDir;

// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask() installs the new mask and returns the previous one, so one call both sets and saves.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat
// gives all ones, which no masked mode can equal, so a missing file fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// A failed read gives a marker text instead of an empty string, so a missing file is not mistaken
// for an empty one.
std::string read_or_empty(const fs::path& path) { return read_all(path).value_or("<unreadable>"); }

// ASSERT_TRUE needs a function returning void, and it leaves only put: the test is marked failed,
// but its next lines still run.
void put(const fs::path& path, const std::string& bytes) { ASSERT_TRUE(write_in_place(path, bytes)); }

TEST(WriteAtomic, FileGetsExactlyTheAskedModeWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    mode_t mode;
  };
  // In the third case open() alone would create the file with 0644 & ~077 = 0600; only the fchmod
  // after it brings back 0644.
  const Case cases[] = {
      {"default mode, open umask", 0, 0600},
      {"default mode, strict umask", 077, 0600},
      {"strict umask does not tighten 0644", 077, 0644},
      {"open umask does not loosen 0640", 0, 0640},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Declared after dir, so the old umask is back before the directory is cleaned up, and the
    // next round's directory is made under it.
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(write_atomic(dir / "target", "bytes", AtomicWrite{.mode = c.mode})) << c.name;
    EXPECT_EQ(mode_of(dir / "target"), c.mode) << c.name;
  }
}

TEST(WriteAtomic, ReplacesContentsAndLeavesNoTemporaryFile) {
  for (bool sync : {true, false}) {
    TempDir dir;
    put(dir / "target", "old contents, longer than the new ones");
    // The length 9 is given because the literal holds a NUL: 3 + 1 + 5 bytes. Without it the
    // string would end at "new".
    ASSERT_TRUE(write_atomic(dir / "target", std::string("new\0bytes", 9), AtomicWrite{.sync = sync}));
    EXPECT_EQ(read_or_empty(dir / "target"), std::string("new\0bytes", 9)) << "sync " << sync;

    // One entry means the target stands alone, with no temporary file beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "sync " << sync;
  }
}

// Threads of one process replacing one file at the same time each write a temporary
// file of their own: every write lands whole, and none is left behind.
TEST(WriteAtomic, WritersAtOnceInOneProcessNeverShareATemporaryFile) {
  TempDir dir;
  constexpr int kWriters = 8;
  constexpr int kWrites = 50;
  std::vector<std::string> contents;
  // Each writer has one letter repeated over 64 KiB, so a file mixed from two writers, or cut
  // short, matches none of the contents.
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + w)));
  // One slot per writer: each thread touches only its own count, so no lock is needed.
  std::vector<int> failures(kWriters, 0);
  {
    // The jthreads join at the end of this block, so the counts and the directory are read only
    // after all 400 writes are done.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kWrites; ++n) {
          if (!write_atomic(dir / "target", contents[w])) ++failures[w];
        }
      });
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], 0) << "writer " << w;
  const std::string last = read_or_empty(dir / "target");
  EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end()) << "the file holds no one write whole";
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(TempBeside, NamesAreBesideTheTargetAndNeverRepeat) {
  TempDir dir;
  auto first = temp_beside(dir / "state.json");
  auto second = temp_beside(dir / "state.json");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(first->filename().string().starts_with("state.json.tmp.")) << *first;
  // The tag is 8 random bytes written as 16 hex digits.
  EXPECT_EQ(first->filename().string().size(), std::string("state.json.tmp.").size() + 16) << *first;
  EXPECT_NE(*first, *second);
}

TEST(WriteAtomic, UsesTheCallersTemporaryPath) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "session.json", "{}", AtomicWrite{.temp_path = dir / "session.json.part"}));
  EXPECT_EQ(read_or_empty(dir / "session.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "session.json.part"));
}

TEST(WriteAtomic, TemporaryFileThatCannotBeCreatedLeavesTargetIntact) {
  TempDir dir;
  put(dir / "target", "old");
  put(dir / "plain-file", "");
  // Opening a path below a plain file fails before the target is touched.
  auto written = write_atomic(dir / "target", "new", AtomicWrite{.temp_path = dir / "plain-file" / "tmp"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Not a directory");
  EXPECT_EQ(read_or_empty(dir / "target"), "old");
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporaryFileOnlyWhenAsked) {
  for (bool remove : {true, false}) {
    TempDir dir;
    // A non-empty directory as target: the temporary file is written, the rename fails.
    fs::create_directory(dir / "target");
    put(dir / "target" / "inside", "kept");
    auto written = write_atomic(dir / "target", "new", AtomicWrite{.remove_temp_on_failure = remove});
    ASSERT_FALSE(written);
    // A name that does not exist, kept when the search below finds no leftover. The real name has
    // a random tag, so it can only be found by its prefix.
    fs::path temp = dir / "target.tmp.<none>";
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("target.tmp.")) temp = entry.path();
    }
    // rename() refuses to put a plain file over a directory, so the directory and the file inside
    // it stay as they were.
    EXPECT_EQ(written.error().message, "Is a directory");
    EXPECT_EQ(read_or_empty(dir / "target" / "inside"), "kept");
    EXPECT_EQ(fs::exists(temp), !remove) << "remove_temp_on_failure " << remove;
    if (!remove) {
      EXPECT_EQ(read_or_empty(temp), "new");
    }
  }
}

TEST(WriteAtomic, StepsSayWhereTheWriteStopped) {
  enum class Setup { temp_under_plain_file, temp_already_there, target_is_full_directory };
  struct Case {
    const char* name;
    Setup setup;
    AtomicWriteStep step;
    const char* message;
  };
  const Case cases[] = {
      {"temporary file under a plain file", Setup::temp_under_plain_file, AtomicWriteStep::create_temp,
       "Not a directory"},
      {"exclusive temporary file already there", Setup::temp_already_there, AtomicWriteStep::create_temp,
       "File exists"},
      {"target is a non-empty directory", Setup::target_is_full_directory, AtomicWriteStep::replace,
       "Is a directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir / "plain-file", "someone else's");
    const fs::path target = dir / "target";
    // Every case starts from an exclusive temporary file at a fixed path; the switch then changes
    // only what makes that case fail.
    AtomicWrite how{.temp_path = dir / "target.tmp", .exclusive_temp = true};
    switch (c.setup) {
      case Setup::temp_under_plain_file: how.temp_path = dir / "plain-file" / "tmp"; break;
      // Exclusive creation refuses the existing file. Without it, open() would truncate plain-file
      // and the rename would move it away.
      case Setup::temp_already_there: how.temp_path = dir / "plain-file"; break;
      case Setup::target_is_full_directory:
        fs::create_directory(target);
        put(target / "inside", "kept");
        break;
    }
    auto written = write_atomic_steps(target, "new", how);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().step, c.step) << c.name;
    EXPECT_EQ(written.error().error.message, c.message) << c.name;
    // A file that stood at the temporary path is not ours: neither written nor removed.
    EXPECT_EQ(read_or_empty(dir / "plain-file"), "someone else's") << c.name;
    // In the first two cases this path is never used; in the last the file was created there and
    // must be removed after the failed rename.
    EXPECT_FALSE(fs::exists(dir / "target.tmp")) << c.name;
  }
}

TEST(WriteAtomic, ExclusiveTemporaryFileStillReplacesTheTarget) {
  TempDir dir;
  put(dir / "target", "old");
  ASSERT_TRUE(write_atomic_steps(dir / "target", "new", {.temp_path = dir / "fresh.tmp", .exclusive_temp = true}));
  EXPECT_EQ(read_or_empty(dir / "target"), "new");
  // No mode was given, so the default 0600 applies to the new file.
  EXPECT_EQ(mode_of(dir / "target"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "fresh.tmp"));
}

TEST(ReadAll, ReturnsEveryByte) {
  TempDir dir;
  // Longer than three 65,536-byte read buffers (196,608 bytes), so the read loop must join several
  // pieces. The NUL at the front and the newline at the end would show any handling as text.
  std::string big(200'000, 'x');
  big[0] = '\0';
  big.back() = '\n';
  put(dir / "big", big);
  EXPECT_EQ(read_or_empty(dir / "big"), big);
  put(dir / "empty", "");
  EXPECT_EQ(read_or_empty(dir / "empty"), "");
}

TEST(ReadAll, FailuresCarryTheSystemText) {
  TempDir dir;
  put(dir / "plain-file", "");
  // The directory case fails later than the other two: open() accepts a directory for reading, and
  // the first read() reports the error.
  const std::pair<fs::path, const char*> cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "plain-file" / "below", "Not a directory"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& [path, text] : cases) {
    auto read = read_all(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().message, text) << path;
  }
}

// A limit on what is read: a file at the limit comes back whole, one byte more (or a
// source without end) comes back as none, and failures are the system's.
TEST(ReadAllWithin, StopsAtTheLimit) {
  TempDir dir;
  put(dir / "at-limit", std::string(1000, 'a'));
  put(dir / "over", std::string(1001, 'a'));
  put(dir / "empty", "");
  struct Case {
    const char* name;
    fs::path file;
    std::uint64_t limit;
    std::optional<std::size_t> size;  // none: over the limit
  };
  // The 1001-byte file is turned down by its size before any read. /dev/zero is not a regular
  // file, so the read loop itself must stop once a piece passes the limit. An empty file with
  // limit 0 gives an empty string, not none, since 0 is not more than 0.
  const Case cases[] = {
      {"exactly the limit", dir / "at-limit", 1000, 1000},
      {"one byte over", dir / "over", 1000, std::nullopt},
      {"empty with a zero limit", dir / "empty", 0, 0},
      {"a source without end", "/dev/zero", 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_all_within(c.file, c.limit);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    // Stops the test on a mismatch, so the size check below never dereferences an empty optional.
    ASSERT_EQ(read->has_value(), c.size.has_value()) << c.name;
    if (c.size) {
      EXPECT_EQ((*read)->size(), *c.size) << c.name;
    }
  }
  auto missing = read_all_within(dir / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, read_all(dir / "missing").error().message);
}

TEST(CreateDirs, CreatesMissingParentsAndAcceptsExistingDirectories) {
  TempDir dir;
  // The repeated path takes the branch for a directory that already exists. The last one ends in a
  // separator, which create_dirs must strip before it looks for the parent.
  for (const fs::path& path : {dir / "a" / "b" / "c", dir / "a" / "b" / "c", dir / "a", dir / "x" / "y" / ""}) {
    ASSERT_TRUE(create_dirs(path)) << path;
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
}

TEST(CreateDirs, FailsWhereAFileIsInTheWay) {
  TempDir dir;
  put(dir / "plain-file", "");
  // The two cases fail by different routes: for the file itself mkdir says it exists and a stat
  // finds no directory; below it mkdir fails with "Not a directory" at once, and no parent is
  // tried.
  const std::pair<fs::path, const char*> cases[] = {
      {dir / "plain-file", "Not a directory"},
      {dir / "plain-file" / "sub" / "deeper", "Not a directory"},
  };
  for (const auto& [path, text] : cases) {
    auto made = create_dirs(path);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error().message, text) << path;
  }
}

TEST(WriteInPlace, TruncatesAndAppliesModeOnlyOnCreation) {
  TempDir dir;
  // With no mask, the mode passed to open() is exactly what a newly created file gets.
  ScopedUmask mask(0);
  ASSERT_TRUE(write_in_place(dir / "f", "long first contents", 0640));
  EXPECT_EQ(mode_of(dir / "f"), 0640);
  // Moves the mode away from both write modes, so the 0600 expected at the end shows that the
  // second write left it alone.
  ASSERT_TRUE(set_mode(dir / "f", 0600));
  ASSERT_TRUE(write_in_place(dir / "f", "short", 0666));
  EXPECT_EQ(read_or_empty(dir / "f"), "short");
  EXPECT_EQ(mode_of(dir / "f"), 0600);
}

TEST(Append, CreatesWithModeThenAppends) {
  TempDir dir;
  ScopedUmask mask(0);
  ASSERT_TRUE(append(dir / "log", "one\n", 0640));
  // Uses the default mode 0600, which must not replace the 0640 the file was created with.
  ASSERT_TRUE(append(dir / "log", "two\n"));
  EXPECT_EQ(read_or_empty(dir / "log"), "one\ntwo\n");
  EXPECT_EQ(mode_of(dir / "log"), 0640);
}

TEST(RemoveFile, MissingFileIsSuccessOtherFailuresAreNot) {
  TempDir dir;
  put(dir / "f", "x");
  ASSERT_TRUE(remove_file(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_TRUE(remove_file(dir / "f"));

  put(dir / "plain-file", "");
  // This fails with "Not a directory" rather than "No such file", and only the latter counts as
  // already removed.
  auto removed = remove_file(dir / "plain-file" / "below");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "Not a directory");
}

TEST(SetMode, ChangesModeAndReportsMissingPath) {
  TempDir dir;
  put(dir / "f", "x");
  // chmod is not subject to the umask, so 0604 lands exactly without a ScopedUmask.
  ASSERT_TRUE(set_mode(dir / "f", 0604));
  EXPECT_EQ(mode_of(dir / "f"), 0604);
  auto missing = set_mode(dir / "missing", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace vorlix::files
