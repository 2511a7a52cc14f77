#pragma once
// Runs one DevTools operation the way the product's callers do: open a connection,
// use it, close it. Blocks the calling test thread until done.

#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/run.h"
#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"

namespace vorlix::cdp::testing {

template <class T>
Result<T> on(const std::string& ws, std::function<asio::awaitable<Result<T>>(CdpSession&)> op) {
  return block_on([](std::string ws, std::function<asio::awaitable<Result<T>>(CdpSession&)> op)
                      -> asio::awaitable<Result<T>> {
    auto session = co_await cdp_connect(ws);
    if (!session) co_return std::unexpected(session.error());
    Result<T> out = co_await op(*session);
    co_await close(std::move(*session));
    co_return out;
  }(ws, std::move(op)));
}

}  // namespace vorlix::cdp::testing
