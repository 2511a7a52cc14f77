// The fs plugin: the path scope (glob rules, hidden names, symlinks judged by their
// targets) and what exists, stat and read_dir report.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_plugin_calls.h"
#include "plugins/fs_scope.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::call_now;
using testing::HeadlessApp;
using testing::rejected;
using testing::resolved;

// Runs the matcher on plain strings, with no file system behind it. These rules decide what the
// symlink and `..` cases further down can be refused for.
TEST(FsScopeGlob, MatchesByTheGlobRules) {
  struct Case {
    std::string_view name, pattern, path;
    bool match;
  };
  constexpr Case kCases[] = {
      {"** takes any absolute path", "**", "/home/u/file", true},
      {"** stops at a hidden name", "**", "/home/u/.vorlix/x", false},
      {"** takes the root", "**", "/", true},
      {"/** takes the root", "/**", "/", true},
      {"/** takes a deep path", "/**", "/a/b/c", true},
      {"/** stops at a hidden name", "/**", "/a/.b/c", false},
      {"a hidden last name is refused too", "/**", "/a/.b", false},
      {"* takes one name", "/home/*", "/home/u", true},
      {"* does not cross a separator", "/home/*", "/home/u/x", false},
      {"* does not take a leading dot", "/home/*", "/home/.u", false},
      {"a literal dot takes a hidden name", "/home/.*", "/home/.u", true},
      {"an escaped dot is literal", "/data/\\.env", "/data/.env", true},
      {"** then a literal hidden name", "/home/**/.vorlix/**", "/home/u/.vorlix/a", true},
      {"** may span no names", "/home/**/x", "/home/x", true},
      {"** spans several names", "/home/**/x", "/home/a/b/x", true},
      {"** does not span a hidden name", "/home/**/x", "/home/.a/x", false},
      {"dir/** takes the dir itself", "/a/**", "/a", true},
      {"dir/** is not a prefix match", "/home/u/**", "/home/user", false},
      {"? takes one character", "/data/?.txt", "/data/a.txt", true},
      {"? takes exactly one", "/data/?.txt", "/data/ab.txt", false},
      {"? does not take a leading dot", "/data/?txt", "/data/.txt", false},
      {"*.txt does not take a hidden .txt", "/data/*.txt", "/data/.txt", false},
      {"class", "/data/[a-c]*", "/data/b1", true},
      {"negated class", "/data/[!a-c]*", "/data/b1", false},
      {"negated class takes others", "/data/[!a-c]*", "/data/z", true},
      {"unclosed class is literal", "/data/[ab", "/data/[ab", true},
      {"escaped star is literal", "/data/\\*", "/data/*", true},
      {"escaped star takes nothing else", "/data/\\*", "/data/x", false},
      {"star backtracks", "/data/a*b*c", "/data/aXbYbZc", true},
      {"star backtracking fails honestly", "/data/a*b*c", "/data/aXbYcZ", false},
      {"exact", "/a/b", "/a/b", true},
      {"exact is not prefix", "/a/b", "/a/bc", false},
      {"trailing star may be empty", "/a/b*", "/a/b", true},
      {"** in the middle of a name is two stars", "/a/x**", "/a/xyz", true},
      {"** in a name does not cross a separator", "/a/x**", "/a/x/y", false},
      {"an empty pattern takes nothing", "", "/", false},
  };
  // EXPECT keeps going after a mismatch, so one run shows which of the rules are broken; the case
  // name and pattern tell them apart.
  for (const auto& c : kCases) {
    EXPECT_EQ(plugins::fs_scope::glob_match(c.pattern, c.path), c.match) << c.name << ": " << c.pattern;
  }
}

