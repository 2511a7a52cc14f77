/*
 * Tests how a downloaded package becomes an installed extension, and how an installed one is
 * recognised. extract_package takes a plain zip or a CRX2 or CRX3 file, strips the header, unpacks
 * it, checks the manifest and swaps the result into the target directory together with a marker
 * file. The tests build packages in memory, run them in a fresh temporary directory and then look
 * at what is left: a failure must keep the old copy and leave no staging directory.
 * valid_extension judges a directory by its manifest, and is_browser_installed goes by the
 * browser's preference files.
 */
#include "vorlix/extensions/package.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/temp_home.h"
#include "zip_fixture.h"

namespace vorlix::extensions {
namespace {

using testing::crx2;
using testing::crx3;
using testing::le32;
using testing::make_zip;
using testing::manifest_json;
using testing::minimal_extension;
using testing::ArchiveEntry;

// The second value, the manifest hash, is empty; it is still written to the marker, as an empty
// string.
const LocalMeta kMeta{"v7", "", "2024-05-01T10:00:00+00:00", "/ext/demo.crx"};

// Nothing but the install directory (when it was made) may be left in the parent:
// no staging directory survives, whatever the outcome.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, so they are sorted to make exact
  // comparison possible.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExtractPackage, PackageForms) {
  const auto zip = make_zip(minimal_extension());
  const auto other = make_zip({{"a.txt", "a"}});
  struct Case {
    std::string name;
    std::string package;
    std::optional<std::string> error;  // nothing: installed
  };
  // Four bytes of magic, 4 of version, 4 of header length and 4 of header make 16, so the archive
  // would begin at offset 16 of a 16-byte file. That is refused; one byte more passes this step
  // and fails later as a zip.
  const std::string exact3 = "Cr24" + le32(3) + le32(4) + "hhhh";
  // The fixed parts are 16 bytes for CRX2 and 12 for CRX3, so 4+4+7=15 and 4+4+3=11 are just too
  // short. The wrapping case adds 0xffffffff and 20, which is 19 in 32 bits: with the 16 fixed
  // bytes that gives offset 35, a value that could look valid, so the sum must be taken in a wider
  // type.
  const Case cases[] = {
      {"plain zip", zip, std::nullopt},
      {"CRX2 with key and signature", crx2(zip), std::nullopt},
      {"CRX3 with header", crx3(zip), std::nullopt},
      {"seven bytes are opened as a zip", "Cr24abc", "zip 打开失败: "},
      {"no magic is opened as a zip", "PK-not-really-a-zip", "zip 打开失败: "},
      {"unsupported version", "Cr24" + le32(4) + "xxxxxxxx", "不支持的 CRX 版本: 4"},
      {"CRX2 of 15 bytes", "Cr24" + le32(2) + "1234567", "CRX2 文件过短（15字节）"},
      {"CRX2 header past the end", "Cr24" + le32(2) + le32(100) + le32(0) + "zz", "CRX2 header 超过文件大小"},
      {"CRX2 lengths that would wrap in 32 bits", "Cr24" + le32(2) + le32(0xffffffffu) + le32(20) + zip,
       "CRX2 header 超过文件大小"},
      {"CRX3 of 11 bytes", "Cr24" + le32(3) + "123", "CRX3 文件过短（11字节）"},
      {"CRX3 header ending exactly at the end of the file", exact3, "CRX3 header 超过文件大小（offset=16, len=16）"},
      {"CRX3 header one byte short of the end passes the header step", exact3 + "x", "zip 打开失败: "},
      {"archive without manifest", other, "解压后缺 manifest.json"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    // "exts" does not exist yet, so a successful install also has to create the parent directory.
    const auto target = tmp / "exts" / "demo";
    auto done = extract_package(c.package, target, kMeta);
    if (!c.error) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().message;
      EXPECT_TRUE(valid_extension(target)) << c.name;
      EXPECT_TRUE(fs::is_regular_file(target / kMetaFileName)) << c.name;
      EXPECT_EQ(names_in(tmp / "exts"), std::vector<std::string>{"demo"}) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      // Only the start is compared, because the zip errors go on with details after the colon.
      EXPECT_TRUE(done.error().message.starts_with(*c.error)) << c.name << ": " << done.error().message;
      EXPECT_FALSE(fs::exists(target)) << c.name;
      // Whether the parent exists depends on how far the extraction got, so it is checked for
      // leftovers only if it is there.
      if (fs::exists(tmp / "exts")) {
        EXPECT_TRUE(names_in(tmp / "exts").empty()) << c.name;
      }
    }
  }
}

TEST(ExtractPackage, ArchiveContents) {
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::optional<std::string> error;
  };
  // Appends the entries after those of minimal_extension(). The "zip entry 2" in the expected
  // errors depends on how many entries come first, so adding one to the fixture shifts that
  // number.
  auto with = [](std::vector<ArchiveEntry> more) {
    auto all = minimal_extension();
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // In the last case the error names the link and not the file behind it: extraction stops at the
  // link, so nothing is ever written through it.
  const Case cases[] = {
      {"single top folder", {{"demo/manifest.json", manifest_json()}, {"demo/bg.js", "x"}}, "解压后缺 manifest.json"},
      {"empty manifest", {{"manifest.json", ""}}, "manifest.json 为空"},
      {"cut manifest", {{"manifest.json", R"({"manifest_version":3,"na)"}}, "manifest.json 非合法 JSON（可能被截断）"},
      {"symlink entry", with({ArchiveEntry::symlink("evil", "/etc/passwd")}), "zip entry 2: 不支持的条目类型（符号链接）"},
      {"symlink to a directory, then a file through it",
       with({ArchiveEntry::symlink("up", ".."), {"up/escaped.txt", "x"}}), "zip entry 2: 不支持的条目类型（符号链接）"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const auto target = tmp / "exts" / "demo";
    // A working copy is in place: every failure must leave it as it was.
    ASSERT_TRUE(files::create_dirs(target));
    ASSERT_TRUE(files::write_in_place(target / "old.txt", "old"));
    auto done = extract_package(make_zip(c.entries), target, kMeta);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, *c.error) << c.name;
    EXPECT_EQ(files::read_all(target / "old.txt").value_or(""), "old") << c.name;
    EXPECT_EQ(names_in(tmp / "exts"), std::vector<std::string>{"demo"}) << c.name;
    // These are the places where a file written through the ".." link could have ended up.
    EXPECT_FALSE(fs::exists(tmp / "escaped.txt")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "exts" / "escaped.txt")) << c.name;
  }
}

TEST(ExtractPackage, EntriesThatLeaveTheDirectoryAreSkipped) {
  testsupport::TempDir tmp;
  // The target lies deep enough that the relative climbs end inside the temporary directory, where
  // they can be looked for: from a/b/exts/demo, "../../escaped.txt" would land in a/b.
  const auto target = tmp / "a" / "b" / "exts" / "demo";
  auto entries = minimal_extension();
  entries.push_back({"../../escaped.txt", "x"});
  entries.push_back({"/tmp/absolute-escape.txt", "x"});
  entries.push_back({"sub/../../escaped2.txt", "x"});
  entries.push_back({"sub/./kept.txt", "kept"});
  // Success is expected: unlike a symlink, an entry that leads outside is passed over and the rest
  // is installed. The "sub/./kept.txt" entry shows that a harmless dot in a path is no reason to
  // skip.
  ASSERT_TRUE(extract_package(make_zip(entries), target, kMeta));
  EXPECT_EQ(files::read_all(target / "sub" / "kept.txt").value_or(""), "kept");
  EXPECT_FALSE(fs::exists(tmp / "a" / "b" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(tmp / "a" / "escaped2.txt"));
  EXPECT_FALSE(fs::exists(tmp / "a" / "b" / "exts" / "escaped2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/absolute-escape.txt"));
}

TEST(ExtractPackage, ReplacesTheOldCopyAndWritesTheMarker) {
  testsupport::TempDir tmp;
  const auto target = tmp / "exts" / "demo";
  ASSERT_TRUE(files::create_dirs(target));
  ASSERT_TRUE(files::write_in_place(target / "stale.js", "old"));
  ASSERT_TRUE(extract_package(crx3(make_zip(minimal_extension())), target, kMeta));
  // The old directory is replaced as a whole; unpacking over it would have kept files that the new
  // package no longer has.
  EXPECT_FALSE(fs::exists(target / "stale.js"));
  const auto meta = files::read_all(target / kMetaFileName);
  ASSERT_TRUE(meta);
  // Fixes the marker byte for byte: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(*meta,
            "{\n  \"version_id\": \"v7\",\n  \"manifest_sha256\": \"\",\n  \"downloaded_at\": "
            "\"2024-05-01T10:00:00+00:00\",\n  \"download_url\": \"/ext/demo.crx\"\n}");
}

TEST(ExtractPackage, ManifestWithoutNameIsInstalledButNotValid) {
  testsupport::TempDir tmp;
  const auto target = tmp / "exts" / "demo";
  // Extraction asks only that the manifest exists, is not empty, keeps its size limit and parses
  // as JSON. The required name is a rule of valid_extension, so the two can disagree.
  ASSERT_TRUE(extract_package(make_zip({{"manifest.json", R"({"manifest_version":3,"version":"1"})"}}), target, kMeta));
  EXPECT_FALSE(valid_extension(target));
}

TEST(ExtractPackage, InstallDirectoryThatIsAFileFailsTheSwap) {
  testsupport::TempDir tmp;
  const auto target = tmp / "demo";
  ASSERT_TRUE(files::write_in_place(target, "plain file"));
  auto done = extract_package(make_zip(minimal_extension()), target, kMeta);
  ASSERT_FALSE(done);
  // The package itself is good, so the failure comes at the last step, when the old target is
  // cleared away. The plain file must stay, and the staging directory must be gone.
  EXPECT_TRUE(done.error().message.starts_with("清理旧 target 失败: ")) << done.error().message;
  EXPECT_EQ(files::read_all(target).value_or(""), "plain file");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"demo"});
}

