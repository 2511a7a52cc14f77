// What a started Chromium writes on its standard error, read for the browser's whole
// life: its lines go on to this program's standard error, as when the browser wrote
// there itself, and the line in which it says that its DevTools server listens tells
// the launch that the port is ready to be asked.
#include <unistd.h>

#include <cstdio>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine_internal.h"
#include "vorlix/bounded_input/framed_reader.h"

namespace vorlix::launch::detail {
namespace {

namespace asio = boost::asio;
using bounded_input::InputErrc;

// A browser's log line is short; a longer one is not passed on (the reader drops it).
constexpr std::size_t kLineCap = 64 * 1024;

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

void pass_on(std::string line) {
  line.push_back('\n');
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

asio::awaitable<void> read_output(PipeEnd pipe, std::string announcement, std::shared_ptr<runtime::Wakeup> heard) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, std::exchange(pipe.fd, -1));
  bounded_input::FramedReader in(
      [&stream](asio::mutable_buffer buffer) { return stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)); });
  bool announced = false;
  for (;;) {
    auto line = co_await in.read_line(kLineCap);
    if (!line) {
      if (line.error().kind == InputErrc::line_too_long) continue;
      co_return;  // the browser and every process it started closed the stream, or the app closes
    }
    if (!announced && line->starts_with(announcement)) {
      announced = true;
      heard->wake();
    }
    pass_on(std::move(*line));
  }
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
