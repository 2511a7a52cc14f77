#pragma once
// Running the client's asynchronous operations from places that have no run time of
// their own, and moving blocking calls off the asynchronous threads.

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"
#include "vorlix/http/client.h"

namespace vorlix::cdp {

// For callers without a run time of their own: runs `work` to completion on the
// library's private io_context (one thread of its own) while the calling thread waits.
// A session opened by one call stays usable in the next. Never call it from a
// coroutine: the caller's thread would block.
//
//   auto session = cdp::block_on(cdp::cdp_connect("127.0.0.1:9222"));
//   auto title = cdp::block_on(cdp::cdp_eval(*session, "document.title"));
//   cdp::block_on(cdp::close(std::move(*session)));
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

// One HTTP exchange on the library's blocking pool; the awaiting coroutine resumes
// on its own executor when it is done.
boost::asio::awaitable<Result<http::Response>> send_off_thread(http::Request request);

}  // namespace vorlix::cdp
