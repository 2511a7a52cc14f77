#pragma once
// One DevTools command on a connection of its own to `endpoint` (a browser's or a page's
// WebSocket, or a browser's HTTP base), closed after the reply; the client's failure
// comes back as its text.
//
//   auto jar = testsupport::block_on(testsupport::devtools_call(ws, "Network.getAllCookies", {}));

#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::testsupport {

boost::asio::awaitable<Result<json::Json>> devtools_call(std::string endpoint, std::string method, json::Json params);

}  // namespace vorlix::testsupport
