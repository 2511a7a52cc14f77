// Terminals on OpenSSH's server: a shell on a pseudo-terminal of 100 by 30, typed
// input, size changes, raw output bytes, and every way a terminal ends.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "peer.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/vm_ssh/terminal.h"

namespace vorlix::vm_ssh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::credentials_of;
using testing::options_in;
using testsupport::block_on;
using testsupport::Sshd;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the pump reported: the output as one text, and how often it ended.
class Screen : public std::enable_shared_from_this<Screen> {
 public:
  OutputFn output() {
    return [self = shared_from_this()](Bytes chunk) {
      std::lock_guard lock(self->mutex_);
      self->text_.append(chunk.begin(), chunk.end());
      self->changed_.notify_all();
    };
  }
  EndFn end() {
    return [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      ++self->ends_;
      self->changed_.notify_all();
    };
  }
  // Output is shell-paced: waits for `text` after position `from`, generously.
  bool shows(std::string_view text, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return text_.find(text, from) != std::string::npos; });
  }
  bool ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return ends_ > 0; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return text_.size();
  }
  int ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int ends_ = 0;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
  }
  void TearDown() override {
    tasks_->close();
    EXPECT_TRUE(tasks_->wait_idle(60s));
  }

  std::optional<TerminalSession> start(const std::shared_ptr<Screen>& screen, PumpSettings settings = {}) {
    auto rt = testsupport::run_time();
    auto conn = block_on(connect_password(rt, credentials_of(sshd_), options_in(dir_)));
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return std::nullopt;
    }
    connection_ = *conn;
    auto shell = block_on(open_shell(*conn, TerminalSettings{}));
    if (!shell) {
      ADD_FAILURE() << shell.error().message();
      return std::nullopt;
    }
    auto session = spawn(*tasks_, rt, *shell, screen->output(), screen->end(), settings);
    // Input typed before the shell reads its terminal may be dropped when it sets the
    // terminal up: type only once it prompts.
    if (session && !screen->shows("$ ")) ADD_FAILURE() << "no prompt: " << screen->text();
    return session;
  }

  // Once the pump's task has ended, its connection is closed: nothing of it is left to
  // be freed behind the owner's back (at the program's exit that read freed state).
  bool released_once_idle() {
    if (!tasks_->wait_idle(60s)) return false;
    return connection_.expired();
  }

  Sshd sshd_;
  testsupport::TempDir dir_;
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<runtime::TaskGroup> tasks_ = runtime::TaskGroup::create();
};

TEST_F(TerminalTest, TypedInputSizesRawOutputAndTheShellsExit) {
  auto screen = std::make_shared<Screen>();
  auto session = start(screen);
  ASSERT_TRUE(session);

  ASSERT_TRUE(session->write(bytes("stty size\n")));
  EXPECT_TRUE(screen->shows("30 100")) << screen->text();

  auto from = screen->size();
  ASSERT_TRUE(session->resize(40, 120));
  ASSERT_TRUE(session->write(bytes("stty size\n")));
  EXPECT_TRUE(screen->shows("40 120", from)) << screen->text();

  // Bytes that are no UTF-8 arrive as they are.
  from = screen->size();
  ASSERT_TRUE(session->write(bytes("printf 'A\\377\\376Z\\n'\n")));
  EXPECT_TRUE(screen->shows("A\xff\xfeZ", from)) << screen->text();

  // An empty write is input too, and harmless.
  EXPECT_TRUE(session->write({}));

  ASSERT_TRUE(session->write(bytes("exit 3\n")));
  ASSERT_TRUE(screen->ended());
  EXPECT_FALSE(session->write(bytes("late\n")));
  EXPECT_FALSE(session->resize(10, 10));
  session->kill();
  tasks_->close();
  EXPECT_TRUE(released_once_idle());
  EXPECT_EQ(screen->ends(), 1);
}