TEST(ExtractPackage, ZipBombIsStopped) {
  testsupport::TempDir tmp;
  auto entries = minimal_extension();
  entries.push_back({"big.bin", std::string(1 << 20, 'z')});
  // The limit applies to the bytes written while unpacking: the 1,048,576 bytes of big.bin pass
  // 65,536, and the extraction stops there.
  auto done = extract_package(make_zip(entries), tmp / "demo", kMeta, {.max_extracted_bytes = 64 * 1024});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "copy 失败: 解压后大小超过上限（65536 字节）");
  EXPECT_FALSE(fs::exists(tmp / "demo"));
}

// A valid manifest of exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
  // The fixed text takes 56 bytes, 54 in head and 2 in tail, so a size of 1024 gets 968 letters of
  // padding. A size below 56 would wrap the unsigned subtraction and must not be passed.
  const std::string head = R"({"manifest_version":3,"name":"n","version":"1","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Parsing costs many times a document's size: a manifest past its limit is refused
// before it is read, the package is not installed and no staging directory is left.
TEST(ExtractPackage, ManifestOverItsLimitIsRefusedUnread) {
  struct Case {
    std::string name;
    std::string manifest;
    ExtractLimits limits;
    std::optional<std::string> error;  // nothing: installed
  };
  const ExtractLimits small{.max_manifest_bytes = 1024};
  // A big JSON array, compressed to a small package: the shape that once exhausted memory.
  std::string array = "[";
  // Makes 600,003 bytes: the opening bracket, 300,000 times "0," and the closing "0]".
  for (int i = 0; i < 300'000; ++i) array += "0,";
  array += "0]";
  // The limit is inclusive: 1024 bytes pass and 1025 fail. The last case uses the default limits
  // and is one byte over 4 MiB (4,194,304 bytes).
  const Case cases[] = {
      {"exactly the limit", manifest_of_size(1024), small, std::nullopt},
      {"one byte over", manifest_of_size(1025), small, "读 manifest.json 失败: 文件超过大小上限（1024 字节）"},
      {"a large array", array, small, "读 manifest.json 失败: 文件超过大小上限（1024 字节）"},
      {"over the default limit", manifest_of_size((4u << 20) + 1), {},
       "读 manifest.json 失败: 文件超过大小上限（4194304 字节）"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const auto target = tmp / "exts" / "demo";
    ASSERT_TRUE(files::create_dirs(target));
    ASSERT_TRUE(files::write_in_place(target / "old.txt", "old"));
    auto done = extract_package(make_zip({{"manifest.json", c.manifest}}), target, kMeta, c.limits);
    if (!c.error) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().message;
      // The same limit is passed on, so that the check after the install judges the manifest by
      // the rule it was installed under.
      EXPECT_TRUE(valid_extension(target, c.limits.max_manifest_bytes)) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().message, *c.error) << c.name;
      EXPECT_EQ(files::read_all(target / "old.txt").value_or(""), "old") << c.name;
    }
    EXPECT_EQ(names_in(tmp / "exts"), std::vector<std::string>{"demo"}) << c.name;
  }
}

