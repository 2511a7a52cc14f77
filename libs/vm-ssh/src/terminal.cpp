#include "vorlix/vm_ssh/terminal.h"

#include <libssh/callbacks.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.h"

namespace vorlix::vm_ssh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The channel of one terminal. libssh hands each data and extended-data message to
// the callbacks below, inside whatever libssh call is running for this session; they
// collect it for the pump, which takes it out within that same call.
class Shell {
 public:
  explicit Shell(ConnectionPtr conn) : conn_(std::move(conn)) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = on_data;
    callbacks_.channel_eof_function = on_eof;
    callbacks_.channel_close_function = on_close;
  }
  ~Shell() {
    if (channel_ == nullptr) return;
    // Never waits on the server, whatever thread drops it.
    conn_->abort();
    std::lock_guard lock(conn_->session_mutex());
    ssh_channel_free(channel_);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Connection& conn() { return *conn_; }

  // Blocking, inside Connection::run.
  SshStatus open(ssh_session session, const TerminalSettings& settings) {
    channel_ = ssh_channel_new(session);
    if (channel_ == nullptr) return std::unexpected(SshError{SshErrc::channel, ssh_get_error(session)});
    ssh_set_channel_callbacks(channel_, &callbacks_);
    if (ssh_channel_open_session(channel_) != SSH_OK) {
      return std::unexpected(
          SshError{SshErrc::channel, std::string("cannot open a session channel: ") + ssh_get_error(session)});
    }
    if (ssh_channel_request_pty_size(channel_, settings.term.c_str(), settings.cols, settings.rows) != SSH_OK) {
      return std::unexpected(refused(session, "the server refused a pseudo-terminal"));
    }
    if (ssh_channel_request_shell(channel_) != SSH_OK) {
      return std::unexpected(refused(session, "the server refused to start a shell"));
    }
    return {};
  }

  struct Taken {
    std::vector<std::vector<std::uint8_t>> output;
    bool ended = false;  // end of file, close, or the connection is gone
  };

  // Blocking, inside Connection::run: whatever the session has received since.
  Taken take(ssh_session session) {
    Taken taken{std::exchange(output_, {}), false};
    taken.ended = eof_ || closed_ || ssh_channel_is_closed(channel_) || !ssh_is_connected(session);
    return taken;
  }

  // Handles the packets that have arrived (data goes to the callbacks), without waiting.
  Taken receive(ssh_session session) {
    const int polled = ssh_channel_poll_timeout(channel_, 0, 0);
    Taken taken = take(session);
    if (polled == SSH_ERROR || polled == SSH_EOF) taken.ended = true;
    return taken;
  }

  struct Wrote {
    Taken taken;
    std::size_t written = 0;  // of the bytes given; all of them after an error
  };

  // Writes as much of `bytes` as the channel's window takes now, never waiting for the
  // server to open it further. An error drops the bytes and ends nothing here (the next
  // receive notices a lost connection).
  Wrote write_some(ssh_session session, const std::vector<std::uint8_t>& bytes) {
    // Window adjustments that have arrived are handled first.
    const int polled = ssh_channel_poll_timeout(channel_, 0, 0);
    const std::size_t window = ssh_channel_window_size(channel_);
    const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), window));
    std::size_t written = 0;
    if (chunk > 0) {
      const int n = ssh_channel_write(channel_, bytes.data(), chunk);
      written = n == SSH_ERROR ? bytes.size() : static_cast<std::size_t>(n);
    }
    Wrote wrote{take(session), written};
    if (polled == SSH_ERROR || polled == SSH_EOF) wrote.taken.ended = true;
    return wrote;
  }

  Taken resize(ssh_session session, std::uint16_t rows, std::uint16_t cols) {
    (void)ssh_channel_change_pty_size(channel_, cols, rows);
    return take(session);
  }

  void close_request() { (void)ssh_channel_close(channel_); }

  void free_channel() {
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }

 private:
  static SshError refused(ssh_session session, const char* what) {
    return SshError{SshErrc::channel, ssh_is_connected(session) ? std::string(what) : std::string(ssh_get_error(session))};
  }

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    static_cast<Shell*>(self)->output_.emplace_back(bytes, bytes + len);
    return static_cast<int>(len);
  }
  static void on_eof(ssh_session, ssh_channel, void* self) { static_cast<Shell*>(self)->eof_ = true; }
  static void on_close(ssh_session, ssh_channel, void* self) { static_cast<Shell*>(self)->closed_ = true; }

  ConnectionPtr conn_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  std::vector<std::vector<std::uint8_t>> output_;
  bool eof_ = false;
  bool closed_ = false;
};

