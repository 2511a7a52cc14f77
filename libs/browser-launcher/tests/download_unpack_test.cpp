// Unpacking and the cache checks, on archives built by the test.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_fixtures.h"
#include "vorlix/browser_launcher/download.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_launcher {
namespace {

namespace fs = std::filesystem;
using fixtures::Entry;
using fixtures::ZipMethod;
using testsupport::TempDir;

// lstat looks at the entry itself, so for a link this is the link's own mode and not its target's.
// The mask drops the file type but keeps the set-id and sticky bits, which the set-id test needs.
// On failure the check is recorded and, st being zeroed, 0 comes back.
mode_t entry_mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// expect_browser_tree builds the same contents again to compare, so names, sizes and the seed 7
// must match in both places. The 200000 random bytes barely compress, which keeps the archive far
// longer than the 3000 bytes at which the truncated case cuts it.
std::vector<Entry> browser_tree() {
  return {
      Entry::dir("bin/"),
      Entry::file("bin/browser", fixtures::fake_browser_script("browser"), 0755),
      Entry::file("bin/resources.pak", fixtures::random_bytes(200000, 7)),
      Entry::file("README", "read me\n"),
  };
}

// The archive written to a file, unpacked into a fresh folder.
struct Unpacked {
  // Must stay declared before destination: members are initialised in declaration order, and
  // destination's initialiser calls temp.path().
  TempDir temp;
  // Two levels below the temp folder, so an entry such as "../x" would land in "cache", where the
  // escape test can look for it through parent_path().
  fs::path destination = temp.path() / "cache" / "1.0";
  // Kept and not checked here, because many tests expect a failure and ASSERT macros can't be used
  // in a constructor.
  Status status;

