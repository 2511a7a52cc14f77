#include "vorlix/runtime/on_strand.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for the gate, then answers; `waiting` is kept once it waits.
asio::awaitable<std::string> answer_after(std::shared_ptr<Gate> gate, std::string answer,
                                          std::shared_ptr<std::promise<void>> waiting = nullptr) {
  if (waiting) waiting->set_value();
  co_await gate->async_receive(asio::use_awaitable);
  co_return answer;
}

asio::awaitable<std::string> caller(asio::any_io_executor op_strand, std::shared_ptr<Gate> gate,
                                    std::shared_ptr<std::promise<void>> waiting) {
  auto op = answer_after(std::move(gate), "done", std::move(waiting));
  co_return co_await on_strand(std::move(op_strand), std::move(op));
}

struct Spawned {
  std::future<std::string> answer;
  std::shared_ptr<asio::cancellation_signal> cancel;
};

// Starts `caller` on `strand` with a cancellation signal of its own (as a task group does).
Spawned spawn_caller(const asio::any_io_executor& strand, asio::any_io_executor op_strand,
                     std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<void>> waiting) {
  auto promise = std::make_shared<std::promise<std::string>>();
  Spawned spawned{promise->get_future(), std::make_shared<asio::cancellation_signal>()};
  asio::co_spawn(strand, caller(std::move(op_strand), std::move(gate), std::move(waiting)),
                 asio::bind_cancellation_slot(spawned.cancel->slot(),
                                              [promise, keep = spawned.cancel](std::exception_ptr e, std::string v) {
                                                if (e) {
                                                  promise->set_exception(e);
                                                } else {
                                                  promise->set_value(std::move(v));
                                                }
                                              }));
  return spawned;
}

// The caller is cancelled on its own strand in the same step that lets the operation
// end: the operation's end and the cancellation's hand-over then queue on the
// operation's strand in that order, so the caller resumes, and lets go of what it lent
// the operation, before the hand-over runs. With a single I/O thread that order is
// certain; with several it happens often. Under the address sanitizer a hand-over that
// touches the caller's memory is reported.
TEST(OnStrand, ACancellationAsTheOperationEndsTouchesNothingTheCallerFreed) {
  struct Case {
    std::size_t io_threads;
    int rounds;
  };
  for (const Case c : {Case{1, 200}, Case{4, 500}}) {
    SCOPED_TRACE(c.io_threads);
    Pools pools({.io = c.io_threads, .blocking = 1, .waits = 1});
    const auto rt = pools.executors();
    for (int round = 0; round < c.rounds; ++round) {
      const asio::any_io_executor strand = asio::make_strand(rt.io);
      const asio::any_io_executor op_strand = asio::make_strand(rt.io);
      auto gate = std::make_shared<Gate>(op_strand, 1);
      auto waiting = std::make_shared<std::promise<void>>();
      auto under_way = waiting->get_future();
      auto spawned = spawn_caller(strand, op_strand, gate, std::move(waiting));
      // Once the operation waits at the gate, the step that opens it and cancels the
      // caller runs on the caller's strand.
      under_way.get();
      asio::post(strand, [gate, cancel = spawned.cancel] {
        gate->try_send(boost::system::error_code{});
        cancel->emit(asio::cancellation_type::terminal);
      });
      try {
        EXPECT_EQ(spawned.answer.get(), "done");
      } catch (const boost::system::system_error& e) {
        // The cancellation reached the operation before the gate opened.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
    }
  }
}

asio::awaitable<int> value_of(int v) { co_return v; }
asio::awaitable<void> nothing() { co_return; }
asio::awaitable<int> failing() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(OnStrand, RunsOnTheStrandAndPassesValuesExceptionsAndCancellation) {
  Pools pools({.io = 4, .blocking = 1, .waits = 1});
  const auto rt = pools.executors();
  using Strand = asio::strand<asio::any_io_executor>;
  const Strand strand = asio::make_strand(rt.io);
  const Strand op_strand = asio::make_strand(rt.io);

  auto run = [&](asio::awaitable<void> body) {
    std::promise<void> finished;
    asio::co_spawn(strand, std::move(body), [&finished](std::exception_ptr e) {
      if (e) {
        finished.set_exception(e);
      } else {
        finished.set_value();
      }
    });
    finished.get_future().get();
  };

  run([](Strand strand, Strand op_strand) -> asio::awaitable<void> {
    // A value, nothing, and an exception rethrown in the caller.
    auto seven = value_of(7);
    EXPECT_EQ(co_await on_strand(op_strand, std::move(seven)), 7);
    auto none = nothing();
    co_await on_strand(op_strand, std::move(none));
    auto broken = failing();
    EXPECT_THROW(co_await on_strand(op_strand, std::move(broken)), std::runtime_error);

    // The operation runs on its strand; the caller resumes on its own.
    auto here = [](Strand s) -> asio::awaitable<bool> { co_return s.running_in_this_thread(); };
    auto on_op_strand = here(op_strand);
    EXPECT_TRUE(co_await on_strand(op_strand, std::move(on_op_strand)));
    EXPECT_TRUE(strand.running_in_this_thread());

    // A caller's deadline cancels an operation that never ends by itself, and waits
    // for it to end.
    auto gate = std::make_shared<Gate>(op_strand, 1);
    auto never = answer_after(gate, "late");
    auto ended = co_await with_timeout(on_strand(op_strand, std::move(never)), 50ms);
    EXPECT_FALSE(ended);
  }(strand, op_strand));
}

}  // namespace
}  // namespace vorlix::runtime