TEST_F(TerminalTest, EveryWayToEndReportsTheEndOnce) {
  struct Case {
    const char* name;
    std::function<void(std::optional<TerminalSession>&, runtime::TaskGroup&)> end;
  };
  const Case cases[] = {
      {"kill", [](auto& session, auto&) { session->kill(); }},
      {"the last handle goes", [](auto& session, auto&) { session.reset(); }},
      {"a copy keeps it running until it goes too",
       [](auto& session, auto&) {
         auto copy = *session;
         session.reset();
         EXPECT_TRUE(copy.write(bytes("true\n")));
       }},
  };
  for (const auto& c : cases) {
    auto screen = std::make_shared<Screen>();
    auto session = start(screen);
    ASSERT_TRUE(session) << c.name;
    ASSERT_TRUE(session->write(bytes("echo ready\n")));
    ASSERT_TRUE(screen->shows("ready")) << c.name;
    c.end(session, *tasks_);
    EXPECT_TRUE(screen->ended()) << c.name;
    EXPECT_TRUE(released_once_idle()) << c.name;
    if (session) {
      EXPECT_FALSE(session->write(bytes("x"))) << c.name;
    }
  }
  // The owner closing: the pump ends with its task, and reports it.
  auto screen = std::make_shared<Screen>();
  auto session = start(screen);
  ASSERT_TRUE(session);
  tasks_->close();
  EXPECT_TRUE(released_once_idle());
  EXPECT_EQ(screen->ends(), 1);
  EXPECT_FALSE(session->write(bytes("x")));
}

// A paste far larger than the channel's window into a program that never reads its
// input: output still arrives, more input is refused rather than piled up, and the
// terminal ends at once on kill, or on its own once idle. The terminal is taken out of
// line mode first: a line-mode terminal throws away a line longer than its buffer, so
// the server would go on taking the paste; here it holds it back, as it does for an
// editor or a full-screen program.
TEST_F(TerminalTest, APasteTheProgramDoesNotReadHoldsNothingUp) {
  for (const bool by_kill : {true, false}) {
    SCOPED_TRACE(by_kill ? "ended by kill" : "ended when idle");
    auto screen = std::make_shared<Screen>();
    auto session = by_kill ? start(screen) : start(screen, PumpSettings{10s});
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->write(bytes("stty -icanon -echo; (while :; do echo t\\ick; sleep 0.3; done) & sleep 600\n")));
    ASSERT_TRUE(screen->shows("tick"));
    ASSERT_TRUE(session->write(Bytes(8u << 20, 'x')));
    const auto more = session->write(bytes("y"));
    EXPECT_FALSE(more);
    EXPECT_TRUE(more.backlog_full);
    if (by_kill) {
      EXPECT_TRUE(session->resize(31, 101));
      const std::size_t seen = screen->size();
      EXPECT_TRUE(screen->shows("tick", seen)) << "output stopped behind the paste";
      session->kill();
    }
    EXPECT_TRUE(screen->ended()) << "the terminal waits for the program to read the paste";
    EXPECT_TRUE(released_once_idle());
    EXPECT_EQ(screen->ends(), 1);
  }
}

// Output and size changes keep no terminal alive; only input does.
TEST_F(TerminalTest, WithoutInputForTheIdleTimeItEnds) {
  auto screen = std::make_shared<Screen>();
  auto session = start(screen, PumpSettings{2s});
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write(bytes("while :; do echo tick; sleep 0.2; done\n")));
  ASSERT_TRUE(screen->shows("tick"));
  EXPECT_TRUE(session->resize(31, 101));
  EXPECT_TRUE(screen->ended()) << screen->text();
  EXPECT_TRUE(released_once_idle());
  EXPECT_EQ(screen->ends(), 1);
}

TEST(TerminalOpen, ARefusedPseudoTerminalFailsTheOpen) {
  VORLIX_REQUIRE_SSHD();
  Sshd sshd({.pty = false});
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::TempDir dir;
  auto conn = block_on(connect_password(testsupport::run_time(), credentials_of(sshd), options_in(dir)));
  ASSERT_TRUE(conn) << conn.error().message();
  auto shell = block_on(open_shell(*conn, TerminalSettings{}));
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().kind, SshErrc::channel);
  EXPECT_EQ(shell.error().message(), "the server refused a pseudo-terminal");
}

}  // namespace
}  // namespace vorlix::vm_ssh
