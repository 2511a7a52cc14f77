// What a started Chromium writes on its standard error, read for the browser's whole
// life: its lines go on to this program's standard error, as when the browser wrote
// there itself, and the line in which it says that its DevTools server listens tells
// the launch that the port is ready to be asked.
//
// The copy never waits on the I/O thread: this program's standard error is written
// without blocking, and a line that finds no room (nobody drains the pipe or terminal)
// is dropped and counted; the next line that finds room is preceded by the count. A
// line is passed on cut to a length that a pipe takes in one piece, and the
// announcement is found wherever it stands, also glued to a line of any length.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine_internal.h"

namespace vorlix::launch::detail {
namespace {

namespace asio = boost::asio;

// The longest line passed on, its "…" and line end included: a pipe takes up to 4096
// bytes in one write, all or nothing.
constexpr std::size_t kPassedLine = 4000;
// Bytes read from the browser at once.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kCutMark = "…";

// The read end of the pipe until the reading task takes it; closed with a task that
// never ran.
struct PipeEnd {
  int fd = -1;
  explicit PipeEnd(int f) : fd(f) {}
  PipeEnd(PipeEnd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  PipeEnd& operator=(PipeEnd&&) = delete;
  ~PipeEnd() {
    if (fd >= 0) ::close(fd);
  }
};

// This program's standard error, written without waiting. A pipe or a terminal is
// opened again as a description of its own that does not wait (fd 2's own description,
// shared with every other writer, keeps its mode); a socket is sent to without waiting;
// a regular file never waits on a reader and is written as it is.
class ErrorOut {
 public:
  ErrorOut() {
    struct stat st{};
    if (::fstat(STDERR_FILENO, &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      fd_ = STDERR_FILENO;
    } else if (S_ISSOCK(st.st_mode)) {
      fd_ = STDERR_FILENO;
      socket_ = true;
    } else {
      fd_ = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      own_ = fd_ >= 0;
    }
  }
  ~ErrorOut() {
    if (own_) ::close(fd_);
  }
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;

  // One line (without its end); dropped and counted when there is no room for it.
  void line(std::string_view text) {
    if (dropped_ > 0) {
      const auto note = fmt::format("[browser] 标准错误未被读取，已丢弃 {} 行浏览器输出\n", dropped_);
      if (!put(note)) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    std::string whole(text);
    whole.push_back('\n');
    if (!put(whole)) ++dropped_;
  }

 private:
  // Writes all of `bytes`, or none of them when there is no room at the first try. A
  // write cut short (a terminal may take part of a line) ends its line, so the next one
  // starts on its own.
  bool put(std::string_view bytes) {
    if (fd_ < 0) return false;
    bool started = false;
    while (!bytes.empty()) {
      const auto n = socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (started) (void)::write(fd_, "\n", 1);
        return started;
      }
      started = true;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  bool own_ = false;
  bool socket_ = false;
  std::size_t dropped_ = 0;
};

// The browser's bytes as lines: a line longer than kPassedLine is cut there, "…" marking
// the cut, and the rest of it up to its end is skipped.
class Lines {
 public:
  explicit Lines(ErrorOut& out) : out_(out) {}

  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\n') {
        end_line();
      } else if (line_.size() < kLineBytes) {
        line_.push_back(c);
      } else {
        cut_ = true;
      }
    }
  }

  // What is left when the stream ends: a last line without its end.
  void finish() {
    if (!line_.empty() || cut_) end_line();
  }

 private:
  void end_line() {
    if (line_.ends_with('\r')) line_.pop_back();
    if (cut_) {
      drop_split_character();
      line_ += kCutMark;
    }
    out_.line(line_);
    line_.clear();
    cut_ = false;
  }

  // Never half a character before the mark.
  void drop_split_character() {
    auto byte = [this](std::size_t i) { return static_cast<unsigned char>(line_[i]); };
    std::size_t lead = line_.size();
    while (lead > 0 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
    if (lead == 0 || byte(lead - 1) < 0xC0) return;
    const auto c = byte(lead - 1);
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (line_.size() - (lead - 1) < need) line_.resize(lead - 1);
  }

  // A line's bytes before the cut: with "…" and the line end it fits kPassedLine.
  static constexpr std::size_t kLineBytes = kPassedLine - kCutMark.size() - 1;

  ErrorOut& out_;
  std::string line_;
  bool cut_ = false;
};

// Finds the announcement in the stream, wherever it stands: the bytes of each read are
// searched together with the end of the read before, so one split between two reads is
// found too.
class Announcement {
 public:
  explicit Announcement(std::string words) : words_(std::move(words)) {}

  bool heard_in(std::string_view bytes) {
    if (heard_) return false;
    seen_ += bytes;
    heard_ = seen_.find(words_) != std::string::npos;
    const auto keep = std::min(seen_.size(), words_.size() - 1);
    seen_.erase(0, seen_.size() - keep);
    return heard_;
  }

 private:
  std::string words_;
  std::string seen_;
  bool heard_ = false;
};

asio::awaitable<void> read_output(PipeEnd pipe, std::string announcement, std::shared_ptr<runtime::Wakeup> heard) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, std::exchange(pipe.fd, -1));
  ErrorOut out;
  Lines lines(out);
  Announcement listening(std::move(announcement));
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    const auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;  // the browser and every process it started closed the stream, or the app closes
    const std::string_view bytes(chunk.data(), n);
    if (listening.heard_in(bytes)) heard->wake();
    lines.feed(bytes);
  }
  lines.finish();
}

}  // namespace

bool read_browser_output(runtime::TaskGroup& tasks, const asio::any_io_executor& io, int fd, std::uint16_t port,
                         std::shared_ptr<runtime::Wakeup> heard) {
  PipeEnd pipe(fd);
  if (pipe.fd < 0) return false;
  // Chromium's own words once its DevTools server takes connections on the port it was
  // given: "DevTools listening on ws://127.0.0.1:{port}/devtools/browser/{id}".
  auto announcement = fmt::format("DevTools listening on ws://127.0.0.1:{}/devtools/browser/", port);
  return tasks.spawn(io, read_output(std::move(pipe), std::move(announcement), std::move(heard)));
}

}  // namespace vorlix::launch::detail