  // The archive lies beside "cache" and not inside the destination, so bytes_below(destination)
  // counts unpacked output alone.
  Unpacked(const std::string& archive, std::string_view type, const UnpackLimits& limits = {}) {
    fs::create_directories(destination);
    fixtures::write_file(temp.path() / "archive", archive);
    status = extract_archive(temp.path() / "archive", type, destination, limits);
  }
};

// Bytes of every regular file below `dir`.
std::uint64_t bytes_below(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Sums file lengths, not disk blocks: an empty file adds 0 here, although the unpacking bound
    // charges for it.
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// ASSERT_TRUE returns from this helper alone; the calling test goes on with its next case. The
// streamed message is evaluated only when the assertion fails, so error() isn't called on a
// successful status.
void expect_browser_tree(const Unpacked& u) {
  ASSERT_TRUE(u.status) << u.status.error().message;
  EXPECT_EQ(fixtures::read_file(u.destination / "bin/browser"), fixtures::fake_browser_script("browser"));
  EXPECT_EQ(fixtures::read_file(u.destination / "bin/resources.pak"), fixtures::random_bytes(200000, 7));
  EXPECT_EQ(fixtures::read_file(u.destination / "README"), "read me\n");
  // One execute bit out of three is enough, so the result doesn't hang on how the umask trims
  // group and others.
  EXPECT_NE(entry_mode_of(u.destination / "bin/browser") & 0111, 0u) << "execute bits kept";
}

struct ZipCase {
  std::string_view name;
  ZipMethod method;
};
constexpr ZipCase kZipMethods[] = {
    {"stored", ZipMethod::store}, {"deflate", ZipMethod::deflate}, {"bzip2", ZipMethod::bzip2},
    {"zstd", ZipMethod::zstd},    {"xz", ZipMethod::xz},
};

TEST(ExtractArchive, ZipEntriesOfEveryMethodUnpackWithTheirModes) {
  for (const auto& c : kZipMethods) {
    // The cases share the same assertion lines, so the trace is what tells which method failed.
    SCOPED_TRACE(c.name);
    Unpacked u(fixtures::make_zip(browser_tree(), c.method), "zip");
    expect_browser_tree(u);
  }
}

TEST(ExtractArchive, TarGzUnderBothNamesUnpacks) {
  for (const auto type : {"tar.gz", "tgz"}) {
    SCOPED_TRACE(type);
    Unpacked u(fixtures::make_tar_gz(browser_tree()), type);
    expect_browser_tree(u);
  }
}

TEST(ExtractArchive, FileEntriesCreateTheirFoldersAndOverwriteWhatIsThere) {
  TempDir temp;
  const auto destination = temp.path() / "v";
  // Longer than its replacement on purpose: writing "new" over the start without truncating would
  // leave "new content that is longer", which the comparison below catches.
  fixtures::write_file(destination / "a/b/c.txt", "old content that is longer");
  // Not in the archive, so it shows that unpacking adds to the folder without clearing it first.
  fixtures::write_file(destination / "keep.txt", "kept");
  fixtures::write_file(temp.path() / "archive", fixtures::make_zip({Entry::file("a/b/c.txt", "new")}, ZipMethod::deflate));
  auto status = extract_archive(temp.path() / "archive", "zip", destination);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(fixtures::read_file(destination / "a/b/c.txt"), "new");
  EXPECT_EQ(fixtures::read_file(destination / "keep.txt"), "kept");
}

TEST(ExtractArchive, SetIdBitsAreNeverRestoredAndFoldersStayWritable) {
  // Mode 0555 has no write bit, yet "locked/file" comes after it in the archive. Restoring the
  // mode as it stands would keep an ordinary user from creating that file, or from deleting the
  // folder's contents later.
  auto locked_dir = Entry::dir("locked/");
  locked_dir.mode = 0555;
  // 06755 is set-user-id and set-group-id on top of 0755.
  const std::vector<Entry> entries = {Entry::file("browser", "#!/bin/sh\n", 06755), locked_dir,
                                      Entry::file("locked/file", "x")};
  for (const auto& [type, archive] :
       {std::pair<std::string_view, std::string>{"tar.gz", fixtures::make_tar_gz(entries)},
        std::pair<std::string_view, std::string>{"zip", fixtures::make_zip(entries, ZipMethod::deflate)}}) {
    SCOPED_TRACE(type);
    Unpacked u(archive, type);
    ASSERT_TRUE(u.status) << u.status.error().message;
    // 07000 covers the sticky bit as well as both set-id bits.
    EXPECT_EQ(entry_mode_of(u.destination / "browser") & 07000, 0u);
    EXPECT_EQ(entry_mode_of(u.destination / "locked") & 0700, 0700u);
    EXPECT_EQ(fixtures::read_file(u.destination / "locked/file"), "x");
  }
}

// A symlink target is resolved from the link's own folder: "lib/back" goes up from lib to the
// destination and down again to lib/real.so, so a ".." alone must not cause a refusal. The hard
// link names its target from the archive's root, and the real file comes first so that there is
// something to link to.
TEST(ExtractArchive, LinksInsideTheArchiveAreKept) {
  Unpacked tar(fixtures::make_tar_gz({
                   Entry::dir("lib/"),
                   Entry::file("lib/real.so", "so"),
                   Entry::symlink("lib/alias.so", "real.so"),
                   Entry::symlink("up.so", "lib/real.so"),
                   Entry::symlink("lib/back", "../lib/real.so"),
                   Entry::hardlink("hard.so", "lib/real.so"),
               }),
               "tar.gz");
  ASSERT_TRUE(tar.status) << tar.status.error().message;
  EXPECT_TRUE(fs::is_symlink(tar.destination / "lib/alias.so"));
  EXPECT_EQ(fixtures::read_file(tar.destination / "lib/alias.so"), "so");
  EXPECT_EQ(fixtures::read_file(tar.destination / "up.so"), "so");
  EXPECT_EQ(fixtures::read_file(tar.destination / "lib/back"), "so");
  EXPECT_EQ(fixtures::read_file(tar.destination / "hard.so"), "so");

  // A zip's link becomes a plain file holding its target.
  Unpacked zip(fixtures::make_zip({Entry::file("real.so", "so"), Entry::symlink("alias.so", "real.so")},
                                  ZipMethod::deflate),
               "zip");
  ASSERT_TRUE(zip.status) << zip.status.error().message;
  EXPECT_FALSE(fs::is_symlink(zip.destination / "alias.so"));
  EXPECT_EQ(fixtures::read_file(zip.destination / "alias.so"), "real.so");
}

// message_part is a fragment the error must contain, which ties each refusal to its cause and not
// to some unrelated failure.
struct EscapeCase {
  std::string_view name;
  std::vector<Entry> entries;
  std::string_view message_part;
};

// What counts is the depth reached along the way, not just the first step. For "bin/../../x" it
// runs 1, 0, -1 and so leaves the destination. The link "a/l" starts at depth 1 in its folder, and
// "../a/../../x" takes it to 0, 1, 0, -1.
std::vector<EscapeCase> escape_cases() {
  return {
      {"parent folder", {Entry::file("../x", "evil")}, "会写到目标目录之外"},
      {"parent inside a path", {Entry::file("bin/../../x", "evil")}, "会写到目标目录之外"},
      {"absolute path", {Entry::file("/tmp/vorlix-download-test-abs", "evil")}, "会写到目标目录之外"},
      {"absolute link", {Entry::symlink("link", "/etc")}, "链接"},
      {"link climbing out", {Entry::symlink("link", "../..")}, "链接"},
      {"link climbing after descending", {Entry::dir("a/"), Entry::symlink("a/l", "../a/../../x")}, "链接"},
      {"write through an outside link",
       {Entry::symlink("escape", "../outside"), Entry::file("escape/x", "evil")},
       "链接"},
      {"hard link out", {Entry::hardlink("hard", "../outside/secret")}, "硬链接"},
      {"hard link absolute", {Entry::hardlink("hard", "/etc/hostname")}, "硬链接"},
  };
}

TEST(ExtractArchive, EntriesReachingOutsideAreRefusedAndNothingLandsThere) {
  for (const auto& c : escape_cases()) {
    for (const auto& [format, archive] :
         {std::pair<std::string_view, std::string>{"tar.gz", fixtures::make_tar_gz(c.entries)},
          std::pair<std::string_view, std::string>{"zip", fixtures::make_zip(c.entries, ZipMethod::deflate)}}) {
      // A zip has no hard links: those cases are about tar only.
      if (format == "zip" && c.entries.back().kind == Entry::Kind::hardlink) continue;
      SCOPED_TRACE(std::string(c.name) + " in " + std::string(format));
      Unpacked u(archive, format);
      // One bad entry fails the whole extraction; skipping it and reporting success would not
      // pass.
      ASSERT_FALSE(u.status);
      EXPECT_NE(u.status.error().message.find(c.message_part), std::string::npos) << u.status.error().message;
      // With the destination at cache/1.0, both "../x" and "bin/../../x" resolve to cache/x.
      EXPECT_FALSE(fs::exists(u.destination.parent_path() / "x"));
      // Where the outside link points: it would exist if "escape/x" had been written through the
      // link with its folders created.
      EXPECT_FALSE(fs::exists(u.destination.parent_path() / "outside"));
      EXPECT_FALSE(fs::exists("/tmp/vorlix-download-test-abs"));
    }
  }
}

// Such an entry would mark its version unfinished for good: every launch would
// download it again.
TEST(ExtractArchive, EntriesNamedLikeTheIncompleteDownloadMarkerAreRefused) {
  struct Case {
    std::string_view name;
    bool refused;
  };
  // The name must equal a whole path component, at whatever depth, as a file or as a folder above
  // one, and also behind a leading "./". Names that merely contain it, with something before or
  // after, are accepted.
  const Case cases[] = {
      {".download.part", true},      {"share/.download.part", true}, {".download.part/inner", true},
      {"./a/.download.part", true},  {"share/.download.part.txt", false}, {"x.download.part", false},
  };
  for (const auto& c : cases) {
    const std::vector<Entry> entries{Entry::file("bin/browser", "#!/bin/sh\n", 0755),
                                     Entry::file(std::string(c.name), "x")};
    for (const auto& [type, archive] :
         {std::pair<std::string_view, std::string>{"tar.gz", fixtures::make_tar_gz(entries)},
          std::pair<std::string_view, std::string>{"zip", fixtures::make_zip(entries, ZipMethod::deflate)}}) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::string(type));
      Unpacked u(archive, type);
      if (!c.refused) {
        EXPECT_TRUE(u.status) << u.status.error().message;
        continue;
      }
      ASSERT_FALSE(u.status);
      EXPECT_NE(u.status.error().message.find("与未完成下载的标记 .download.part 同名，已拒绝解压"), std::string::npos)
          << u.status.error().message;
      // The refused entry must not have reached the disk either, or the folder would count as
      // unfinished despite the refusal.
      EXPECT_FALSE(cache_has_incomplete_download_marker(u.destination));
    }
  }
}

