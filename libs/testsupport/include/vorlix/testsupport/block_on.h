#pragma once
// Coroutines run to their end from a test's (or a benchmark's) own thread. They run
// on a run time of the process's own, made on first use and kept until exit, so a
// connection opened by one call stays usable in the next. Never call block_on from a
// coroutine: its thread would wait for itself.
//
//   auto rt = testsupport::run_time();
//   auto session = testsupport::block_on(cdp::cdp_connect(rt.blocking, url));

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorlix/runtime/runtime.h"

namespace vorlix::testsupport {

// Two I/O threads and four for blocking calls.
runtime::RunTime run_time();

// Runs `work` on a strand of its own and waits; an exception that escapes it is
// rethrown here.
void block_on_void(boost::asio::awaitable<void> work);

inline void block_on(boost::asio::awaitable<void> work) { block_on_void(std::move(work)); }

template <class T>
T block_on(boost::asio::awaitable<T> work) {
  std::optional<T> out;
  block_on_void([](boost::asio::awaitable<T> w, std::optional<T>& o) -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(w));
  }(std::move(work), out));
  return std::move(*out);
}

}  // namespace vorlix::testsupport
