// The stall limit: an exchange ends once nothing has moved either way for that long,
// and never while it keeps moving, however long it takes. Both forms.
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vorlix/http/async_transfer.h"
#include "vorlix/http/transfer.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FakeCloud;
using testsupport::Reply;

Request upload(const FakeCloud& cloud, std::size_t size, std::chrono::milliseconds stall) {
  Request r{.max_body = BodyCap{1 << 20}};
  r.method = "POST";
  r.url = cloud.base() + "/upload";
  r.body = std::string(size, 'm');
  r.stall_timeout = stall;
  return r;
}

enum class Form { blocking, asynchronous };

// Long enough that the peer, which goes on all along, is not itself held up that long on
// a loaded machine.
constexpr auto kBusyStall = 1000ms;

TransferResult run(Form form, const Request& request) {
  if (form == Form::blocking) return transfer(request, {});
  return testsupport::block_on(async_transfer(request, {}));
}

// 6 MiB taken in at 64 KiB every 25 ms: longer than the limit, moving all along.
TEST(HttpStall, AnUploadThatKeepsMovingOutlastsTheLimitAndAStalledOneEndsAtIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds read_gap;  // 0: as fast as it can
    bool answers;
    bool stalls;
  };
  const Case cases[] = {
      {"a slow reader", 25ms, true, false},
      {"a reader that takes the head and no more of the body", std::chrono::hours(1), true, true},
      {"a peer that takes the body and never answers", 0ms, false, true},
  };
  constexpr auto kStall = 1000ms;
  for (const auto form : {Form::blocking, Form::asynchronous}) {
    for (const auto& c : cases) {
      const auto name = std::string(c.name) + (form == Form::blocking ? " (blocking)" : " (asynchronous)");
      FakeCloud cloud;
      cloud.read_bodies_slowly(c.read_gap);
      cloud.on("POST", "/upload", c.answers ? Reply::json(200, "{}") : Reply{.hang = true});
      const auto start = Clock::now();
      auto result = run(form, upload(cloud, 6u << 20, kStall));
      const auto took = Clock::now() - start;
      if (c.stalls) {
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().kind, TransferErrc::stalled) << name << ": " << result.error().message;
        EXPECT_LT(took, 60s) << name;
      } else {
        ASSERT_TRUE(result) << name << ": " << result.error().message;
        EXPECT_EQ(result->status, 200) << name;
        ASSERT_EQ(cloud.requests_to("/upload").size(), 1u) << name;
        EXPECT_EQ(cloud.requests_to("/upload")[0].body.size(), 6u << 20) << name;
        EXPECT_GT(took, kStall) << name << ": the upload did not outlast the limit";
      }
    }
  }
}

// The asynchronous form's executor held elsewhere for longer than the limit while the
// peer goes on: that time is not the peer's, and the exchange is no stall.
TEST(HttpStall, AnExecutorBusyElsewhereLongerThanTheLimitIsNoStall) {
  FakeCloud cloud;
  cloud.on("POST", "/upload", Reply::json(200, "{}"));
  auto request = upload(cloud, 8u << 20, kBusyStall);
  auto exchange = [](Request r) -> boost::asio::awaitable<TransferResult> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto busy = []() -> boost::asio::awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < 3; ++i) {
        // Blocks the exchange's own strand.
        std::this_thread::sleep_for(2 * kBusyStall);
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
    };
    // Each awaitable made in a statement of its own: g++ 12 copies temporaries inside a
    // co_await expression bitwise.
    auto transferring = async_transfer(std::move(r), {});
    auto holding = busy();
    auto both = std::move(transferring) && std::move(holding);
    co_return co_await std::move(both);
  };
  auto result = testsupport::block_on(exchange(std::move(request)));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
}

}  // namespace
}  // namespace vorlix::http