// A tree with a hidden directory and symlinks into and out of it.
class FsPluginTest : public ::testing::Test {
 protected:
  // Builds the tree before the plugin is registered, because the deny pattern needs the real
  // temporary path. Each file is written before its mode or times are set: writing `file.txt`
  // later would move its mtime off the fixed value, and `readonly.txt` has no write bit once its
  // mode is set.
  void SetUp() override {
    const fs::path root = dir_.path();
    fs::create_directories(root / "visible" / "sub");
    fs::create_directories(root / ".hidden");
    std::ofstream(root / "visible" / "file.txt") << "hello";
    std::ofstream(root / "visible" / "sub" / "denied.txt") << "no";
    std::ofstream(root / ".hidden" / "secret.txt") << "secret";
    // One byte long, which is the size the stat case expects.
    std::ofstream(root / "visible" / "readonly.txt") << "r";
    // Replaces the whole mode with 0440. With no write bit left for anyone, stat must report the
    // file as read-only.
    fs::permissions(root / "visible" / "readonly.txt", fs::perms::owner_read | fs::perms::group_read);
    // A relative target is resolved from the directory that holds the link. This one sits in the
    // root and needs no `..`, while `link_out` sits in `.hidden` and must climb one level to reach
    // `visible`.
    fs::create_symlink(".hidden/secret.txt", root / "link_to_hidden");
    fs::create_symlink("../visible/file.txt", root / ".hidden" / "link_out");
    // The target does not exist, but the directory it would be in does. The scope must therefore
    // judge where the link points even when there is no file at the end to resolve.
    fs::create_symlink(".hidden/nothing-yet", root / "dangling_to_hidden");
    // A visible name for the whole hidden directory: `visible/dir_link/secret.txt` has no dotted
    // name in it and still leads to `.hidden/secret.txt`.
    fs::create_symlink("../.hidden", root / "visible" / "dir_link");
    fs::create_symlink(root / "visible", root / "absolute_link");
    // Known times, in seconds: atime 1.6e9, mtime 1.7e9.
    const timespec times[2] = {{1'600'000'000, 0}, {1'700'000'000, 250'000'000}};
    ::utimensat(AT_FDCWD, (root / "visible" / "file.txt").c_str(), times, 0);

    register_fs_plugin(registry_, FsScope{{"**", "/**"}, {(root / "visible" / "sub" / "**").string()}});
  }

  // Joins without normalizing, so a `..` reaches the plugin as written and the plugin has to
  // resolve it. An empty argument gives the root with a trailing slash.
  std::string at(std::string_view relative) const { return (dir_.path() / relative).string(); }
  // Adds the plugin prefix, so a test names just the command: `exists` is sent as
  // `plugin:fs|exists`.
  testing::Answer call(std::string_view command, Json payload) {
    return call_now(registry_, app_, "plugin:fs|" + std::string(command), std::move(payload));
  }

  // Members are destroyed in reverse order, so the registry and the app go before the directory
  // they work on.
  testsupport::TempDir dir_;
  HeadlessApp app_{"com.vorlix.fstest"};
  PluginRegistry registry_;
};

