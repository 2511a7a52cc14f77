#pragma once
// Running a child to its end on the asynchronous run time: both output streams read as
// they arrive, the exit awaited without holding a thread, a time limit, and the child
// always reaped.
//
//   auto cmd = process::command("tool").arg("--version");
//   auto ran = co_await process::run_captured(rt.io, std::move(cmd), std::chrono::seconds(45), 64 * 1024);
//   ...                                 // or runtime::TimeLimit::none(), said on purpose
//   if (!ran) ...                       // could not be started: the system's text
//   else if (ran->timed_out) ...        // killed at the limit
//   else use(ran->output.stdout_text);
//
// The child leads a process group of its own; at the limit, or when the awaiting
// operation is cancelled, the whole group is killed (helpers that left the group on
// purpose, such as a daemon that started its own session, live on). A cancelled run is
// reaped on the executor's blocking neighbour given in `reaper`, never left a zombie.
//
// Each stream keeps at most `max_output` bytes: a child that says more is killed with its
// group as at the limit, and the run reports `output_over_cap`. Every caller names its cap.

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"
#include "vorlix/process/command.h"
#include "vorlix/runtime/time_limit.h"

namespace vorlix::process {

struct Captured {
  Output output;                 // exit status and both streams as read (each within `max_output`)
  bool timed_out = false;        // the limit passed and the child was killed
  bool output_over_cap = false;  // a stream passed `max_output` and the child was killed
};

// Every run names its time limit (`runtime::TimeLimit::none()` to wait for the child's
// own end). `reaper` runs the final wait of a child whose run was cancelled (a blocking
// pool); absent: `io`.
boost::asio::awaitable<Result<Captured>> run_captured(boost::asio::any_io_executor io, Command command,
                                                      runtime::TimeLimit limit,
                                                      std::size_t max_output,
                                                      std::optional<boost::asio::any_io_executor> reaper = {});

}  // namespace vorlix::process
