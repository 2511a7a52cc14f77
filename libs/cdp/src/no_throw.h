#pragma once
// The completion token of the DevTools links' coroutines: an operation's error comes back
// as the first of its results instead of as an exception.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlix::cdp {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vorlix::cdp