namespace detail {

// The queue between the commands and the pump. Ringing only wakes the pump: it cancels
// the pump's wait on the doorbell timer, on the pump's own strand, so it either ends
// that wait or finds the pump busy, which then takes the queued commands anyway before
// it waits again.
struct CommandQueue {
  WriteResult push(TermCmd cmd) {
    {
      std::lock_guard lock(mutex);
      if (pump_ended) return {};
      if (auto* write = std::get_if<TermCmd::Write>(&cmd.what)) {
        const std::size_t size = write->bytes.size();
        if (unwritten > 0 && unwritten + size > kMaxUnwrittenInput) return {.queued = false, .backlog_full = true};
        unwritten += size;
      }
      items.push_back(std::move(cmd));
    }
    ring();
    return {.queued = true};
  }
  void written(std::size_t bytes) {
    std::lock_guard lock(mutex);
    unwritten -= std::min(unwritten, bytes);
  }
  void ring() {
    std::lock_guard lock(mutex);
    if (!doorbell || pump_ended) return;
    asio::post(doorbell->get_executor(), [bell = doorbell] { bell->cancel(); });
  }

  std::mutex mutex;
  std::deque<TermCmd> items;
  // Bytes of the queued writes and of the pump's input not yet taken by the channel.
  std::size_t unwritten = 0;
  bool senders_gone = false;
  bool pump_ended = false;
  // The pump's, on its strand; set when it starts.
  std::shared_ptr<asio::steady_timer> doorbell;
};

Sender::~Sender() {
  {
    std::lock_guard lock(queue->mutex);
    queue->senders_gone = true;
  }
  queue->ring();
}

}  // namespace detail

WriteResult TerminalSession::write(std::vector<std::uint8_t> bytes) const {
  return sender_->queue->push(TermCmd{TermCmd::Write{std::move(bytes)}});
}

bool TerminalSession::resize(std::uint16_t rows, std::uint16_t cols) const {
  return static_cast<bool>(sender_->queue->push(TermCmd{TermCmd::Resize{rows, cols}}));
}

void TerminalSession::kill() const { (void)sender_->queue->push(TermCmd{TermCmd::Kill{}}); }

asio::awaitable<SshResult<ShellPtr>> open_shell(ConnectionPtr conn, TerminalSettings settings) {
  auto shell = std::make_shared<Shell>(conn);
  auto open = [shell, settings](ssh_session session) { return shell->open(session, settings); };
  auto opened = co_await conn->run(std::move(open), conn->limits().request);
  if (!opened) {
    co_return std::unexpected(
        SshError{SshErrc::timeout, "opening the terminal timed out after " + limit_text(conn->limits().request)});
  }
  if (!*opened) co_return std::unexpected(opened->error());
  co_return shell;
}

namespace {

enum class Next { go_on, leave };

struct Pump {
  ShellPtr shell;
  std::shared_ptr<detail::CommandQueue> queue;
  OutputFn on_output;
  EndFn on_end;
  PumpSettings settings;
  Clock::time_point last_input = Clock::now();
  // Input taken from the queue that the channel has not taken yet, in order; the
  // front one from `offset` on.
  std::deque<std::vector<std::uint8_t>> input;
  std::size_t offset = 0;

  Next deliver(Shell::Taken taken) {
    for (auto& chunk : taken.output) on_output(std::move(chunk));
    return taken.ended ? Next::leave : Next::go_on;
  }

  template <class F>
  asio::awaitable<Next> on_session(F fn) {
    auto call = [shell = shell, fn = std::move(fn)](ssh_session session) mutable { return fn(*shell, session); };
    auto taken = co_await shell->conn().run(std::move(call), std::nullopt);
    co_return deliver(std::move(*taken));
  }

  std::optional<TermCmd> next_command() {
    std::lock_guard lock(queue->mutex);
    if (queue->items.empty()) return std::nullopt;
    TermCmd cmd = std::move(queue->items.front());
    queue->items.pop_front();
    return cmd;
  }

  bool senders_gone() {
    std::lock_guard lock(queue->mutex);
    return queue->senders_gone && queue->items.empty();
  }

  // The queued commands in order; a kill ends the terminal.
  asio::awaitable<Next> run_commands() {
    while (auto cmd = next_command()) {
      if (std::holds_alternative<TermCmd::Kill>(cmd->what)) co_return Next::leave;
      if (auto* resize = std::get_if<TermCmd::Resize>(&cmd->what)) {
        const auto rows = resize->rows, cols = resize->cols;
        auto change = [rows, cols](Shell& s, ssh_session session) { return s.resize(session, rows, cols); };
        if (co_await on_session(std::move(change)) == Next::leave) co_return Next::leave;
        continue;
      }
      auto& write = std::get<TermCmd::Write>(cmd->what);
      last_input = Clock::now();
      if (!write.bytes.empty()) input.push_back(std::move(write.bytes));
    }
    if (senders_gone()) co_return Next::leave;
    co_return co_await write_input();
  }

