// The path plugin: lexical path arithmetic and the well-known directories.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "desktop_plugin_calls.h"
#include "plugins/path_ops.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::shell {
namespace {

using json::Json;
using testing::call_now;
using testing::HeadlessApp;
using testing::rejected;
using testing::resolved;
namespace ops = plugins::path_ops;

// One row of a text-to-text table. The views point at string literals, which live for the whole
// program, so the tables can be constexpr. The name is printed when a row fails.
struct TextCase {
  std::string_view name, input, output;
};

TEST(PathOps, NormalizeResolvesDotsAndKeepsATrailingSeparator) {
  // A ".." removes the name before it and stays when there is none to remove. For "../a/../../b"
  // the first ".." is kept, "a" is cancelled by the second, the third finds just a ".." before it
  // and is kept too, which gives "../../b". After a leading "/" such a step is dropped instead,
  // because the root has no parent. A trailing separator survives even when the names cancel out,
  // so "a/../" becomes "./" and not ".".
  constexpr TextCase kCases[] = {
      {"parent step", "/a/b/../c", "/a/c"},
      {"separator runs collapse", "a//b///c", "a/b/c"},
      {"dot names vanish", "./a/./b", "a/b"},
      {"trailing separator kept", "a/b/", "a/b/"},
      {"above the root stays at the root", "/../a", "/a"},
      {"above a relative start is kept", "../a/../../b", "../../b"},
      {"empty reads as dot", "", "."},
      {"everything cancelled", "a/..", "."},
      {"everything cancelled, trailing kept", "a/../", "./"},
      {"root", "/", "/"},
      {"double root", "//", "/"},
      {"dot-dot at the start of a name is a name", "/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ops::normalize(c.input), c.output) << c.name;
}

TEST(PathOps, BasenameTakesTheLastNameAndCutsTheExtension) {
  // A null out means the call must fail. The ext argument carries its dot, unlike the result of
  // extname.
  struct Case {
    std::string_view name, path, ext;
    std::optional<std::string_view> out;
  };
  // The extension is cut as a plain suffix, once: "a.tar.gz" with ".gz" leaves "a.tar". When the
  // suffix is the whole name, as in "/a/.txt", cutting would leave an empty name, so the name
  // stays as it is.
  constexpr Case kCases[] = {
      {"file", "/a/b.txt", "", "b.txt"},
      {"extension cut", "/a/b.txt", ".txt", "b"},
      {"other extension kept", "/a/b.txt", ".md", "b.txt"},
      {"trailing separator ignored", "/a/b/", "", "b"},
      {"a name equal to the extension is kept", "/a/.txt", ".txt", ".txt"},
      {"only the last extension is cut", "a.tar.gz", ".gz", "a.tar"},
      {"relative single name", "b", "", "b"},
      {"root has no name", "/", "", std::nullopt},
      {"empty has no name", "", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto out = ops::basename(c.path, c.ext);
    if (c.out) {
      // The placeholder turns an unexpected error into an ordinary mismatch, so the loop goes on
      // to the next row.
      EXPECT_EQ(out.value_or("<error>"), *c.out) << c.name;
    } else {
      // The assertion has to come first, since error() may be read only from a result that holds
      // no value. A failure here ends the test and skips the remaining rows.
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message, "path has no file name") << c.name;
    }
  }
}

TEST(PathOps, DirnameIsEverythingBeforeTheLastName) {
  // The separators between the directory and the name go with the name, so "a//b" gives "a" and
  // not "a/". Two inputs have nothing left to return: a lone relative name gives ".", and the root
  // is its own parent.
  constexpr TextCase kCases[] = {
      {"nested", "/a/b", "/a"},
      {"trailing separator ignored", "/a/b/", "/a"},
      {"separator run before the name", "a//b", "a"},
      {"relative single name", "a", "."},
      {"top-level name", "/a", "/"},
      {"root", "/", "/"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ops::dirname(c.input), c.output) << c.name;
}

TEST(PathOps, ExtnameIsTheLastExtensionWithoutItsDot) {
  struct Case {
    std::string_view name, path;
    std::optional<std::string_view> ext;
  };
  // A dot counts only inside the last name, with something on both sides of it. In ".config.json"
  // the second dot qualifies and gives "json"; ".bashrc" has just its leading dot and "name." has
  // nothing after its dot, so both are errors.
  constexpr Case kCases[] = {
      {"simple", "/a/b.txt", "txt"},
      {"double extension", "a.tar.gz", "gz"},
      {"hidden name with extension", "/a/.config.json", "json"},
      {"hidden name alone", "/a/.bashrc", std::nullopt},
      {"no dot", "/a/README", std::nullopt},
      {"dot at the end", "/a/name.", std::nullopt},
      {"dot in a directory only", "/a.d/file", std::nullopt},
      {"root", "/", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto ext = ops::extname(c.path);
    if (c.ext) {
      EXPECT_EQ(ext.value_or("<error>"), *c.ext) << c.name;
    } else {
      ASSERT_FALSE(ext) << c.name;
      EXPECT_EQ(ext.error().message, "path has no extension") << c.name;
    }
  }
}

TEST(PathOps, JoinAndResolve) {
  // The same parts go through both functions, so a row shows where the two differ. The parts are
  // an owning vector of strings, which is why the table is const and not constexpr.
  struct Case {
    std::string_view name;
    std::vector<std::string> parts;
    std::string_view joined, resolved;  // resolved against /work/dir
  };
  // An absolute later part does not restart the path: "/a" and "/b" give "/a/b" in both columns.
  // An absolute first part does make resolve ignore the base directory. With "..", "x" join has
  // nothing to climb out of and keeps "../x", while resolve starts from /work/dir and reaches
  // /work/x.
  const Case kCases[] = {
      {"relative parts", {"a", "b", "../c"}, "a/c", "/work/dir/a/c"},
      {"an absolute later part is appended", {"/a", "/b"}, "/a/b", "/a/b"},
      {"nothing", {}, ".", "/work/dir"},
      {"empty parts skipped", {"", "a", ""}, "a", "/work/dir/a"},
      {"trailing separator kept by join only", {"a/", "b/"}, "a/b/", "/work/dir/a/b"},
      {"climbing out of the start", {"..", "x"}, "../x", "/work/x"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ops::join(c.parts), c.joined) << c.name;
    EXPECT_EQ(ops::resolve(c.parts, "/work/dir"), c.resolved) << c.name;
  }
}

// Sets (or with nullopt, removes) environment variables for the life of the object.
class ScopedEnv {
 public:
  // The old value is read before the variable is changed, as it could not be recovered afterwards.
  // Since the argument is a map, a name occurs once and its saved value cannot be overwritten by
  // one set here.
  ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because the pointer from getenv may stop being valid after setenv. Null
      // records that the variable was unset, which is not the same as set to an empty string.
      old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The environment belongs to the whole process, so without this step the values would leak into
  // tests that run later in the same binary.
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

// One environment is built for the whole table: variables first, then the user-dirs file, then the
// app and the registry. The expected paths are built from h, which also has to be what $HOME
// stands for.
TEST(PathPlugin, ResolveDirectoryFollowsTheXdgRules) {
  testsupport::TempHome home;
  const std::string h = home.path().string();
  // Null entries remove variables that the session running the tests may have set. With
  // XDG_MUSIC_DIR gone, for instance, the answer has to come from user-dirs.dirs.
  ScopedEnv env({
      {"XDG_CONFIG_HOME", h + "/cfg"},
      {"XDG_CACHE_HOME", std::nullopt},
      {"XDG_DATA_HOME", "relative/data"},  // not absolute: ignored
      {"XDG_RUNTIME_DIR", "/run/user/4242"},
      {"XDG_BIN_HOME", std::nullopt},
      {"XDG_DOCUMENTS_DIR", h + "/Papers"},
      {"XDG_MUSIC_DIR", std::nullopt},
      {"XDG_DOWNLOAD_DIR", std::nullopt},
      {"XDG_PICTURES_DIR", std::nullopt},
      {"XDG_DESKTOP_DIR", std::nullopt},
      {"XDG_VIDEOS_DIR", std::nullopt},
      {"TMPDIR", "/var/tmp"},
  });
  // The file belongs under cfg because XDG_CONFIG_HOME points there, not under the default
  // ~/.config.
  std::filesystem::create_directories(home.path() / "cfg");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // command can read the file. The last entry reaches the file as "$HOME/My \"Videos\"" with its
  // backslashes, and the lookup has to remove them.
  std::ofstream(home.path() / "cfg" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        << "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n"
                                                        << "XDG_MUSIC_DIR=\"/srv/music\"\n"
                                                        << "XDG_PICTURES_DIR=\"pictures\"\n"
                                                        << "XDG_VIDEOS_DIR=\"$HOME/My \\\"Videos\\\"\"\n";
  HeadlessApp app("com.vorlix.pathtest", std::filesystem::path("/opt/app/resources"));
  PluginRegistry registry;
  register_path_plugin(registry);

  struct Case {
    std::string_view name;
    Json payload;
    testing::Answer answer;
  };
  // The directory is chosen by number: 1 to 23 are covered, and 0 and 24 lie just outside. The app
  // rows add the identifier to the matching base, so 14 is h/.local/share/com.vorlix.pathtest,
  // because the relative XDG_DATA_HOME is ignored. The optional path is joined and normalized:
  // "logs/../db/x.sqlite" adds "db/x.sqlite".
  const Case kCases[] = {
      {"audio from user-dirs, absolute", {{"directory", 1}}, resolved("/srv/music")},
      {"cache falls back under home", {{"directory", 2}}, resolved(h + "/.cache")},
      {"config from XDG_CONFIG_HOME", {{"directory", 3}}, resolved(h + "/cfg")},
      {"data ignores a relative XDG_DATA_HOME", {{"directory", 4}}, resolved(h + "/.local/share")},
      {"local data is data", {{"directory", 5}}, resolved(h + "/.local/share")},
      {"document from its variable", {{"directory", 6}}, resolved(h + "/Papers")},
      {"download from user-dirs under $HOME", {{"directory", 7}}, resolved(h + "/Dl")},
      {"picture: a relative user-dirs entry is no answer", {{"directory", 8}}, rejected("unknown path")},
      {"public: absent everywhere", {{"directory", 9}}, rejected("unknown path")},
      {"video: quoted characters", {{"directory", 10}}, resolved(h + "/My \"Videos\"")},
      {"resource is the app's", {{"directory", 11}}, resolved("/opt/app/resources")},
      {"temp from TMPDIR", {{"directory", 12}}, resolved("/var/tmp")},
      {"app config", {{"directory", 13}}, resolved(h + "/cfg/com.vorlix.pathtest")},
      {"app data", {{"directory", 14}}, resolved(h + "/.local/share/com.vorlix.pathtest")},
      {"app local data", {{"directory", 15}}, resolved(h + "/.local/share/com.vorlix.pathtest")},
      {"app cache", {{"directory", 16}}, resolved(h + "/.cache/com.vorlix.pathtest")},
      {"app log", {{"directory", 17}}, resolved(h + "/.local/share/com.vorlix.pathtest/logs")},
      {"desktop falls back to ~/Desktop", {{"directory", 18}}, resolved(h + "/Desktop")},
      {"executable", {{"directory", 19}}, resolved(h + "/.local/bin")},
      {"font", {{"directory", 20}}, resolved(h + "/.local/share/fonts")},
      {"home", {{"directory", 21}}, resolved(h)},
      {"runtime", {{"directory", 22}}, resolved("/run/user/4242")},
      {"template: absent", {{"directory", 23}}, rejected("unknown path")},
      {"joined with a path",
       {{"directory", 14}, {"path", "logs/../db/x.sqlite"}},
       resolved(h + "/.local/share/com.vorlix.pathtest/db/x.sqlite")},
      {"an empty path adds nothing", {{"directory", 21}, {"path", ""}}, resolved(h)},
      {"number out of range", {{"directory", 24}}, rejected("unknown path")},
      {"zero", {{"directory", 0}}, rejected("unknown path")},
      {"not a number",
       {{"directory", "Home"}},
       rejected("resolve_directory: argument `directory` must be an integer, not string \"Home\"")},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(call_now(registry, app, "plugin:path|resolve_directory", c.payload), c.answer) << c.name;
  }
}

TEST(PathPlugin, ResolveDirectoryWithoutAResourceDirOrIdentifierIsUnknown) {
  testsupport::TempHome home;
  // Empty identifier, and no resource directory as second argument.
  HeadlessApp app("");
  PluginRegistry registry;
  register_path_plugin(registry);
  // 11 needs the resource directory and 13 to 17 need the identifier. Answering with an empty
  // identifier would name the base directory shared by other programs, so the lookup is refused.
  for (int directory : {11, 13, 14, 15, 16, 17}) {
    EXPECT_EQ(call_now(registry, app, "plugin:path|resolve_directory", {{"directory", directory}}),
              rejected("unknown path"))
        << directory;
  }
}

TEST(PathPlugin, CommandsAnswerAndRejectBadArguments) {
  HeadlessApp app("com.vorlix.pathtest");
  PluginRegistry registry;
  register_path_plugin(registry);
  // The resolve command starts from the directory the process runs in, so the expected text is
  // worked out at run time.
  const std::string cwd = std::filesystem::current_path().string();

  struct Case {
    std::string_view name, command;
    Json payload;
    testing::Answer answer;
  };
  // These rows check the layer above path_ops: reading arguments, passing errors on and wording
  // rejections. The message starts with the bare command name, without the "plugin:path|" prefix.
  // A wrong element inside a list is reported by its own type and value, and a payload that is no
  // object counts as one that lacks the argument.
  const Case kCases[] = {
      {"basename", "basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, resolved("b")},
      {"basename without ext", "basename", {{"path", "/a/b.txt"}}, resolved("b.txt")},
      {"basename of root", "basename", {{"path", "/"}}, rejected("path has no file name")},
      {"dirname", "dirname", {{"path", "/a/b"}}, resolved("/a")},
      {"extname", "extname", {{"path", "x.png"}}, resolved("png")},
      {"extname without one", "extname", {{"path", "Makefile"}}, rejected("path has no extension")},
      {"is_absolute", "is_absolute", {{"path", "/x"}}, resolved(true)},
      {"is_absolute relative", "is_absolute", {{"path", "x/y"}}, resolved(false)},
      {"normalize", "normalize", {{"path", "/a/./b/../c/"}}, resolved("/a/c/")},
      {"join", "join", {{"paths", {"a", "b", "..", "c"}}}, resolved("a/c")},
      {"resolve against the current directory", "resolve", {{"paths", {"a", "b"}}}, resolved(cwd + "/a/b")},
      {"resolve of an absolute start", "resolve", {{"paths", {"/x", "y/"}}}, resolved("/x/y")},
      {"missing path", "dirname", Json::object(), rejected("dirname: missing argument `path`")},
      {"path not a string",
       "basename",
       {{"path", 5}},
       rejected("basename: argument `path` must be a string, not integer `5`")},
      {"ext not a string",
       "basename",
       {{"path", "a"}, {"ext", true}},
       rejected("basename: argument `ext` must be a string, not boolean `true`")},
      {"paths not a list",
       "join",
       {{"paths", "a/b"}},
       rejected("join: argument `paths` must be a list of strings, not string \"a/b\"")},
      {"paths with a number",
       "resolve",
       {{"paths", {"a", 1}}},
       rejected("resolve: argument `paths` must be a list of strings, not integer `1`")},
      {"a payload that is not an object", "normalize", "a/b", rejected("normalize: missing argument `path`")},
  };
  for (const auto& c : kCases) {
    // The view is copied into a string because the prefix cannot be added to a string_view
    // directly.
    EXPECT_EQ(call_now(registry, app, "plugin:path|" + std::string(c.command), c.payload), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::shell