// A bomb is stopped once it passes its bound, with no more than the bound on disk;
// archives within it unpack whole.
TEST(ExtractArchive, UnpackStopsAtItsBound) {
  // 2 MiB of zeros deflate to a few KiB. Ten times that is below the 64 KiB floor, so the floor is
  // the bound in the first two cases, while a 4 MiB floor lets the same data through.
  const std::string zeros(2 << 20, '\0');
  // 512 KiB that hardly compress: 100 times the archive is far above max_total, so the total
  // decides, stopping at 256 KiB and passing at 1 MiB.
  const auto noise = fixtures::random_bytes(512 << 10, 5);
  // Floor and total are both 1 MiB in this case, so the bound is 1048576 whatever the archive's
  // size. To pass it, 300 empty files must count for more than 3495 bytes each; at 4096 they make
  // 1228800.
  std::vector<Entry> empty_files;
  for (int i = 0; i < 300; ++i) empty_files.push_back(Entry::file("f" + std::to_string(i), ""));
  struct Case {
    std::string_view name;
    std::string archive;
    std::string_view type;
    UnpackLimits limits;
    bool stopped;
  };
  const Case cases[] = {
      {"zip of zeros past the ratio", fixtures::make_zip({Entry::file("zeros", zeros)}, ZipMethod::deflate), "zip",
       {.ratio = 10, .floor = 64 << 10, .max_total = 1 << 30}, true},
      {"tar.gz of zeros past the ratio", fixtures::make_tar_gz({Entry::file("zeros", zeros)}), "tar.gz",
       {.ratio = 10, .floor = 64 << 10, .max_total = 1 << 30}, true},
      {"zeros within the floor", fixtures::make_zip({Entry::file("zeros", zeros)}, ZipMethod::deflate), "zip",
       {.ratio = 10, .floor = 4 << 20, .max_total = 1 << 30}, false},
      {"noise past the total", fixtures::make_tar_gz({Entry::file("noise", noise)}), "tar.gz",
       {.ratio = 100, .floor = 0, .max_total = 256 << 10}, true},
      {"noise within the total", fixtures::make_tar_gz({Entry::file("noise", noise)}), "tar.gz",
       {.ratio = 100, .floor = 0, .max_total = 1 << 20}, false},
      {"empty files count a block each", fixtures::make_tar_gz(empty_files), "tar.gz",
       {.ratio = 1000, .floor = 1 << 20, .max_total = 1 << 20}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacked u(c.archive, c.type, c.limits);
    // Same calculation as the expected error text needs; its own arithmetic is pinned down by the
    // UnpackLimits test.
    const auto limit = c.limits.for_archive(c.archive.size());
    if (!c.stopped) {
      EXPECT_TRUE(u.status) << u.status.error().message;
      continue;
    }
    ASSERT_FALSE(u.status);
    EXPECT_TRUE(u.status.error().message.starts_with(std::string(c.type == "zip" ? "解 zip 失败: " : "解 tar.gz 失败: ") +
                                                     "解压出的内容超过上限 " + std::to_string(limit) + " 字节（"))
        << u.status.error().message;
    EXPECT_LE(bytes_below(u.destination), limit);
  }
}

TEST(UnpackLimits, RatioOfTheArchiveBetweenFloorAndCap) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t GiB = 1 << 30;
  const UnpackLimits limits;
  // Ratio 100 by default: 10 MiB gives 1000 MiB, just under the 1024 MiB floor, and 200 MiB gives
  // 20000 MiB, above the 8192 MiB cap. In 64 bits 2^62 times 100 wraps to exactly 0, which would
  // yield the floor, so the last case tells a wrapped product from a capped one.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1 * GiB},                 // the floor
      {10 * MiB, 1 * GiB},          // a 10 MB bomb: 1 GiB at most
      {50 * MiB, 5000 * MiB},       // 100 times the archive
      {200 * MiB, 8 * GiB},         // a real browser's archive: the cap
      {std::uint64_t{1} << 62, 8 * GiB},  // no overflow
  };
  for (const auto& [archive, limit] : cases) EXPECT_EQ(limits.for_archive(archive), limit) << archive;
}

