/*
 * Runs one DevTools command on a connection opened just for it, and closes that connection before
 * looking at the reply, so a failed command does not leave it open.
 */
#include "vorlix/testsupport/devtools_call.h"

#include <utility>

#include "vorlix/cdp/session.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::testsupport {

boost::asio::awaitable<Result<json::Json>> devtools_call(std::string endpoint, std::string method, json::Json params) {
  auto session = co_await cdp::cdp_connect(run_time().blocking, endpoint);
  if (!session) co_return fail(session.error().message());
  auto reply = co_await cdp::send_recv(*session, method, std::move(params));
  co_await cdp::close(std::move(*session));
  if (!reply) co_return fail(reply.error().message());
  co_return std::move(*reply);
}

}  // namespace vorlix::testsupport
