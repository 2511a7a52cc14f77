#pragma once
// Runs one DevTools operation the way the product's callers do: open a connection,
// use it, close it. Blocks the calling test thread until done; a failure of the
// client comes back as the text the product shows for it.

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::signin_page::testing {

inline std::string text_of(const cdp::CdpError& error) { return error.message(); }
inline std::string text_of(const Error& error) { return error.message; }

// `op(session)` gives an awaitable of Result<T> or cdp::CdpResult<T>.
template <class T, class Op>
Result<T> on(const std::string& ws, Op op) {
  return testsupport::block_on([](std::string ws, Op op) -> boost::asio::awaitable<Result<T>> {
    auto session = co_await cdp::cdp_connect(testsupport::run_time().blocking, ws);
    if (!session) co_return fail(session.error().message());
    auto out = co_await op(*session);
    co_await cdp::close(std::move(*session));
    if (!out) co_return fail(text_of(out.error()));
    if constexpr (std::is_void_v<T>) {
      co_return Result<T>{};
    } else {
      co_return std::move(*out);
    }
  }(ws, std::move(op)));
}

}  // namespace vorlix::signin_page::testing
