#pragma once
// The body of the command `cdp_evaluate_in_extension`: evaluates an expression in a
// browser extension's background service worker (or, failing that, an open page of
// the extension) reached through the browser's DevTools port on 127.0.0.1, and
// answers with the value.
//
// One listing lookup, one DevTools session, one request with id 1, all through the
// DevTools client, whose failures are worded here. Every step has a time limit, the
// lookup never goes through a proxy, and a script that throws is a failure
// ("JS 执行异常: <exceptionDetails json>"), never {"ok":true}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dispatcher.h"
#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::desktop {

struct ExtensionEvalLimits {
  std::chrono::milliseconds lookup{std::chrono::seconds(5)};  // the whole GET of /json
  std::chrono::milliseconds reply{std::chrono::seconds(10)};  // from the sent request to its reply
  cdp::SocketLimits socket;                                   // connect, handshake, send, close
};

// Arguments: where blocking calls go (the run time's blocking pool), the DevTools
// port, the extension whose target is wanted (any when absent), the expression. The
// result is the expression's value ({"ok":true} when it has none, e.g. undefined) or
// the user's error text.
boost::asio::awaitable<Result<json::Json>> evaluate_in_extension(boost::asio::any_io_executor blocking,
                                                                 std::uint16_t cdp_port,
                                                                 std::optional<std::string> extension_id,
                                                                 std::string expression,
                                                                 ExtensionEvalLimits limits = {});

// The task body for the dispatcher's table (args cdpPort u16, extensionId opt text,
// expression text).
TaskBody cdp_evaluate_in_extension(ExtensionEvalLimits limits = {});

}  // namespace vorlix::desktop