TEST(ExtractArchive, SpecialFilesAreRefused) {
  Unpacked u(fixtures::make_tar_gz({Entry::fifo("pipe")}), "tar.gz");
  ASSERT_FALSE(u.status);
  EXPECT_NE(u.status.error().message.find("不是文件、目录或链接"), std::string::npos) << u.status.error().message;
  EXPECT_FALSE(fs::exists(u.destination / "pipe"));
}

TEST(ExtractArchive, FailuresNameTheirStep) {
  struct Case {
    std::string_view name;
    std::string archive;
    std::string_view type;
    std::string_view message_start;
  };
  // Types match case-sensitively. A zip that can't be read fails at opening, whereas a bad or cut
  // tar.gz fails while unpacking, so both of those share one prefix. Only the start is compared,
  // as the rest is detail of the particular failure.
  const Case cases[] = {
      {"unknown type", "whatever", "rar", "不支持的 archive_type: rar"},
      {"type in other case", fixtures::make_zip(browser_tree(), ZipMethod::deflate), "ZIP", "不支持的 archive_type: ZIP"},
      {"not a zip", "this is not a zip archive at all", "zip", "打开 zip 失败: "},
      {"not a tar.gz", "this is not a gzip stream at all", "tar.gz", "解 tar.gz 失败: "},
      {"truncated tar.gz", fixtures::make_tar_gz(browser_tree()).substr(0, 3000), "tgz", "解 tar.gz 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacked u(c.archive, c.type);
    ASSERT_FALSE(u.status);
    EXPECT_TRUE(u.status.error().message.starts_with(c.message_start)) << u.status.error().message;
  }
}

TEST(ExtractArchive, MissingArchiveFileFailsToOpen) {
  TempDir temp;
  auto status = extract_archive(temp.path() / "none.zip", "zip", temp.path());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("打开 zip 失败: ")) << status.error().message;
}

