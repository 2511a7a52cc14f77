// A started browser's standard error, read by the launch: its lines go on to this
// program's standard error without ever holding an I/O thread, and the browser's word
// that its DevTools server listens is heard wherever it stands in the stream.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_internal.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/runtime/waits.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::launch {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 9333;
const std::string kAnnouncement = "DevTools listening on ws://127.0.0.1:9333/devtools/browser/6f1c";

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// This process's standard error replaced by a pipe that the test reads when it wants;
// `fill` leaves no room in it, as when nobody drains the app's standard error.
struct StandardErrorPipe {
  Pipe pipe;
  int saved = ::dup(STDERR_FILENO);
  explicit StandardErrorPipe(bool fill) {
    (void)::signal(SIGPIPE, SIG_IGN);
    (void)::fcntl(pipe.read, F_SETFL, O_NONBLOCK);
    if (fill) {
      (void)::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
      const std::string block(4096, 'f');
      while (::write(pipe.write, block.data(), block.size()) > 0) {
      }
      while (::write(pipe.write, "f", 1) > 0) {
      }
      (void)::fcntl(pipe.write, F_SETFL, 0);
    }
    ::dup2(pipe.write, STDERR_FILENO);
  }
  // Everything written so far, the filling aside.
  std::string drain() {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out.substr(std::min(out.find_first_not_of('f'), out.size()));
  }
  ~StandardErrorPipe() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
};

// The browser's side: its stream's write end, written by a thread of its own so the test
// waits on the reader, never in a write.
struct Browser {
  Pipe pipe;
  std::thread writer;
  void write(std::string bytes) {
    writer = std::thread([fd = pipe.write, bytes = std::move(bytes)] {
      for (std::string_view rest = bytes; !rest.empty();) {
        const auto n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  void finish() {
    if (writer.joinable()) writer.join();
  }
  void close() {
    finish();
    ::close(std::exchange(pipe.write, -1));
  }
  ~Browser() { finish(); }
};

std::string lines_of(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(width, 'x') + "\n";
  return out;
}

bool heard_within(const std::shared_ptr<runtime::Wakeup>& heard, std::chrono::seconds limit) {
  return testsupport::block_on(runtime::with_timeout(heard->wait(), limit));
}

TEST(BrowserOutput, TheAnnouncementIsHeardAndTheLinesGoOnWithoutHoldingAnIoThread) {
  struct Case {
    const char* name;
    bool undrained;
    std::string before;  // what the browser writes before its announcement
    std::string shown;   // a line of the app's standard error once it is drained
  };
  const Case cases[] = {
      {"a standard error nobody drains", true, lines_of(10000, 100), "[browser] 标准错误未被读取，已丢弃 "},
      {"the announcement glued to an over-long line", false, std::string(200 * 1024, 'y'),
       std::string(3996, 'y') + "…\n"},
  };
  const auto rt = testsupport::run_time();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardErrorPipe err(c.undrained);
    Browser browser;
    auto tasks = runtime::TaskGroup::create();
    auto heard = std::make_shared<runtime::Wakeup>();
    ASSERT_TRUE(detail::read_browser_output(*tasks, rt.io, std::exchange(browser.pipe.read, -1), kPort, heard));
    browser.write(c.before + kAnnouncement + "\n");
    EXPECT_TRUE(heard_within(heard, 50s)) << "the announcement was not heard";
    browser.finish();
    // Once the app's standard error is read again, the browser's next line comes through.
    auto shown = err.drain();
    browser.write("[later] still here\n");
    browser.close();
    EXPECT_TRUE(tasks->wait_idle(50s)) << "the reading never ended";
    shown += err.drain();
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown.substr(0, 200);
    EXPECT_NE(shown.find("[later] still here\n"), std::string::npos);
    tasks->close();
  }
}

}  // namespace
}  // namespace vorlix::launch
