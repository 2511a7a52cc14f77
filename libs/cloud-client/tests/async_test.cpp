#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "forms.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::cloud_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::FakeCloud;
using ServerReply = testsupport::Reply;

// Runs `io` until `ready` holds; false when a generous deadline passed first.
template <class Ready>
bool run_until(asio::io_context& io, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_for(10ms);
  }
  return true;
}

// The caller leaving ends the transfer: the call completes as cancelled at once, and
// nothing of it is left on the executor (run() returns).
TEST(CloudAsync, CancellingTheCallAbortsItsTransfer) {
  FakeCloud cloud;
  cloud.on("GET", "/silent", ServerReply{.hang = true});
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<CloudResult<Reply>> got;
  asio::co_spawn(io, async_send(Endpoint(cloud.base(), {.default_limit = 10min}), Call::get({"silent"})),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, CloudResult<Reply> r) {
                   if (!error) got = std::move(r);
                 }));
  ASSERT_TRUE(run_until(io, [&] { return !cloud.requests_to("/silent").empty(); }));
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, CloudErrc::cancelled);
}

// Waiting for replies holds no thread: calls on one thread are all in flight at once.
TEST(CloudAsync, CallsOnOneThreadAreInFlightTogether) {
  FakeCloud cloud;
  cloud.on("GET", "/slow", ServerReply{.status = 200, .body = "{}", .delay = 500ms});
  constexpr std::size_t kCalls = 12;
  asio::io_context io;
  std::vector<CloudResult<Reply>> results;
  for (std::size_t i = 0; i < kCalls; ++i) {
    asio::co_spawn(io, async_send(Endpoint(cloud.base()), Call::get({"slow"})),
                   [&](std::exception_ptr, CloudResult<Reply> r) { results.push_back(std::move(r)); });
  }
  io.run();
  ASSERT_EQ(results.size(), kCalls);
  for (const auto& r : results) EXPECT_TRUE(r) << describe(r.error());
  EXPECT_EQ(cloud.peak_in_flight(), kCalls);
}

// Written the way callers write it: the call named in the coroutine, then awaited.
TEST(CloudAsync, CallMadeInACoroutineArrivesWhole) {
  FakeCloud cloud;
  cloud.on("POST", "/api/v1/accounts/a%2Fb/runtime/heartbeat", ServerReply::json(200, R"({"ok":true})"));
  const std::string token(40, 't');
  auto reply = testsupport::block_on([](std::string base, std::string token) -> asio::awaitable<CloudResult<Reply>> {
    auto call = Call::post_json({"accounts", "a/b", "runtime", "heartbeat"}, json::Json{{"claim", std::string(64, 'c')}})
                    .with_bearer(token)
                    .with_limit(30s);
    co_return co_await async_send(Endpoint(base + "/api/v1"), std::move(call));
  }(cloud.base(), token));
  ASSERT_TRUE(reply) << describe(reply.error());
  EXPECT_EQ(reply->body, R"({"ok":true})");
  const auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + token);
  EXPECT_EQ(seen[0].body, R"({"claim":")" + std::string(64, 'c') + R"("})");
}

}  // namespace
}  // namespace vorlix::cloud_client
