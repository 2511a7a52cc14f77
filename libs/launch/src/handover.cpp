// Hand-over of a started browser to the task that watches it for its whole life.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine_internal.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::launch::detail {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> watch(std::shared_ptr<Handover> h) {
  while (true) {
    if (!co_await runtime::sleep_for(std::chrono::seconds(2))) co_return;
    auto status = h->child.try_wait();
    if (!status || *status) break;
  }
  h->coordinator->closed();
  if (h->local_server) h->local_server->stop();
}

}  // namespace

void hand_over(const LaunchEnv& env, Handover handover) {
  auto shared = std::make_shared<Handover>(std::move(handover));
  asio::co_spawn(asio::make_strand(env.rt.io), watch(std::move(shared)), asio::detached);
}

}  // namespace vorlix::launch::detail
