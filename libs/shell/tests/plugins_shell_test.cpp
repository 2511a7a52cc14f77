// The shell plugin: which targets may be opened, and the opener started detached and
// reaped (a fake xdg-open on PATH records how it was started).

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_plugin_calls.h"
#include "plugins/shell_open.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::call_now;
using testing::HeadlessApp;
using testing::rejected;
using testing::resolved;

TEST(ShellOpenScope, LetsThroughWebMailAndPhoneAddressesOnly) {
  struct Case {
    std::string_view target;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"https://example.com/path?q=1", true},
      {"http://localhost:8080/x", true},
      {"mailto:ada@example.com", true},
      {"tel:0301234567", true},
      {"https://ab", true},
      {"file:///etc/passwd", false},
      {"/bin/sh", false},
      {"https://", false},
      {"https://a", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/file", false},
      {"HTTPS://EXAMPLE.COM", false},
      {" https://example.com", false},
      {"https://example.com\nfile:///etc/passwd", false},
      {"https://-example.com", false},
      {"tel:+4930123", false},
      {"mailto:", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(plugins::shell_open::allowed(c.target), c.allowed) << c.target;
}

// PATH set to `dir` in front of the old one, for the life of the object.
class ScopedPath {
 public:
  // With keep_old the directory goes first, so its xdg-open is found before an installed one,
  // while the tools the fake script calls (readlink, cut, mv) are still found further on. Without
  // it nothing but the directory is searched.
  explicit ScopedPath(const fs::path& dir, bool keep_old = true) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    const std::string value = keep_old && old_ ? dir.string() + ":" + *old_ : dir.string();
    ::setenv("PATH", value.c_str(), 1);
  }
  // An unset PATH is removed again rather than left empty.
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `ready` every 20 ms, for at most 30 s, turning the main loop in between as
// the running app does (the opener is reaped there).
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the clock, so one that already holds returns at once without
  // turning the loop.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Null means the default main context and FALSE means do not block. The inner loop dispatches
    // until nothing is ready, then the sleep keeps the wait from using a full core.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Gives each test a fresh fake opener, record file, app and registry. PATH is left to the tests,
// because one of them needs the opener to be absent.
class ShellPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_shell_plugin(registry_);
    // Records its arguments, its pid and process group, and where its standard
    // streams lead; the file appears whole (written aside, then renamed).
    const fs::path script = bin_.path() / "xdg-open";
    // The script reads where its stdout leads before the braces, since inside them stdout is
    // already the temporary file. $$ stays the pid of the script itself even within $(...), so the
    // links and the stat line describe the opener and not a helper. Field 5 of that line is the
    // process group.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "out=" << record_.string() << "\n"
                          << "stdout=$(readlink /proc/$$/fd/1)\n"
                          << "stderr=$(readlink /proc/$$/fd/2)\n"
                          << "{\n"
                          << "  printf 'args=%s\\n' \"$*\"\n"
                          << "  printf 'pid=%s\\n' \"$$\"\n"
                          << "  printf 'pgrp=%s\\n' \"$(cut -d' ' -f5 /proc/$$/stat)\"\n"
                          << "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                          << "  printf 'stdout=%s\\n' \"$stdout\"\n"
                          << "  printf 'stderr=%s\\n' \"$stderr\"\n"
                          << "} > \"$out.tmp\"\n"
                          << "mv \"$out.tmp\" \"$out\"\n";
    // The search along PATH needs the execute bit, which a newly written file does not have.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  std::map<std::string, std::string> record() const {
    std::map<std::string, std::string> out;
    std::istringstream lines(read_text(record_));
    std::string line;
    while (std::getline(lines, line)) {
      const auto eq = line.find('=');
      // Splits at the first "=" only, so an address with a query such as "?q=1" stays whole in the
      // value.
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  testsupport::TempDir bin_;
  testsupport::TempDir out_;
  // Initialized from out_, so it has to stay declared after it: members are built in order of
  // declaration.
  fs::path record_ = out_.path() / "opened";
  HeadlessApp app_{"com.vorlix.shelltest"};
  PluginRegistry registry_;
};

TEST_F(ShellPluginTest, OpensAnAllowedAddressWithADetachedReapedOpener) {
  ScopedPath path(bin_.path());
  // The command answers without waiting for the opener to finish, so its effects are polled for
  // below.
  EXPECT_EQ(call_now(registry_, app_, "plugin:shell|open", {{"path", "https://example.com/a b"}}), resolved(nullptr));
  ASSERT_TRUE(eventually([&] { return fs::exists(record_); })) << "the opener never ran";
  auto seen = record();
  EXPECT_EQ(seen["args"], "https://example.com/a b") << "one argument, unchanged";
  EXPECT_EQ(seen["pgrp"], seen["pid"]) << "the opener leads its own process group";
  EXPECT_EQ(seen["stdin"], "/dev/null");
  EXPECT_EQ(seen["stdout"], "/dev/null");
  EXPECT_EQ(seen["stderr"], "/dev/null");
  // An ended process keeps its /proc entry until its parent has waited for it, so the entry going
  // away shows that the child was reaped.
  const fs::path proc = "/proc/" + seen["pid"];
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "the ended opener was never reaped (a zombie stays)";
}

TEST_F(ShellPluginTest, RefusesWhatTheScopeDoesNotAllowAndStartsNothing) {
  // The fake opener can be found here too, so a target that slipped through would leave a record.
  ScopedPath path(bin_.path());
  struct Case {
    std::string_view name;
    Json payload;
    testing::Answer answer;
  };
  // The row with "sh" uses an address that is allowed, so its rejection comes from the program
  // name and not from the target.
  const Case kCases[] = {
      {"file URL", {{"path", "file:///etc/passwd"}}, rejected(plugins::shell_open::kNotAllowed)},
      {"program path", {{"path", "/bin/sh"}}, rejected(plugins::shell_open::kNotAllowed)},
      {"bare scheme", {{"path", "https://"}}, rejected(plugins::shell_open::kNotAllowed)},
      {"script URL", {{"path", "javascript:alert(1)"}}, rejected(plugins::shell_open::kNotAllowed)},
      {"unknown opener",
       {{"path", "https://example.com"}, {"with", "sh"}},
       rejected("failed to open: unknown program `sh`")},
      {"missing path", Json::object(), rejected("open: missing argument `path`")},
      {"path not a string",
       {{"path", Json::array({"https://example.com"})}},
       rejected("open: argument `path` must be a string, not sequence")},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(call_now(registry_, app_, "plugin:shell|open", c.payload), c.answer) << c.name;
  }
  EXPECT_FALSE(fs::exists(record_)) << "a refused target reached the opener";
}

TEST_F(ShellPluginTest, NamedOpenerFromTheKnownList) {
  ScopedPath path(bin_.path());
  // The name given in "with" is looked up on PATH as well, so the fake script runs here.
  EXPECT_EQ(call_now(registry_, app_, "plugin:shell|open", {{"path", "mailto:ada@example.com"}, {"with", "xdg-open"}}),
            resolved(nullptr));
  ASSERT_TRUE(eventually([&] { return fs::exists(record_); }));
  EXPECT_EQ(record()["args"], "mailto:ada@example.com");
}

TEST_F(ShellPluginTest, AMissingOpenerIsReported) {
  testsupport::TempDir empty;
  // The address is allowed, so the call gets as far as starting the program and fails there. The
  // failure reaches the caller as a rejection that ends with the system's text for a missing file.
  ScopedPath path(empty.path(), /*keep_old=*/false);
  EXPECT_EQ(call_now(registry_, app_, "plugin:shell|open", {{"path", "https://example.com"}}),
            rejected("failed to open: xdg-open: No such file or directory"));
}

}  // namespace
}  // namespace vorlix::shell
