// The login services against the loopback fake cloud, with a short poll interval.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/login_work/core_deps.h"
#include "vorlix/login_work/email_otp.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::login_work {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;
using testsupport::Reply;

constexpr auto kInterval = 20ms;
const std::string kOtpPath = "/api/v1/seller/shops/shop-7/email-otp";

Result<std::string> fetch(EmailOtpSession& session, const FakeCloud& cloud, std::uint64_t max_wait_ms,
                          std::string base_tail = "/api/v1") {
  return testsupport::block_on(session.fetch_with_interval(cloud_client::Endpoint(cloud.base() + base_tail), "jwt-1",
                                                           "shop-7", max_wait_ms, kInterval));
}

TEST(EmailOtp, ParseCode) {
  struct Case {
    std::string_view reply;
    Result<std::optional<std::string>> code;
  };
  const Case kCases[] = {
      {R"({"data":{"code":null}})", std::optional<std::string>()},
      {R"({"code":null})", std::optional<std::string>()},
      {R"({"code":"012345"})", std::optional<std::string>("012345")},
      {R"({"data":{"code":"123456"},"code":"999999"})", std::optional<std::string>("123456")},
      {R"({"data":{"code":"12345"}})", fail("Email OTP response invalid")},
      {R"({"data":{"code":"1234567"}})", fail("Email OTP response invalid")},
      {R"({"data":{"code":"12345a"}})", fail("Email OTP response invalid")},
      {R"({"data":{"code":123456}})", fail("Email OTP response invalid")},
      {R"({"data":{}})", fail("Email OTP response invalid")},
      {R"({"data":null})", fail("Email OTP response invalid")},
      {R"({})", fail("Email OTP response invalid")},
      {R"([])", fail("Email OTP response invalid")},
  };
  for (const auto& c : kCases) {
    auto got = parse_code(*json::parse(c.reply));
    ASSERT_EQ(got.has_value(), c.code.has_value()) << c.reply;
    if (got) {
      EXPECT_EQ(*got, *c.code) << c.reply;
    } else {
      EXPECT_EQ(got.error().message, c.code.error().message) << c.reply;
    }
  }
}

TEST(EmailOtp, SinceAndDeadlineFromTheClocks) {
  const auto mono = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(EmailOtpSession(true, epoch + 10s, mono).since_ms(), 0u);
  EXPECT_EQ(EmailOtpSession(true, epoch + 100s, mono).since_ms(), 70000u);
  EXPECT_EQ(EmailOtpSession(false, epoch + 10s, mono).since_ms(), 10000u);
  EXPECT_EQ(EmailOtpSession(false, epoch - 5s, mono).since_ms(), 0u);
  EXPECT_EQ(EmailOtpSession(false, epoch, mono).deadline(), mono + 480s);
}

TEST(EmailOtp, PollsUntilACodeWithTheSessionsQueryAndToken) {
  FakeCloud cloud;
  cloud.on_sequence("GET", kOtpPath,
                    {Reply::json(503, "{}"), Reply::json(200, R"({"data":{"code":null}})"),
                     Reply::json(302, ""), Reply::json(200, R"({"data":{"code":"424242"}})")});
  EmailOtpSession session(false, std::chrono::system_clock::time_point{} + 1234567ms,
                          std::chrono::steady_clock::now());
  auto code = fetch(session, cloud, 120000, "/api/v1//");
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, "424242");
  const auto requests = cloud.requests_to(kOtpPath);
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, kOtpPath + "?sinceMs=1234567");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer jwt-1");
  }
}

TEST(EmailOtp, ClientErrorsEndTheFetchAtOnce) {
  for (int status : {400, 401, 404, 429}) {
    FakeCloud cloud;
    cloud.on("GET", kOtpPath, Reply::json(status, "{}"));
    EmailOtpSession session(false);
    auto code = fetch(session, cloud, 120000);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message, "Email OTP rejected (HTTP " + std::to_string(status) + ")");
    EXPECT_EQ(cloud.requests_to(kOtpPath).size(), 1u);
  }
}

