// The stall limit: an exchange ends once nothing has moved either way for that long,
// and never while it keeps moving, however long it takes. Both forms.
#include <chrono>
#include <string>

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
  Request r{.timeout = 120s, .max_body = BodyCap{1 << 20}};
  r.method = "POST";
  r.url = cloud.base() + "/upload";
  r.body = std::string(size, 'm');
  r.stall_timeout = stall;
  return r;
}

enum class Form { blocking, asynchronous };

TransferResult run(Form form, const Request& request) {
  if (form == Form::blocking) return transfer(request, {});
  return testsupport::block_on(async_transfer(request, {}));
}

// 6 MiB taken in at 64 KiB every 40 ms: longer than the limit, moving all along. The
// limit leaves the peer time to answer once it has the whole body: in a build checked
// by ThreadSanitizer on a loaded machine, the fake cloud was seen to take 1.3 s.
TEST(HttpStall, AnUploadThatKeepsMovingOutlastsTheLimitAndAStalledOneEndsAtIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds read_gap;  // 0: as fast as it can
    bool answers;
    bool stalls;
  };
  const Case cases[] = {
      {"a slow reader", 40ms, true, false},
      {"a reader that takes the head and no more of the body", std::chrono::hours(1), true, true},
      {"a peer that takes the body and never answers", 0ms, false, true},
  };
  constexpr auto kStall = 2000ms;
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

}  // namespace
}  // namespace vorlix::http