TEST(ValidExtension, AManifestOverItsLimitIsNotRead) {
  testsupport::TempDir dir;
  ASSERT_TRUE(files::write_in_place(dir / "manifest.json", manifest_of_size(1025)));
  // The same 1025-byte file is valid or not by the limit alone, so the size check and no other
  // rule decides.
  EXPECT_TRUE(valid_extension(dir.path(), 1025));
  EXPECT_FALSE(valid_extension(dir.path(), 1024));
}

TEST(ValidExtension, ManifestRules) {
  struct Case {
    std::string name;
    std::string manifest;
    bool valid;
  };
  // Each directory also holds a bg.js, so the cases differ only in the manifest. The version must
  // be the JSON integer 2 or 3, and name and version are required. Script paths must lead to a
  // file inside the directory: "/bg.js" is refused although bg.js exists, and an empty path names
  // the directory, which is not a file.
  const Case cases[] = {
      {"minimal MV3", R"({"manifest_version":3,"name":"n","version":"1"})", true},
      {"MV2", R"({"manifest_version":2,"name":"n","version":"1"})", true},
      {"MV 3.0 is not an integer", R"({"manifest_version":3.0,"name":"n","version":"1"})", false},
      {"MV as text", R"({"manifest_version":"3","name":"n","version":"1"})", false},
      {"MV 4", R"({"manifest_version":4,"name":"n","version":"1"})", false},
      {"empty name", R"({"manifest_version":3,"name":"","version":"1"})", false},
      {"no version", R"({"manifest_version":3,"name":"n"})", false},
      {"existing worker", R"({"manifest_version":3,"name":"n","version":"1","background":{"service_worker":"bg.js"}})",
       true},
      {"missing worker", R"({"manifest_version":3,"name":"n","version":"1","background":{"service_worker":"no.js"}})",
       false},
      {"number in scripts is ignored", R"({"manifest_version":2,"name":"n","version":"1","background":{"scripts":[1,"bg.js"]}})",
       true},
      {"absolute content script", R"({"manifest_version":3,"name":"n","version":"1","content_scripts":[{"js":["/bg.js"]}]})",
       false},
      {"content script with ..", R"({"manifest_version":3,"name":"n","version":"1","content_scripts":[{"css":["../x/bg.js"]}]})",
       false},
      {"empty path is the directory itself", R"({"manifest_version":3,"name":"n","version":"1","background":{"page":""}})",
       false},
      {"not JSON", R"({"manifest_version":3)", false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    ASSERT_TRUE(files::write_in_place(dir / "manifest.json", c.manifest));
    ASSERT_TRUE(files::write_in_place(dir / "bg.js", "x"));
    EXPECT_EQ(valid_extension(dir.path()), c.valid) << c.name;
  }
  // A missing directory is just not valid; the call reports no error of its own.
  EXPECT_FALSE(valid_extension("/nonexistent/dir"));
}

TEST(BrowserInstalled, PreferenceEntries) {
  const std::string id(32, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> secure, plain;  // the entry for `id`, or nothing
    bool installed;
  };
  // An entry in Secure Preferences settles the matter, even when it says no; Preferences counts
  // only when the first has no entry or a null one. States 0 and 1 count as installed and 2 does
  // not. Without a state, an empty disable_reasons list is needed, and in each case the path must
  // lead to an existing extension.
  const Case cases[] = {
      {"state 1 in Secure Preferences", R"({"state":1,"path":"ext"})", std::nullopt, true},
      {"state 0 in Preferences", std::nullopt, R"({"state":0,"path":"ext"})", true},
      {"state 2 in Secure Preferences wins over Preferences", R"({"state":2,"path":"ext"})",
       R"({"state":1,"path":"ext"})", false},
      {"no state, empty disable_reasons", R"({"disable_reasons":[],"path":"ext"})", std::nullopt, true},
      {"no state, no disable_reasons", R"({"path":"ext"})", std::nullopt, false},
      {"no path", R"({"state":1})", std::nullopt, false},
      {"null entry falls through", "null", R"({"state":1,"path":"ext"})", true},
      {"path to a missing directory", R"({"state":1,"path":"nope"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir udd;
    // The directory name is "Profile_" followed by the profile id, "p1" in the calls below. The
    // relative path "ext" in the entries is resolved against this directory.
    const auto profile = udd / "Profile_p1";
    ASSERT_TRUE(files::create_dirs(profile / "ext"));
    ASSERT_TRUE(files::write_in_place(profile / "ext" / "manifest.json", R"({"manifest_version":3,"name":"n","version":"1"})"));
    auto prefs = [&](const std::optional<std::string>& entry) {
      return R"({"extensions":{"settings":{")" + id + "\":" + entry.value_or("null") + "}}}";
    };
    // A file is written only when the case has an entry for it, so the cases also cover a missing
    // preferences file.
    if (c.secure) {
      ASSERT_TRUE(files::write_in_place(profile / "Secure Preferences", prefs(c.secure)));
    }
    if (c.plain) {
      ASSERT_TRUE(files::write_in_place(profile / "Preferences", prefs(c.plain)));
    }
    EXPECT_EQ(is_browser_installed(udd.path(), "p1", id), c.installed) << c.name;
  }
  testsupport::TempDir udd;
  // An id has 32 lower-case letters from a to p. These are one letter short, have a letter past p,
  // or have an upper-case letter.
  for (const auto& bad : {std::string(31, 'a'), std::string(31, 'a') + "q", std::string(31, 'a') + "A"}) {
    EXPECT_FALSE(is_browser_installed(udd.path(), "p1", bad)) << bad;
  }
  EXPECT_FALSE(is_browser_installed(udd.path(), "p1", std::nullopt));
}

}  // namespace
}  // namespace vorlix::extensions