TEST(ValidateBinaryFile, ChecksInOrder) {
  TempDir temp;
  const auto dir = temp.path();
  fixtures::write_file(dir / "ok", "#!/bin/sh\n");
  fs::permissions(dir / "ok", fs::perms(0755));
  // Made executable so that its length is the one thing wrong with it; "plain" below has content
  // and lacks just the execute bits.
  fixtures::write_file(dir / "empty", "");
  fs::permissions(dir / "empty", fs::perms(0755));
  fixtures::write_file(dir / "plain", "#!/bin/sh\n");
  fs::permissions(dir / "plain", fs::perms(0644));
  // Execute permission for the owner alone is enough.
  fixtures::write_file(dir / "owner-only", "#!/bin/sh\n");
  fs::permissions(dir / "owner-only", fs::perms(0700));
  fs::create_directories(dir / "folder");
  // Accepted because the checks apply to the link's target.
  fs::create_symlink(dir / "ok", dir / "link");

  // nullopt means the file must pass. The messages are compared whole, path included, and the
  // missing file also carries the system's error text.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ok", std::nullopt},
      {"link", std::nullopt},
      {"owner-only", std::nullopt},
      {"missing", "浏览器二进制不存在或无法读取：" + (dir / "missing").string() + ": No such file or directory"},
      {"folder", "浏览器二进制不是文件：" + (dir / "folder").string()},
      {"empty", "浏览器二进制文件为空：" + (dir / "empty").string()},
      {"plain", "浏览器二进制不可执行：" + (dir / "plain").string()},
  };
  for (const auto& [name, message] : cases) {
    auto result = validate_binary_file(dir / name);
    if (message) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().message, *message);
    } else {
      EXPECT_TRUE(result) << name << ": " << result.error().message;
    }
  }
}

