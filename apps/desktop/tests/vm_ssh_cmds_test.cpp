// The remote-machine commands end to end: through the command dispatcher, against
// OpenSSH's server on loopback, with the terminal events the page listens to.

#include "vm_ssh_cmds.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_caller.h"
#include "vorlix/log/log.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/sshd.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/vm_ssh/error.h"

namespace vorlix::desktop {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;
using testing::Answer;
using testing::Caller;
using testsupport::Sshd;

namespace fs = std::filesystem;

// Arguments that every remote command takes to reach the server. Without a password the server's
// own is used, so passing "wrong" is the way to ask for a refused login.
Json login(const Sshd& sshd, std::optional<std::string> password = std::nullopt) {
  return Json{{"host", sshd.host()}, {"port", sshd.port()}, {"user", sshd.user()},
              {"password", password.value_or(sshd.password())}};
}

// Takes the base by value and lets the second object win, so a shared set of login arguments stays
// unchanged between cases. For example, adding {"port", 1} to a login replaces the server's port
// and keeps host, user and password.
Json with(Json base, const Json& more) {
  for (const auto& [key, value] : more.items()) base[key] = value;
  return base;
}

// Reads in binary mode so that bytes compare exactly. A path that cannot be opened gives an empty
// string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The form in which bytes cross to the commands: an array of numbers, so "hi" becomes [104, 105].
// The loop goes through unsigned char because a plain char may be signed and would turn bytes from
// 0x80 up into negative numbers. Starting from Json::array() makes empty text an empty array and
// not null.
Json bytes_of(std::string_view text) {
  Json out = Json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// One open terminal's view from the page: its data events joined, its exit events.
class PageView {
 public:
  // Keeps a reference, so the app must outlive the view. Nothing is subscribed here: the methods
  // read the app's record of emitted events, so a view made after the events still finds them.
  PageView(testing::LoopApp& app, std::string id) : app_(app), id_(std::move(id)) {}

  // Rebuilt from the whole record on each call, so an offset taken from its size stays valid:
  // later events only append. It holds whatever the terminal printed, the echo of typed text
  // included.
  std::string output() const {
    std::string text;
    for (const auto& e : app_.emitted()) {
      if (e.event != vm_term_data_event(id_)) continue;
      for (const auto& b : e.payload) text += static_cast<char>(b.get<int>());
    }
    return text;
  }
  // Counts every exit under this id, including that of a terminal since replaced by another with
  // the same id.
  int exits() const {
    int n = 0;
    for (const auto& e : app_.emitted()) {
      if (e.event == vm_term_exit_event(id_)) {
        // The exit event carries no status, even when the shell ended with a code such as 7.
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    }
    return n;
  }
  // The shell is slow on a loaded machine: wait generously.
  bool shows(std::string_view text, std::size_t from = 0) const {
    // Pass the output size taken before an action as the start, so that older text cannot satisfy
    // the search. While the output is still shorter than the start, find gives npos and the wait
    // goes on.
    return eventually([&] { return output().find(text, from) != std::string::npos; });
  }
  bool exited(int count = 1) const {
    // Returns as soon as the count is reached, so it does not notice a surplus exit. Tests that
    // need exactly one compare exits() afterwards.
    return eventually([&] { return exits() >= count; });
  }

 private:
  // Hides the namespace's function of the same name inside the class, so the call below has to be
  // qualified or it would call itself.
  template <class F>
  static bool eventually(F ready) {
    return testsupport::eventually(ready);
  }
  testing::LoopApp& app_;
  std::string id_;
};

// Each test gets its own home, server and command caller, so known hosts, downloads and open
// terminals do not carry over from one test to the next.
class VmCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asked before the server's own state is checked, so a machine that cannot run one skips the
    // test and does not fail it.
    if (auto why = testsupport::sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
  }
  void TearDown() override {
    // GoogleTest runs this after a skipped or failed test too, hence the check for a missing
    // state. A test that has already closed the state comes through here again, so a repeated
    // close has to return true as well.
    if (auto vm = caller_.app.state<VmSshState>()) {
      EXPECT_TRUE(vm->close(60s));
    }
  }

  // Blocks the test until the answer comes, with a limit of 60s. A command that must overlap
  // another one goes through caller_.start, as in the test that closes during the connect.
  Answer call(const std::string& name, Json payload) { return *caller_.call(name, std::move(payload), true, 60s); }
  // Sends neither rows nor cols, so the terminal opens with the command's default size.
  Answer open(const std::string& id, std::optional<std::string> password = std::nullopt) {
    return call("vm_term_open", with(login(sshd_, password), {{"sessionId", id}}));
  }
  // Sends the text as it stands. The shell runs a line only when the caller ends it with a
  // newline.
  Answer type(const std::string& id, std::string_view text) {
    return call("vm_term_write", {{"sessionId", id}, {"data", bytes_of(text)}});
  }
  VmSshState& vm() { return *caller_.app.state<VmSshState>(); }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the server and the caller and goes after them.
  testsupport::TempHome home_;
  Sshd sshd_;
  Caller caller_;
};

// For commands that have nothing to return: success is ok with a null value, and a value beside ok
// is a failure too.
void expect_resolved(const Answer& answer, const char* what) {
  EXPECT_TRUE(answer.ok) << what << ": " << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null()) << what;
}

// For rejections that are a bare string. The whole text must match, not just its start.
void expect_rejected(const Answer& answer, const std::string& message, const char* what) {
  EXPECT_FALSE(answer.ok) << what;
  EXPECT_EQ(answer.value, message) << what;
}

// A rejection the page words by its kind: its code and words first, the command's own kind after them.
void expect_rejected_as(const Answer& answer, const char* kind, const std::string& message, const char* what) {
  EXPECT_FALSE(answer.ok) << what;
  // Compares the whole object, so a missing or an additional field fails as well as a wrong one.
  EXPECT_EQ(answer.value, (Json{{"code", "REFUSED"}, {"message", message}, {"kind", kind}})) << what;
}

TEST_F(VmCommandsTest, TerminalOpenTypeResizeAndClose) {
  const std::string id = "vmterm-1700000000000-0";
  PageView page(caller_.app, id);
  expect_resolved(open(id), "open");
  // The prompt shows that the shell is ready for input. The later steps depend on it, so the test
  // stops here if it never comes.
  ASSERT_TRUE(page.shows("$ ")) << page.output();

  expect_resolved(type(id, "stty size\n"), "write");
  // stty prints rows before columns: 30 rows by 100 columns is the size of a terminal opened
  // without one.
  EXPECT_TRUE(page.shows("30 100")) << page.output();
  // Taken before the resize, so that only what is printed from here on can show the new size.
  auto from = page.output().size();
  expect_resolved(call("vm_term_resize", {{"sessionId", id}, {"rows", 40}, {"cols", 120}}), "resize");
  expect_resolved(type(id, "stty size\n"), "write");
  EXPECT_TRUE(page.shows("40 120", from)) << page.output();

  expect_rejected(type("never-opened", "x"), "no session", "write to an unknown id");
  expect_rejected(call("vm_term_resize", {{"sessionId", "never-opened"}, {"rows", 1}, {"cols", 1}}), "no session",
                  "resize of an unknown id");

  expect_resolved(call("vm_term_close", {{"sessionId", id}}), "close");
  ASSERT_TRUE(page.exited()) << page.output();
  // Closing removes the id, so a write now fails exactly as for an id that was never opened.
  expect_rejected(type(id, "x"), "no session", "write after close");
  // Closing an id that is gone resolves and emits no second exit, so the page may close without
  // knowing whether the terminal is still there.
  expect_resolved(call("vm_term_close", {{"sessionId", id}}), "a second close");
  EXPECT_EQ(page.exits(), 1);

  // The host key went into the app's own record, readable by the user alone.
  const fs::path known_hosts = home_.path() / ".local/share/com.vorlix.seller/ssh_known_hosts";
  struct stat st {};
  ASSERT_EQ(::stat(known_hosts.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions for the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A shell that ends by itself and a terminal closed by the page are different states. After the
// first the id is still held and answers "terminal closed"; only the close command removes it, and
// from then on the answer is "no session".
TEST_F(VmCommandsTest, AnEndedTerminalStaysUntilClosed) {
  const std::string id = "ended";
  PageView page(caller_.app, id);
  expect_resolved(open(id), "open");
  ASSERT_TRUE(page.shows("$ "));
  expect_resolved(type(id, "exit 7\n"), "exit");
  ASSERT_TRUE(page.exited());
  expect_rejected(type(id, "x"), "terminal closed", "write after the end");
  // Zero rows and columns pass the argument reader, so the refusal comes from the ended terminal
  // and not from the numbers.
  expect_rejected(call("vm_term_resize", {{"sessionId", id}, {"rows", 0}, {"cols", 0}}), "terminal closed",
                  "resize after the end");
  expect_resolved(call("vm_term_close", {{"sessionId", id}}), "close");
  expect_rejected(type(id, "x"), "no session", "write after close");
  // The exit was told when the shell ended; closing afterwards must not tell it again.
  EXPECT_EQ(page.exits(), 1);
}

TEST_F(VmCommandsTest, RefusedOpensLeaveNothingBehind) {
  // This terminal runs through all the refusals below, to show that a failed open disturbs neither
  // the count nor a terminal under the same id.
  PageView running(caller_.app, "t1");
  expect_resolved(open("t1"), "open");
  ASSERT_TRUE(running.shows("$ "));

  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> password;
    const char* kind;  // the rejection's kind; none for a plain text
    std::string message;
    int port;  // another port than the server's, or 0
  };
  // The first two ids hold a dot and a space, which are outside the allowed characters, and are
  // refused with a plain text. The others fail while connecting or logging in and carry a kind.
  const Case cases[] = {
      {"a session id the page could not listen to", "a.b", std::nullopt, nullptr,
       "invalid session id: only letters, digits, '-', '/', ':' and '_' are allowed", 0},
      {"a space in the id", "a b", std::nullopt, nullptr,
       "invalid session id: only letters, digits, '-', '/', ':' and '_' are allowed", 0},
      {"a wrong password", "t2", "wrong", kLoginRefused, "authentication failed for " + sshd_.user() + "@127.0.0.1", 0},
      {"a wrong password for an id already running", "t1", "wrong", kLoginRefused,
       "authentication failed for " + sshd_.user() + "@127.0.0.1", 0},
      // Nothing listens on port 1 of the loop-back address: the connection is refused.
      {"a port nothing answers on", "t3", std::nullopt, kUnreachable, "", 1},
  };
  for (const auto& c : cases) {
    // Only the kind is fixed for an unreachable port. The wording is left open, so it just has to
    // be present.
    if (c.port != 0) {
      auto answer = call("vm_term_open", with(login(sshd_), {{"sessionId", c.id}, {"port", c.port}}));
      EXPECT_FALSE(answer.ok) << c.name;
      ASSERT_TRUE(answer.value.is_object()) << c.name << ": " << answer.value.dump();
      EXPECT_EQ(answer.value.value("kind", ""), c.kind) << c.name;
      EXPECT_FALSE(answer.value.value("message", "").empty()) << c.name;
    } else if (c.kind != nullptr) {
      expect_rejected_as(open(c.id, c.password), c.kind, c.message, c.name);
    } else {
      expect_rejected(open(c.id, c.password), c.message, c.name);
    }
    // The running terminal has output of its own, so silence can be expected only of the other
    // ids.
    if (c.id != "t1") {
      PageView view(caller_.app, c.id);
      EXPECT_EQ(view.output(), "") << c.name;
      EXPECT_EQ(view.exits(), 0) << c.name;
    }
  }
  // One entry is left, t1: the refused opens added none, and the wrong password for t1 did not
  // remove the one that was there.
  EXPECT_EQ(vm().size(), 1u);
  EXPECT_EQ(running.exits(), 0);
  auto from = running.output().size();
  expect_resolved(type("t1", "echo still-here\n"), "the running terminal");
  EXPECT_TRUE(running.shows("still-here", from));

  // The argument reader refuses before any body runs.
  struct Bad {
    const char* command;
    Json payload;
    std::string starts;
  };
  // Ports, rows and columns must be numbers up to 65535: 70000 and 65536 are too large, and "22"
  // is text and is not converted. Terminal data must be an array of bytes, not a string.
  const Bad bad[] = {
      {"vm_term_open", with(login(sshd_), {{"sessionId", "x"}, {"port", 70000}}),
       "invalid args `port` for command `vm_term_open`"},
      {"vm_term_open", with(login(sshd_), {{"sessionId", "x"}, {"port", "22"}}),
       "invalid args `port` for command `vm_term_open`"},
      {"vm_term_write", {{"sessionId", "t1"}, {"data", "text"}}, "invalid args `data` for command `vm_term_write`"},
      {"vm_term_resize", {{"sessionId", "t1"}, {"rows", 65536}, {"cols", 1}},
       "invalid args `rows` for command `vm_term_resize`"},
  };
  for (const auto& b : bad) {
    auto answer = call(b.command, b.payload);
    EXPECT_FALSE(answer.ok) << b.starts;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with this text.
    EXPECT_EQ(answer.value.get<std::string>().rfind(b.starts, 0), 0u) << answer.value.dump();
  }
}

TEST_F(VmCommandsTest, ReopeningAnIdReplacesItsTerminal) {
  const std::string id = "again";
  PageView page(caller_.app, id);
  expect_resolved(open(id), "first open");
  ASSERT_TRUE(page.shows("$ "));
  // An id in use is no error: the new terminal takes it over once the login succeeds, unlike the
  // refused open of a running id tested above.
  expect_resolved(open(id), "second open");
  // The replaced terminal ends under the same id.
  ASSERT_TRUE(page.exited());
  // Taken after the old terminal's exit, so the text found below has to come from later output.
  auto from = page.output().size();
  expect_resolved(type(id, "echo from-the-new-one\n"), "write");
  EXPECT_TRUE(page.shows("from-the-new-one", from));
  // The one exit belongs to the replaced terminal; the new one is still running.
  EXPECT_EQ(page.exits(), 1);
}

// The page closed the tab while the open was still connecting.
TEST_F(VmCommandsTest, ACloseDuringTheConnectEndsTheTerminalOnceItOpens) {
  const std::string id = "closed-early";
  PageView page(caller_.app, id);
  // With the server process stopped the open cannot complete, which holds it in the connecting
  // state for as long as the test needs.
  ASSERT_EQ(::kill(sshd_.pid(), SIGSTOP), 0);  // connections wait in the backlog
  // A failed assertion returns from the test early, and the server would then stay stopped. The
  // destructor resumes it on every way out; on the normal path this is a second SIGCONT, which
  // does nothing to a running process.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{sshd_.pid()};
  // Started without waiting: a blocking call would sit here until the server resumes, and the
  // close could not be sent in between.
  auto pending = caller_.start("vm_term_open", with(login(sshd_), {{"sessionId", id}}));
  ASSERT_TRUE(pending.handled());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!vm().opening(id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The loop above also ends at its deadline, so the state is checked again before going on.
  ASSERT_TRUE(vm().opening(id));
  // Must resolve while the server is still stopped, so the close cannot wait for the connect to
  // finish.
  expect_resolved(call("vm_term_close", {{"sessionId", id}}), "close");
  ::kill(sshd_.pid(), SIGCONT);

  // The open still resolves although its tab is gone. The terminal then ends with an exit event
  // and leaves no entry behind.
  expect_resolved(pending.wait(60s), "open");
  EXPECT_TRUE(page.exited());
  expect_rejected(type(id, "x"), "no session", "write");
  EXPECT_EQ(vm().size(), 0u);
}

TEST_F(VmCommandsTest, ShuttingDownEndsEveryTerminal) {
  PageView first(caller_.app, "one"), second(caller_.app, "two");
  expect_resolved(open("one"), "open one");
  expect_resolved(open("two"), "open two");
  // Closes the state itself and not a single id: both terminals tell their exit, and opens are
  // refused from then on.
  EXPECT_TRUE(vm().close(60s));
  EXPECT_TRUE(first.exited());
  EXPECT_TRUE(second.exited());
  auto after = open("three");
  EXPECT_FALSE(after.ok);
}

TEST_F(VmCommandsTest, FileCommands) {
  const fs::path dir = sshd_.user_dir() / "d";
  const Json conn = login(sshd_);
  std::string content;
  // Each byte value once, 256 bytes in all, so zero bytes and values above 127 have to survive
  // both directions unchanged.
  for (int i = 0; i < 256; ++i) content += static_cast<char>(i);

  // The file browser opens where the login starts: the account's home, not /root.
  auto home = call("vm_sftp_home", conn);
  ASSERT_TRUE(home.ok) << home.value.dump();
  // The canonical path resolves symbolic links in the temporary directory, which the server
  // resolves as well when it reports the home.
  EXPECT_EQ(home.value.get<std::string>(), fs::canonical(sshd_.user_dir().parent_path()).string());

  expect_resolved(call("vm_sftp_mkdir", with(conn, {{"path", dir.string()}})), "mkdir");
  expect_resolved(call("vm_sftp_upload", with(conn, {{"remotePath", (dir / "f.bin").string()}, {"data", bytes_of(content)}})),
                  "upload");
  auto listed = call("vm_sftp_list", with(conn, {{"path", dir.string()}}));
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  const auto& row = listed.value[0];
  // Comparing the compact text fixes the names and the order of the fields. The time cannot be
  // known beforehand, so it is taken from the row itself and checked on its own below.
  EXPECT_EQ(json::dump_compact(row), "{\"name\":\"f.bin\",\"is_dir\":false,\"size\":256,\"mtime\":" +
                                         std::to_string(row["mtime"].get<std::int64_t>()) + "}");
  EXPECT_GT(row["mtime"].get<std::int64_t>(), 0);

  auto downloaded = call("vm_sftp_download", with(conn, {{"remotePath", (dir / "f.bin").string()}}));
  ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
  EXPECT_EQ(downloaded.value, bytes_of(content));

  // Saved into the download folder under its name, with its progress told; a name taken
  // there is kept and the file gets the next free one.
  const fs::path folder = download_folder({}).value();
  fs::create_directories(folder);
  // Takes the first alternative name in advance, so the second save has to go past it.
  std::ofstream(folder / "f (1).bin") << "keep me";
  int saves = 0;
  // The first save finds f.bin free. The second finds f.bin and "f (1).bin" taken and must land on
  // "f (2).bin".
  for (const char* name : {"f.bin", "f (2).bin"}) {
    // Progress events are named by transfer id, so each save needs its own (vmsave-1-0, then
    // vmsave-1-1) to keep its progress apart.
    const std::string id = "vmsave-1-" + std::to_string(saves++);
    auto saved = call("vm_sftp_save", with(conn, {{"remotePath", (dir / "f.bin").string()}, {"transferId", id}}));
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value, (Json{{"path", (folder / name).string()}, {"size", 256}}));
    EXPECT_EQ(read_file(folder / name), content) << name;
    // Stays null if no progress was told, which then fails the comparison below.
    Json last;
    for (const auto& e : caller_.app.emitted()) {
      if (e.event == vm_sftp_progress_event(id)) last = e.payload;
    }
    EXPECT_EQ(last, (Json{{"received", 256}, {"size", 256}})) << name << ": the last progress";
  }
  EXPECT_EQ(read_file(folder / "f (1).bin"), "keep me");

  // Over the existing file; and an empty upload leaves an empty file.
  expect_resolved(call("vm_sftp_upload", with(conn, {{"remotePath", (dir / "f.bin").string()}, {"data", bytes_of("new")}})),
                  "upload over it");
  // Three bytes over a file of 256: anything left of the old content would show here.
  EXPECT_EQ(call("vm_sftp_download", with(conn, {{"remotePath", (dir / "f.bin").string()}})).value, bytes_of("new"));
  expect_resolved(call("vm_sftp_upload", with(conn, {{"remotePath", (dir / "e").string()}, {"data", Json::array()}})),
                  "empty upload");
  EXPECT_EQ(call("vm_sftp_download", with(conn, {{"remotePath", (dir / "e").string()}})).value, Json::array());

  expect_resolved(call("vm_sftp_delete", with(conn, {{"path", (dir / "f.bin").string()}, {"isDir", false}})), "rm");
  expect_resolved(call("vm_sftp_delete", with(conn, {{"path", (dir / "e").string()}, {"isDir", false}})), "rm");
  // The files go first because a directory has to be empty to be removed.
  expect_resolved(call("vm_sftp_delete", with(conn, {{"path", dir.string()}, {"isDir", true}})), "rmdir");
  // The server runs on this machine, so its files can be checked directly on the local file
  // system.
  EXPECT_FALSE(fs::exists(dir));

  struct Failure {
    const char* name;
    const char* command;
    Json payload;
    std::string message;  // the whole text, or how it starts
  };
  // The first, second and fourth cases rely on the deletions above. The argument cases are refused
  // by the reader, so their paths are never used.
  const Failure failures[] = {
      {"download of nothing", "vm_sftp_download", with(conn, {{"remotePath", (dir / "f.bin").string()}}),
       "read: No such file"},
      {"save of nothing", "vm_sftp_save", with(conn, {{"remotePath", (dir / "f.bin").string()}, {"transferId", "t1"}}),
       "read: No such file"},
      {"a transfer id that names no event", "vm_sftp_save", with(conn, {{"remotePath", "/x"}, {"transferId", "a b"}}),
       "invalid transfer id"},
      {"delete of nothing", "vm_sftp_delete", with(conn, {{"path", (dir / "f.bin").string()}, {"isDir", false}}),
       "rm: No such file"},

      {"a port above 65535", "vm_sftp_list", with(conn, {{"path", "/"}, {"port", 70000}}),
       "invalid args `port` for command `vm_sftp_list`"},
      {"a port as text", "vm_sftp_mkdir", with(conn, {{"path", "/x"}, {"port", "22"}}),
       "invalid args `port` for command `vm_sftp_mkdir`"},
      {"upload data as text", "vm_sftp_upload", with(conn, {{"remotePath", "/x"}, {"data", "aGk="}}),
       "invalid args `data` for command `vm_sftp_upload`"},
      {"isDir as text", "vm_sftp_delete", with(conn, {{"path", "/x"}, {"isDir", "true"}}),
       "invalid args `isDir` for command `vm_sftp_delete`"},
  };
  for (const auto& f : failures) {
    auto answer = call(f.command, f.payload);
    EXPECT_FALSE(answer.ok) << f.name;
    // These rejections are plain strings; the ones with a kind, further down, are objects.
    ASSERT_TRUE(answer.value.is_string()) << f.name << ": " << answer.value.dump();
    EXPECT_EQ(answer.value.get<std::string>().rfind(f.message, 0), 0u) << f.name << ": " << answer.value.dump();
  }
  // Nothing is left in the download folder by a save that failed.
  std::vector<std::string> saved_files;
  for (const auto& entry : fs::directory_iterator(download_folder({}).value())) saved_files.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted first. A space sorts before a dot,
  // which puts "f (1).bin" ahead of "f.bin".
  std::ranges::sort(saved_files);
  EXPECT_EQ(saved_files, (std::vector<std::string>{"f (1).bin", "f (2).bin", "f.bin"}));
  // A refused login carries its kind beside the text, without a prefix.
  expect_rejected_as(call("vm_sftp_list", with(login(sshd_, "wrong"), {{"path", "/"}})), kLoginRefused,
                     "authentication failed for " + sshd_.user() + "@127.0.0.1", "a wrong password");
  // A folder the login may not read: its kind beside the server's text, which the page
  // words for the person.
  const fs::path locked = sshd_.user_dir() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_all);  // root's alone
  expect_rejected_as(call("vm_sftp_list", with(conn, {{"path", locked.string()}})), kSftpDenied,
                     "read_dir: Permission denied", "a folder the login may not read");
  // Removed by the test process, which created the folder; the login has no rights on it.
  fs::remove(locked);
}

// A saved file is created as any new file of the person's: with the mode their umask
// leaves, so a private file stays private under umask 077.
TEST_F(VmCommandsTest, SavedFilesTakeTheModeTheUmaskLeaves) {
  const fs::path remote = sshd_.user_dir() / "private.txt";
  std::ofstream(remote) << "secret";
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  int n = 0;
  // A new file asks for 0666 and the umask takes bits away: 077 leaves 0600, 022 leaves 0644 and
  // 027 leaves 0640.
  for (const auto& c : {Case{077, 0600}, Case{022, 0644}, Case{027, 0640}}) {
    // The umask belongs to the whole process, so it is put back right after the call and before an
    // assertion can leave the test.
    const mode_t before = ::umask(c.umask);
    auto saved = call("vm_sftp_save", with(login(sshd_), {{"remotePath", remote.string()}, {"transferId", "m" + std::to_string(n++)}}));
    ::umask(before);
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    struct stat st {};
    // The path comes from the answer because the three saves share one name and the later ones are
    // numbered.
    ASSERT_EQ(::stat(saved.value["path"].get<std::string>().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
  }
}

// A local file chosen by the person goes to the machine in chunks, read by the native
// side; the page carries none of its bytes, and hears how far the upload has come.
TEST_F(VmCommandsTest, UploadsALocalFileByItsPath) {
  testsupport::TempDir local;
  // Three MiB and 17 bytes, so the length is no multiple of a power-of-two chunk size and the last
  // chunk is a short one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes; the second changes every 512, so neighbouring blocks
  // differ. Byte 0 is 0, for example, and byte 512 is 1.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const fs::path file = local / "big file.bin";
  std::ofstream(file, std::ios::binary) << content;
  const fs::path target = sshd_.user_dir() / "big file.bin";
  // The target already exists, so the upload has to replace its content.
  std::ofstream(target) << "old";

  const Json conn = login(sshd_);
  auto sent = call("vm_sftp_upload_file",
                   with(conn, {{"remotePath", target.string()}, {"localPath", file.string()}, {"transferId", "up-1"}}));
  expect_resolved(sent, "upload");
  EXPECT_EQ(read_file(target), content);
  // Progress only grows, and ends at the whole file.
  std::vector<std::uint64_t> told;
  for (const auto& e : caller_.app.emitted()) {
    if (e.event != vm_sftp_progress_event("up-1")) continue;
    EXPECT_EQ(e.payload["size"], content.size());
    told.push_back(e.payload["sent"].get<std::uint64_t>());
  }
  // Stops here when no progress was told, because back() on an empty vector is undefined.
  ASSERT_FALSE(told.empty());
  // Equal neighbours are allowed: the same amount may be told twice, but never a smaller one after
  // a larger.
  EXPECT_TRUE(std::ranges::is_sorted(told));
  EXPECT_EQ(told.back(), content.size());
  // Nothing but the target is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sshd_.user_dir())) names.push_back(entry.path().filename().string());
  // Looks for the name of a temporary upload file, which must be gone once the upload has
  // resolved.
  EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.find("vorlix-upload-tmp") != std::string::npos; }), 0);

  // An empty file leaves an empty file.
  std::ofstream(local / "empty");
  expect_resolved(call("vm_sftp_upload_file", with(conn, {{"remotePath", (sshd_.user_dir() / "empty").string()},
                                                          {"localPath", (local / "empty").string()},
                                                          {"transferId", "up-2"}})),
                  "empty upload");
  EXPECT_EQ(read_file(sshd_.user_dir() / "empty"), "");

  // Refused before any connection: a port nothing answers on is never tried.
  const fs::path over = local / "over";
  { std::ofstream(over) << ""; }
  // One byte over the limit. Resizing sets the length without writing that much data.
  fs::resize_file(over, vm_ssh::kMaxTransferBytes + 1);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so an
  // upload that tried to read it would hang.
  ASSERT_EQ(::mkfifo((local / "pipe").c_str(), 0600), 0);
  struct Refusal {
    const char* name;
    std::string path;
    const char* kind;
    std::string message;  // how it starts
  };
  // The Chinese texts say, in turn, that the local file cannot be read, that it is not a regular
  // file, that a full path is required, and that a single file may have at most 100MB.
  const Refusal refusals[] = {
      {"a missing file", (local / "gone").string(), kLocalFile, "无法读取本地文件 " + (local / "gone").string() + ": No such file"},
      {"a folder", local.path().string(), kLocalFile, "无法读取本地文件 " + local.path().string() + ": 不是普通文件"},
      {"a named pipe", (local / "pipe").string(), kLocalFile, "无法读取本地文件 " + (local / "pipe").string() + ": 不是普通文件"},
      {"a relative path", "big file.bin", kLocalFile, "无法读取本地文件 big file.bin: 需要完整路径"},
      {"a file over the limit", over.string(), kTooLarge, "单文件上限 100MB"},
  };
  // Port 1 replaces the server's port. If the connection were tried first, the kind would be
  // kUnreachable and not the one for the local file.
  for (const auto& r : refusals) {
    auto answer = call("vm_sftp_upload_file", with(conn, {{"remotePath", (sshd_.user_dir() / "x").string()},
                                                          {"localPath", r.path},
                                                          {"transferId", "up-3"},
                                                          {"port", 1}}));
    EXPECT_FALSE(answer.ok) << r.name;
    ASSERT_TRUE(answer.value.is_object()) << r.name << ": " << answer.value.dump();
    EXPECT_EQ(answer.value.value("kind", ""), r.kind) << r.name;
    EXPECT_EQ(answer.value.value("message", "").rfind(r.message, 0), 0u) << r.name << ": " << answer.value.dump();
  }
  EXPECT_FALSE(fs::exists(sshd_.user_dir() / "x"));
  // A transfer id with a space is refused with a plain string, although the local file itself is
  // valid.
  auto bad_id = call("vm_sftp_upload_file", with(conn, {{"remotePath", "/x"}, {"localPath", file.string()}, {"transferId", "a b"}}));
  EXPECT_FALSE(bad_id.ok);
  EXPECT_EQ(bad_id.value.get<std::string>().rfind("invalid transfer id", 0), 0u) << bad_id.value.dump();
}

// A refused host key rejects with its kind and the text the person reads (the key the
// server shows and what to do), from the terminal and the file commands alike; nothing
// opens.
TEST_F(VmCommandsTest, RefusedHostKeysRejectWithTheirKind) {
  const Json conn = login(sshd_);
  const std::string other = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const fs::path known_hosts = home_.path() / ".local/share/com.vorlix.seller/ssh_known_hosts";
  // The machine as the known-hosts file names it.
  const std::string where = "[127.0.0.1]:" + std::to_string(sshd_.port());

  // The first connection records the key; then the machine gets a new one.
  ASSERT_TRUE(call("vm_sftp_home", conn).ok);
  ASSERT_TRUE(sshd_.change_host_key()) << sshd_.error();
  // Read after the change, so this is the new key, the one the refusal must show.
  const std::string key = sshd_.host_key_fingerprint();

  struct Case {
    const char* name;
    const char* command;
    Json payload;
    std::vector<std::string> said;  // texts the message holds
  };
  // The Chinese text tells the person to delete the entry from the known-hosts file, so the
  // message has to name that file.
  const std::vector<std::string> changed = {where, key, "从 " + known_hosts.string() + " 中删除"};
  // The Chinese text says that the key does not match the fingerprint registered in the cloud.
  const std::vector<std::string> vouched = {where, key, "云端登记的指纹不符"};
  // In the last two cases the recorded key is out of date as well, yet the message is the cloud's:
  // a given fingerprint decides ahead of the record.
  const Case cases[] = {
      {"terminal, key changed since it was recorded", "vm_term_open", with(conn, {{"sessionId", "hk"}}), changed},
      {"listing, key changed since it was recorded", "vm_sftp_list", with(conn, {{"path", "/"}}), changed},
      {"home, key changed since it was recorded", "vm_sftp_home", conn, changed},
      {"upload, key changed since it was recorded", "vm_sftp_upload",
       with(conn, {{"remotePath", (sshd_.user_dir() / "x").string()}, {"data", bytes_of("x")}}), changed},
      {"terminal, not the key the cloud vouches for", "vm_term_open",
       with(conn, {{"sessionId", "hk"}, {"hostKeyFingerprint", other}}), vouched},
      {"listing, not the key the cloud vouches for", "vm_sftp_list",
       with(conn, {{"path", "/"}, {"hostKeyFingerprint", other}}), vouched},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.payload);
    EXPECT_FALSE(answer.ok) << c.name;
    ASSERT_TRUE(answer.value.is_object()) << c.name << ": " << answer.value.dump();
    EXPECT_EQ(answer.value.value("kind", ""), kHostKeyRefused) << c.name;
    const std::string message = answer.value.value("message", "");
    for (const auto& text : c.said) EXPECT_NE(message.find(text), std::string::npos) << c.name << ": " << message;
  }
  EXPECT_EQ(vm().size(), 0u);
  EXPECT_EQ(PageView(caller_.app, "hk").exits(), 0);
  // The upload was refused at the host key, before it could create its target.
  EXPECT_FALSE(fs::exists(sshd_.user_dir() / "x"));