  // As much of the waiting input as the channel takes now; the rest waits for the
  // server to open the window (its adjustment makes the socket readable).
  asio::awaitable<Next> write_input() {
    constexpr std::size_t kSlice = 256 * 1024;
    while (!input.empty()) {
      const auto& front = input.front();
      const std::size_t length = std::min(front.size() - offset, kSlice);
      std::vector<std::uint8_t> slice(front.begin() + static_cast<std::ptrdiff_t>(offset),
                                      front.begin() + static_cast<std::ptrdiff_t>(offset + length));
      auto type = [shell = shell, slice = std::move(slice)](ssh_session session) {
        return shell->write_some(session, slice);
      };
      auto wrote = co_await shell->conn().run(std::move(type), std::nullopt);
      const std::size_t written = wrote->written;
      if (deliver(std::move(wrote->taken)) == Next::leave) co_return Next::leave;
      if (written == 0) break;
      queue->written(written);
      offset += written;
      if (offset == input.front().size()) {
        input.pop_front();
        offset = 0;
      }
    }
    co_return Next::go_on;
  }

  asio::awaitable<void> loop() {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // A descriptor of its own on the socket, only to learn when it is readable; libssh
    // alone reads and writes it.
    asio::posix::stream_descriptor socket(executor, ::dup(shell->conn().fd()));
    asio::steady_timer idle(executor);
    auto doorbell = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
    {
      std::lock_guard lock(queue->mutex);
      queue->doorbell = doorbell;
    }
    // Output that came with the answers to the open.
    auto take = [](Shell& s, ssh_session session) { return s.take(session); };
    if (co_await on_session(std::move(take)) == Next::leave) co_return;
    for (;;) {
      if (co_await run_commands() == Next::leave) co_return;
      if (Clock::now() >= last_input + settings.idle) co_return;
      idle.expires_at(last_input + settings.idle);
      // Whichever comes first; a wake-up that loses the race is found again on the next
      // round (the socket stays readable, the commands stay queued). A ring cancels the
      // doorbell's wait, which must count as its completion, not as its failure.
      auto woke = co_await (socket.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                            doorbell->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            idle.async_wait(asio::use_awaitable));
      if (woke.index() != 0) continue;
      auto receive = [](Shell& s, ssh_session session) { return s.receive(session); };
      if (co_await on_session(std::move(receive)) == Next::leave) co_return;
    }
  }

  asio::awaitable<void> run() {
    try {
      co_await loop();
    } catch (const std::exception&) {
      // Cancelled (the owner closes; a cancelled wait for the first of several reads
      // "multiple exceptions"): nothing may wait on the server from here on.
      shell->conn().abort();
    }
    {
      std::lock_guard lock(queue->mutex);
      queue->pump_ended = true;
      queue->items.clear();
      queue->unwritten = 0;
    }
    co_await asio::this_coro::reset_cancellation_state();
    try {
      auto close_request = [shell = shell](ssh_session) {
        shell->close_request();
        return true;
      };
      co_await shell->conn().run(std::move(close_request), shell->conn().limits().request);
    } catch (const std::exception&) {
      shell->conn().abort();
    }
    on_end();
    try {
      auto free_channel = [shell = shell](ssh_session) {
        shell->free_channel();
        return true;
      };
      co_await shell->conn().run(std::move(free_channel), std::nullopt);
      co_await shell->conn().disconnect();
    } catch (const std::exception&) {
      shell->conn().abort();
    }
  }
};

}  // namespace

std::optional<TerminalSession> spawn(runtime::TaskGroup& tasks, const runtime::RunTime& rt, ShellPtr shell,
                                     OutputFn on_output, EndFn on_end, PumpSettings settings) {
  auto queue = std::make_shared<detail::CommandQueue>();
  auto pump = std::make_shared<Pump>(Pump{std::move(shell), queue, std::move(on_output), std::move(on_end), settings});
  auto body = [](std::shared_ptr<Pump> pump) -> asio::awaitable<void> { co_await pump->run(); };
  if (!tasks.spawn(rt.io, body(pump))) return std::nullopt;
  return TerminalSession(std::make_shared<detail::Sender>(queue));
}

}  // namespace vorlix::vm_ssh