// Checks that the verdict falls on the resolved target and not on the path as written, in both
// directions: a visible link can be refused and a link with a hidden name in its path can be
// allowed.
TEST_F(FsPluginTest, ScopeJudgesPathsByWhereTheyLead) {
  struct Case {
    std::string_view name, path;
    std::optional<bool> exists;  // nullopt: refused
  };
  // `.hidden/link_out` leads to `visible/file.txt` and is allowed although its own path is hidden;
  // `link_to_hidden` looks harmless and is refused. A missing name in scope answers false, but a
  // missing name under `visible/sub` is refused like an existing one, so the answer does not tell
  // which names exist there.
  constexpr Case kCases[] = {
      {"plain file", "visible/file.txt", true},
      {"missing file in scope", "visible/none.txt", false},
      {"hidden directory", ".hidden", std::nullopt},
      {"file in a hidden directory", ".hidden/secret.txt", std::nullopt},
      {"symlink into the hidden directory", "link_to_hidden", std::nullopt},
      {"symlink out of the hidden directory", ".hidden/link_out", true},
      {"dangling symlink into the hidden directory", "dangling_to_hidden", std::nullopt},
      {"through a directory symlink into hidden", "visible/dir_link/secret.txt", std::nullopt},
      {"climbing into hidden with ..", "visible/../.hidden/secret.txt", std::nullopt},
      {"climbing out of hidden with ..", ".hidden/../visible/file.txt", true},
      {"absolute symlink to a visible dir", "absolute_link/file.txt", true},
      {"denied subtree", "visible/sub/denied.txt", std::nullopt},
      {"denied subtree root", "visible/sub", std::nullopt},
      {"missing name in a denied subtree", "visible/sub/none", std::nullopt},
      {"through a symlink into the denied subtree", "absolute_link/sub/denied.txt", std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::string path = at(c.path);
    // `c.exists` tests whether the optional holds a value, not the value itself: a case with
    // `false` still expects a resolved answer, and only `nullopt` expects a refusal. The refusal
    // quotes the path as the caller gave it, not the target it resolved to.
    const auto expected = c.exists ? resolved(*c.exists) : rejected("forbidden path: " + path);
    EXPECT_EQ(call("exists", {{"path", path}}), expected) << c.name;
  }
}

// The three commands share one scope check and differ only in the prefix of the missing-argument
// message.
TEST_F(FsPluginTest, ScopeRefusalsCoverEveryCommand) {
  for (const char* command : {"exists", "stat", "read_dir"}) {
    // The directory exists, so a refusal here can only come from the scope and not from a failed
    // read.
    EXPECT_EQ(call(command, {{"path", at(".hidden")}}), rejected("forbidden path: " + at(".hidden"))) << command;
    // An empty path is refused by the scope, not reported as missing, so the message ends right
    // after the colon.
    EXPECT_EQ(call(command, {{"path", ""}}), rejected("forbidden path: ")) << command;
    EXPECT_EQ(call(command, Json::object()), rejected(std::string(command) + ": missing argument `path`")) << command;
  }
}

TEST_F(FsPluginTest, AnAppWithNoAllowedPatternRefusesEverything) {
  // A second registry is needed because the fixture's own one already holds the plugin with a
  // scope that allows this file.
  PluginRegistry registry;
  register_fs_plugin(registry, FsScope{});
  // The file exists and the fixture's scope would allow it, so the refusal comes from the empty
  // allow list: no pattern means no access.
  EXPECT_EQ(call_now(registry, app_, "plugin:fs|exists", {{"path", at("visible/file.txt")}}),
            rejected("forbidden path: " + at("visible/file.txt")));
}

TEST_F(FsPluginTest, StatFollowsSymlinks) {
  struct Case {
    std::string_view name, path;
    bool is_file, is_dir, readonly;
    std::uint64_t size;
  };
  // The 0 given as the directory's size is a filler that the loop skips.
  constexpr Case kCases[] = {
      {"file", "visible/file.txt", true, false, false, 5},
      {"symlink out of hidden reads as its target", ".hidden/link_out", true, false, false, 5},
      {"directory", "visible", false, true, false, 0},
      {"read-only file", "visible/readonly.txt", true, false, true, 1},
  };
  for (const auto& c : kCases) {
    auto answer = call("stat", {{"path", at(c.path)}});
    // Stops here on a failed answer, since its value would be an error text without the fields
    // read below.
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.value;
    const Json& st = answer.value;
    EXPECT_EQ(st["isFile"], c.is_file) << c.name;
    EXPECT_EQ(st["isDirectory"], c.is_dir) << c.name;
    // False for `.hidden/link_out` too, because stat describes the file behind the link. A link
    // shows up as one in `read_dir` instead.
    EXPECT_EQ(st["isSymlink"], false) << c.name;
    EXPECT_EQ(st["readonly"], c.readonly) << c.name;
    // The size of a directory depends on the file system, so there is no fixed number to compare
    // with.
    if (!c.is_dir) {
      EXPECT_EQ(st["size"], c.size) << c.name;
    }
    // The tree was created by this process, so the owner reported must be the user running the
    // test.
    EXPECT_EQ(st["uid"], ::getuid()) << c.name;
    EXPECT_EQ(st["gid"], ::getgid()) << c.name;
  }
  auto file = call("stat", {{"path", at("visible/file.txt")}}).value;
  // 1,700,000,000 s and 250,000,000 ns make 1,700,000,000,250 ms, so a plugin that dropped the
  // part below a second would fail here.
  EXPECT_EQ(file["mtime"], 1'700'000'000'250) << "milliseconds";
  EXPECT_EQ(file["atime"], 1'600'000'000'000);
  // The mask strips the file type bits and keeps the permissions. The file was created with the
  // default mode, so 0644 relies on a umask of 022.
  EXPECT_EQ(file["mode"].get<unsigned>() & 07777, 0644u);
  // Not all file systems record a creation time, so null is as good as a number.
  EXPECT_TRUE(file["birthtime"].is_null() || file["birthtime"].is_number_integer()) << file["birthtime"];

  // The path is in scope but missing. Where `exists` answers false, stat has nothing to describe
  // and rejects with the system's error text.
  EXPECT_EQ(call("stat", {{"path", at("visible/none.txt")}}),
            rejected("stat: cannot read " + at("visible/none.txt") + ": No such file or directory"));
}

// Entries are described without following links, so a symlink is neither a file nor a directory
// here, whatever it points to.
TEST_F(FsPluginTest, ReadDirListsEntriesAsTheyAre) {
  auto entry = [](std::string name, bool dir, bool file, bool link) {
    return Json{{"name", name}, {"isDirectory", dir}, {"isFile", file}, {"isSymlink", link}};
  };
  // The arrays are compared in order, so the listing must come sorted by name. `.hidden` is listed
  // although opening it is refused: the scope judges the directory being read, not the names found
  // in it.
  EXPECT_EQ(call("read_dir", {{"path", at("")}}), resolved(Json::array({
                                                      entry(".hidden", true, false, false),
                                                      entry("absolute_link", false, false, true),
                                                      entry("dangling_to_hidden", false, false, true),
                                                      entry("link_to_hidden", false, false, true),
                                                      entry("visible", true, false, false),
                                                  })));
  // The link leads to `visible`, which is in scope. `sub` is still listed although the deny
  // pattern refuses any call on it.
  EXPECT_EQ(call("read_dir", {{"path", at("absolute_link")}}), resolved(Json::array({
                                                                   entry("dir_link", false, false, true),
                                                                   entry("file.txt", false, true, false),
                                                                   entry("readonly.txt", false, true, false),
                                                                   entry("sub", true, false, false),
                                                               })))
      << "a symlinked directory lists its target";
  // The file passes the scope, so this error comes from trying to read it as a directory.
  EXPECT_EQ(call("read_dir", {{"path", at("visible/file.txt")}}),
            rejected("read_dir: cannot read " + at("visible/file.txt") + ": Not a directory"));
}

TEST_F(FsPluginTest, BaseDirJoinsTheWellKnownDirectory) {
  // Must exist before the calls, because the base directory used below is expected to lead into
  // this temporary home.
  testsupport::TempHome home;
  fs::create_directories(home.path() / "notes");
  std::ofstream(home.path() / "notes" / "a.md") << "# a";
  fs::create_directories(home.path() / ".vorlix");
  // The relative path is joined to the base first and the scope judges the result.
  EXPECT_EQ(call("exists", {{"path", "notes/a.md"}, {"options", {{"baseDir", 21}}}}), resolved(true));
  // The directory was created above, so the refusal is the scope's. Its message holds the joined
  // path, not the `.vorlix` that was passed in.
  EXPECT_EQ(call("exists", {{"path", ".vorlix"}, {"options", {{"baseDir", 21}}}}),
            rejected("forbidden path: " + (home.path() / ".vorlix").string()));
  // An unknown base fails before there is a path to judge, hence a message without one.
  EXPECT_EQ(call("exists", {{"path", "x"}, {"options", {{"baseDir", 99}}}}), rejected("unknown path"));
}

}  // namespace
}  // namespace vorlix::shell