  // The cloud's fingerprint of the new key is what counts when it is given; a wrong
  // password is a refused login.
  EXPECT_TRUE(call("vm_sftp_home", with(conn, {{"hostKeyFingerprint", key}})).ok);
  // With the right fingerprint the connection gets past the host key, so what is refused now is
  // the password.
  expect_rejected_as(call("vm_sftp_home", with(login(sshd_, "wrong"), {{"hostKeyFingerprint", key}})), kLoginRefused,
                     "authentication failed for " + sshd_.user() + "@127.0.0.1", "a wrong password");
}

TEST_F(VmCommandsTest, PasswordsAreNeverLogged) {
  // The process id makes the text distinctive, so finding it in the output can only mean that it
  // was logged.
  const std::string wrong = "wrong-Pw-" + std::to_string(::getpid());
  // Debug level lets the more detailed messages through, so they are searched too.
  log::set_level(log::Level::debug);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto refused = open("p1", wrong);
  auto opened = open("p2");
  auto listed = call("vm_sftp_list", with(login(sshd_), {{"path", "/"}}));
  auto listed_wrong = call("vm_sftp_list", with(login(sshd_, wrong), {{"path", "/"}}));
  (void)call("vm_term_close", {{"sessionId", "p2"}});
  // Both captures end before the expectations, so that failure reports go to the real output and
  // are not swallowed.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::set_level(log::Level::info);
  // The outcomes show that logins with the right and the wrong password both ran, for the terminal
  // and for the files, before the output is searched.
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(listed.ok);
  EXPECT_FALSE(listed_wrong.ok);
  // The correct password must stay out of the log just as the refused one must.
  for (const auto& secret : {wrong, sshd_.password()}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace vorlix::desktop