TEST(EmailOtp, InvalidRepliesEndTheFetch) {
  for (std::string body : {"not json", R"({"data":{"code":"12345"}})", R"({"data":{"code":123456}})",
                           R"({"data":{}})"}) {
    FakeCloud cloud;
    cloud.on("GET", kOtpPath, Reply::json(200, body));
    EmailOtpSession session(false);
    auto code = fetch(session, cloud, 120000);
    ASSERT_FALSE(code) << body;
    EXPECT_EQ(code.error().message, "Email OTP response invalid") << body;
  }
}

TEST(EmailOtp, TheSameCodeIsHandedOutOnce) {
  FakeCloud cloud;
  cloud.on("GET", kOtpPath, Reply::json(200, R"({"code":"111111"})"));
  EmailOtpSession session(false);
  auto first = fetch(session, cloud, 120000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "111111");
  auto second = fetch(session, cloud, 300);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Email OTP timed out");

  // The code already handed out is passed over and polling goes on to the new one.
  cloud.on_sequence("GET", kOtpPath,
                    {Reply::json(200, R"({"code":"111111"})"), Reply::json(200, R"({"data":{"code":"111111"}})"),
                     Reply::json(200, R"({"code":"222222"})")});
  const auto before = cloud.requests_to(kOtpPath).size();
  auto third = fetch(session, cloud, 120000);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(*third, "222222");
  EXPECT_EQ(cloud.requests_to(kOtpPath).size(), before + 3);
  EmailOtpSession other(false);
  cloud.on("GET", kOtpPath, Reply::json(200, R"({"code":"111111"})"));
  EXPECT_EQ(fetch(other, cloud, 120000).value_or(""), "111111");
}

TEST(EmailOtp, ServerErrorsAndNetworkFailuresAreRetriedUntilTheLimit) {
  FakeCloud cloud;
  // A run of server errors and dropped connections, longer than any fixed retry count
  // would allow, then the code: every failure was polled again.
  std::vector<Reply> failures;
  for (int i = 0; i < 12; ++i) {
    failures.push_back(i % 3 == 1 ? Reply{.drop = true} : Reply::json(i % 3 == 0 ? 503 : 500, "{}"));
  }
  failures.push_back(Reply::json(200, R"({"code":"717171"})"));
  cloud.on_sequence("GET", kOtpPath, failures);
  EmailOtpSession retried(false);
  auto got = fetch(retried, cloud, 120000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "717171");
  EXPECT_EQ(cloud.requests_to(kOtpPath).size(), failures.size());

  // Errors that go on end at the limit as a time-out.
  cloud.on("GET", kOtpPath, Reply::json(503, "{}"));
  EmailOtpSession session(false);
  auto code = fetch(session, cloud, 200);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "Email OTP timed out");

  EmailOtpSession unreachable(false);
  auto refused = testsupport::block_on(unreachable.fetch_with_interval(
      cloud_client::Endpoint("http://127.0.0.1:" + std::to_string(testsupport::free_port())), "j", "s", 200,
      kInterval));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Email OTP timed out");
}

TEST(EmailOtp, LimitZeroTimesOut) {
  FakeCloud cloud;
  cloud.on("GET", kOtpPath, Reply{.status = 200, .body = R"({"code":"333333"})", .delay = 2s});
  EmailOtpSession session(false);
  auto code = fetch(session, cloud, 0);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "Email OTP timed out");
}

TEST(EmailOtp, NoFetchRunsPastTheSessionDeadline) {
  FakeCloud cloud;
  cloud.on("GET", kOtpPath, Reply::json(200, R"({"code":null})"));
  // Created 480 s minus a moment ago: a fetch asking for 120 s gets only the moment.
  EmailOtpSession session(false, std::chrono::system_clock::now(),
                          std::chrono::steady_clock::now() - kEmailOtpSessionLife + 300ms);
  auto code = fetch(session, cloud, 120000);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "Email OTP timed out");
}