TEST(IncompleteDownloadMarker, FoundAnywhereBelowTheVersionFolder) {
  TempDir temp;
  const auto v = temp.path() / "v";
  fs::create_directories(v / "a/b");
  fixtures::write_file(v / "a/b/file", "x");
  EXPECT_FALSE(cache_has_incomplete_download_marker(v));
  // A folder that doesn't exist counts as having no marker, not as an error.
  EXPECT_FALSE(cache_has_incomplete_download_marker(temp.path() / "missing"));

  // Presence is what matters: the marker is empty here.
  fixtures::write_file(v / ".download.part", "");
  EXPECT_TRUE(cache_has_incomplete_download_marker(v));
  // Removed before the next step, so that the nested marker alone has to be found.
  fs::remove(v / ".download.part");

  fs::create_directories(v / "a/b/.download.part");  // any type counts
  EXPECT_TRUE(cache_has_incomplete_download_marker(v));
  fs::remove(v / "a/b/.download.part");

  fixtures::write_file(v / "a/.DOWNLOAD.PART", "");  // case matters
  EXPECT_FALSE(cache_has_incomplete_download_marker(v));
}

TEST(IncompleteDownloadMarker, FollowsFolderLinksWithoutLoopingOnCycles) {
  TempDir temp;
  const auto v = temp.path() / "v";
  const auto elsewhere = temp.path() / "elsewhere";
  fs::create_directories(v / "a");
  fs::create_directories(elsewhere);
  // Following this link leads back to v, giving v/a/loop/a/loop and so on, so the walk has to
  // recognise folders it has already visited.
  fs::create_directory_symlink(v, v / "a/loop");
  // The folder lies outside v, so a marker in it can be found only by following the link. The
  // check runs before and after the marker is written, to show that the link alone doesn't count.
  fs::create_directory_symlink(elsewhere, v / "a/out");
  EXPECT_FALSE(cache_has_incomplete_download_marker(v));
  fixtures::write_file(elsewhere / ".download.part", "");
  EXPECT_TRUE(cache_has_incomplete_download_marker(v));
}

TEST(VersionText, OnlyOnePlainPathComponentIsAccepted) {
  struct Case {
    std::string_view version;
    bool accepted;
  };
  // "..1" passes because just the exact names "." and ".." are refused, not a leading pair of
  // dots. The explicit length 3 keeps the NUL inside the view; without it the text would end at
  // "a", a valid version.
  const Case cases[] = {
      {"1.2.3", true},  {"1.0-beta+7", true}, {"..1", true},   {"", false},        {".", false},
      {"..", false},    {"../x", false},      {"a/b", false},  {"/abs", false},    {"a\\b", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    const auto result = check_version_text(c.version);
    EXPECT_EQ(result.has_value(), c.accepted) << "version " << c.version;
  }
}

// The morvane paths begin with a folder named after the platform, while the lightpanda and
// vorlix_browser paths do not. The inner layout also changes with the platform: an app bundle on
// mac, a plain folder on ubuntu, and an .exe name on win.
TEST(CachePaths, FollowTheKindAndVersion) {
  EXPECT_EQ(version_directory("/data", BrowserKind::morvane, "1.2.3"), fs::path("/data/browser-binaries/morvane/1.2.3"));
  EXPECT_EQ(executable_relative_path(BrowserKind::lightpanda, Platform::ubuntu), fs::path("lightpanda"));
  EXPECT_EQ(executable_relative_path(BrowserKind::morvane, Platform::mac_arm),
            fs::path("mac_arm/Chromium.app/Contents/MacOS/Chromium"));
  EXPECT_EQ(executable_relative_path(BrowserKind::vorlix_browser, Platform::mac_intel),
            fs::path("Vorlix Browser.app/Contents/MacOS/Vorlix Browser"));
  EXPECT_EQ(executable_relative_path(BrowserKind::vorlix_browser, Platform::ubuntu),
            fs::path("vorlix-browser/vorlix-browser"));
  EXPECT_EQ(executable_relative_path(BrowserKind::morvane, Platform::ubuntu), fs::path("ubuntu/chromium/chrome"));
  EXPECT_EQ(executable_relative_path(BrowserKind::morvane, Platform::win), fs::path("win/chromium/chrome.exe"));
}

}  // namespace
}  // namespace vorlix::browser_launcher
