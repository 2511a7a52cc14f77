#pragma once
// Interactive shells on a remote machine: a session channel with a pseudo-terminal and
// a shell (open_shell), and the terminal pump (spawn), one task per terminal, that
// carries the shell's output out chunk by chunk, typed input and size changes in, and
// reports the terminal's end once.
//
//   auto shell = co_await open_shell(conn, settings);
//   auto session = spawn(*tasks, rt, *shell, emit_output, emit_exit);
//   session->write(bytes);       // queued; false once the terminal has ended
//   session->kill();             // the pump closes the channel and reports the end
//
// Input is written as the channel's window allows, so a program that does not read
// its input holds up neither the output, nor kill(), nor the idle end.
//
// The pump ends when the server ends the channel or the connection drops, on kill(),
// when every copy of its TerminalSession has gone, after `idle` without a write, or
// when its task group closes. In every case it sends a close request on the channel,
// calls the end callback once and releases the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/vm_ssh/conn.h"
#include "vorlix/vm_ssh/error.h"

namespace vorlix::vm_ssh {

struct TerminalSettings {
  std::string term = "xterm-256color";
  std::uint16_t cols = 100;
  std::uint16_t rows = 30;
};

// A session channel running a shell on a pseudo-terminal; it holds its connection.
class Shell;
using ShellPtr = std::shared_ptr<Shell>;

// Opens the channel and asks for the pseudo-terminal (no terminal modes, no pixel
// size) and the shell, each answered by the server: a refusal fails the open. Within
// the connection's request limit.
boost::asio::awaitable<SshResult<ShellPtr>> open_shell(ConnectionPtr conn, TerminalSettings settings);

// A command to the terminal pump.
struct TermCmd {
  struct Write {
    std::vector<std::uint8_t> bytes;
  };
  struct Resize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
  };
  struct Kill {};
  std::variant<Write, Resize, Kill> what;
};

namespace detail {
struct CommandQueue;
// The sending end; the queue closes when the last one goes.
struct Sender {
  explicit Sender(std::shared_ptr<CommandQueue> queue) : queue(std::move(queue)) {}
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<CommandQueue> queue;
};
}  // namespace detail

struct PumpSettings {
  // Without a write for this long the terminal ends (output and resizes do not count).
  std::chrono::steady_clock::duration idle = std::chrono::seconds(1800);
};

// Typed input the channel has not taken yet, per terminal. A write that would go beyond
// it is refused (the program on the other side does not read its input); a single write
// of any size is taken when nothing is waiting.
inline constexpr std::size_t kMaxUnwrittenInput = std::size_t{4} << 20;

// What became of a write: queued (true), or refused because the terminal has ended or
// because too much input is still waiting for the program to read it.
struct WriteResult {
  bool queued = false;
  bool backlog_full = false;
  explicit operator bool() const { return queued; }
};

using OutputFn = std::function<void(std::vector<std::uint8_t>)>;
using EndFn = std::function<void()>;

// The handle of one terminal: the sending end of its command queue (first
// in first out; input bounded by kMaxUnwrittenInput). Copies share the queue.
class TerminalSession {
 public:
  // Each false once the pump has ended ("terminal closed"); none of them waits.
  WriteResult write(std::vector<std::uint8_t> bytes) const;
  bool resize(std::uint16_t rows, std::uint16_t cols) const;
  // Ends the terminal; after the end it does nothing.
  void kill() const;

 private:
  friend std::optional<TerminalSession> spawn(runtime::TaskGroup&, const runtime::RunTime&, ShellPtr, OutputFn,
                                              EndFn, PumpSettings);
  explicit TerminalSession(std::shared_ptr<detail::Sender> sender) : sender_(std::move(sender)) {}
  std::shared_ptr<detail::Sender> sender_;
};

// Starts the pump as a task of `tasks` and returns at once. `on_output` gets each data
// or extended-data message of the channel as it arrived, `on_end` is called once at the
// end; both on the pump's strand. Nothing (the shell is released) when `tasks` is
// closed.
std::optional<TerminalSession> spawn(runtime::TaskGroup& tasks, const runtime::RunTime& rt, ShellPtr shell,
                                     OutputFn on_output, EndFn on_end, PumpSettings settings);

}  // namespace vorlix::vm_ssh