CoreDeps deps_for(const FakeCloud& cloud, std::string base_tail = "/api/v1/") {
  return CoreDeps(cloud_client::Endpoint(cloud.base() + base_tail), "jwt-2", "shop 9/x",
                  EmailOtpSession(false), CoreDeps::Timing{.otp_interval = kInterval, .request_limit = 5s});
}

const std::string kShopPath = "/api/v1/seller/shops/shop%209%2Fx";

TEST(CoreDeps, FetchOtpUsesTheRunsSession) {
  FakeCloud cloud;
  cloud.on("GET", kShopPath + "/email-otp", Reply::json(200, R"({"data":{"code":"505050"}})"));
  auto deps = deps_for(cloud);
  EXPECT_EQ(testsupport::block_on(deps.fetch_otp(120000)).value_or(""), "505050");
  auto again = testsupport::block_on(deps.fetch_otp(150));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Email OTP timed out");
}

TEST(CoreDeps, FetchTotp) {
  struct Case {
    Reply reply;
    Result<std::string> code;
  };
  const Case kCases[] = {
      {Reply::json(200, R"({"code":"987654"})"), std::string("987654")},
      {Reply::json(200, R"({"code":"not-checked-here"})"), std::string("not-checked-here")},
      {Reply::json(200, R"({"code":987654})"), fail("totp 响应缺少 code")},
      {Reply::json(200, R"({"data":{"code":"987654"}})"), fail("totp 响应缺少 code")},
      {Reply::json(500, R"({"code":"987654"})"), fail("totp HTTP 500 Internal Server Error")},
      {Reply::json(404, "{}"), fail("totp HTTP 404 Not Found")},
  };
  for (const auto& c : kCases) {
    FakeCloud cloud;
    cloud.on("POST", kShopPath + "/totp", c.reply);
    auto deps = deps_for(cloud);
    auto code = testsupport::block_on(deps.fetch_totp());
    ASSERT_EQ(code.has_value(), c.code.has_value()) << c.reply.body;
    if (code) {
      EXPECT_EQ(*code, *c.code);
    } else {
      EXPECT_EQ(code.error().message, c.code.error().message);
    }
    const auto requests = cloud.requests_to(kShopPath + "/totp");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer jwt-2");
  }

  FakeCloud garbled;
  garbled.on("POST", kShopPath + "/totp", Reply::json(200, "<html>"));
  auto deps = deps_for(garbled);
  auto code = testsupport::block_on(deps.fetch_totp());
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().message.starts_with("totp 响应解析失败: ")) << code.error().message;

  CoreDeps nowhere(cloud_client::Endpoint("http://127.0.0.1:" + std::to_string(testsupport::free_port())), "j", "s",
                   EmailOtpSession(false));
  auto refused = testsupport::block_on(nowhere.fetch_totp());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("totp 请求失败: ")) << refused.error().message;
}

TEST(CoreDeps, PersistCookiesSendsTheTextAndNeverFails) {
  FakeCloud cloud;
  cloud.on("POST", kShopPath + "/cookies", Reply::json(500, "{}"));
  auto deps = deps_for(cloud);
  const std::string cookies = "[\n  {\n    \"name\": \"session-id\"\n  }\n]";
  EXPECT_TRUE(testsupport::block_on(deps.persist_cookies(cookies)));
  const auto requests = cloud.requests_to(kShopPath + "/cookies");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, cookies);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer jwt-2");

  CoreDeps nowhere(cloud_client::Endpoint("http://127.0.0.1:" + std::to_string(testsupport::free_port())), "j", "s",
                   EmailOtpSession(false));
  EXPECT_TRUE(testsupport::block_on(nowhere.persist_cookies("[]")));
}

}  // namespace
}  // namespace vorlix::login_work
