/*
 * Drives token refresh against a fake cloud and checks the token handed out, the stored file and
 * the number of refresh calls. get_valid_token returns a fresh stored token at once; otherwise it
 * takes the lock, looks at the file again, and calls the cloud only if that record is still stale.
 * refresh_via_core is the cloud step alone, so its tests need no stored file. Where the lock is
 * contended, a helper process holds it and the test reads "held" first, which fixes the order of
 * events.
 */
#include "vorlix/session/refresh.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::session {
namespace {

using testing::Peer;
using testing::read_text;
using testing::sample;
using testing::SessionTest;
using testsupport::FakeCloud;
using testsupport::Reply;

constexpr char kRefreshPath[] = "/api/v1/auth/refresh";

class RefreshTest : public SessionTest {
 protected:
  // kRefreshPath carries the /api/v1 prefix but the fake cloud's own base does not, so it is added
  // here to make both name the same route.
  cloud_client::Endpoint base() const { return cloud_client::Endpoint(cloud_.base() + "/api/v1"); }
  // An ASSERT inside a helper returns from the helper alone: a failed store marks the test as
  // failed, but the test body goes on.
  void store(const Session& s) { ASSERT_TRUE(store::write_unlocked(s)); }
  std::size_t refresh_calls() const { return cloud_.requests_to(kRefreshPath).size(); }

  FakeCloud cloud_;
};

TEST_F(RefreshTest, FreshTokenNeedsNeitherLockNorCloud) {
  // 60 s left is more than the 30 s margin, so the token is returned before the lock is touched.
  // The missing lock file below shows that.
  store(sample("u1", now_ms() + 60'000));
  auto token = refresh::get_valid_token("cli", base());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "at-1");
  EXPECT_FALSE(fs::exists(file(kLockFileName)));
  EXPECT_EQ(refresh_calls(), 0u);
}

TEST_F(RefreshTest, ExpiringTokenIsRefreshedAndStored) {
  // Time that passes before the call only lowers what is left, so a slow run cannot turn this
  // token fresh.
  Session stale = sample("u1", now_ms() + 30'000);  // exactly 30 s left is not fresh
  stale.id_token = "old-id";
  store(stale);
  // The scopes hold a number between two strings. It is dropped without failing the reply, so
  // ["x",1,"y"] is stored as x and y.
  cloud_.on("POST", kRefreshPath,
            Reply::json(200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":600,"scopes":["x",1,"y"]})"));

  const auto before = now_ms();
  auto token = refresh::get_valid_token("desktop", base());
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "at-2");

  const auto calls = cloud_.requests_to(kRefreshPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::parse(calls[0].body).value(), json::parse(R"({"refreshToken":"rt-1","organizationId":"o1"})").value());
  // The refresh token in the body is the credential; the expiring access token is not sent along.
  EXPECT_EQ(calls[0].headers.count("authorization"), 0u);

  auto now_stored = store::read();
  ASSERT_TRUE(now_stored.has_value());
  EXPECT_EQ(now_stored->access_token, "at-2");
  EXPECT_EQ(now_stored->refresh_token, "rt-2");
  EXPECT_EQ(now_stored->id_token, std::nullopt) << "an old id token is not kept";
  EXPECT_EQ(now_stored->user_key, "u1");
  EXPECT_EQ(now_stored->org_id, "o1");
  EXPECT_EQ(now_stored->scopes, (std::vector<std::string>{"x", "y"}));
  // refresh_via_core sets "cli" itself and is not given the caller's name, so the "desktop" passed
  // above does not reach the record.
  EXPECT_EQ(now_stored->updated_by, "cli");
  EXPECT_GE(now_stored->updated_at, before);
  // 600 s become 600'000 ms, added to a clock reading taken during the call. The two bounds
  // bracket that reading, so the check needs no tolerance.
  EXPECT_GE(now_stored->expires_at, before + 600'000);
  EXPECT_LE(now_stored->expires_at, now_ms() + 600'000);
}

TEST_F(RefreshTest, NoSessionTakesTheLockButCallsNoCloud) {
  auto token = refresh::get_valid_token("cli", base());
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "无本地会话凭证(请先在桌面端登录)");
  EXPECT_TRUE(fs::exists(file(kLockFileName)));
  EXPECT_EQ(refresh_calls(), 0u);
}

TEST_F(RefreshTest, CloudRefusalLeavesTheFile) {
  store(sample("u1", now_ms() - 1));
  const auto before = read_text(session_path());
  cloud_.on("POST", kRefreshPath, Reply::json(401, R"({"error":"expired"})"));
  auto token = refresh::get_valid_token("cli", base());
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind(), SessionError::Kind::refresh);
  EXPECT_EQ(token.error().message(), "续期失败: refresh HTTP 401 Unauthorized");
  EXPECT_EQ(read_text(session_path()), before);
}

TEST_F(RefreshTest, RefreshThatTheRuleDeclinesStillHandsOutTheNewToken) {
  store(sample("u1", now_ms() + 20'000));
  const auto before = read_text(session_path());
  // Five seconds give an expiry of about now + 5'000, earlier than the stored now + 20'000. For
  // the same user the replacement rule then keeps the old file, yet the caller still gets at-2.
  cloud_.on("POST", kRefreshPath, Reply::json(200, R"({"access_token":"at-2","expires_in":5})"));
  auto token = refresh::get_valid_token("cli", base());
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "at-2");
  EXPECT_EQ(read_text(session_path()), before);
}

TEST_F(RefreshTest, ReplyForms) {
  // An expiry of 1 is long past, but refresh_via_core does not look at it: deciding whether a
  // refresh is due is the job of its caller.
  const Session current = [] {
    Session s = sample("u1", 1);
    s.id_token = "old-id";
    return s;
  }();
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;
    std::int64_t expiry_offset_ms;  // from the moment of the call
    Errc kind = Errc::unavailable;  // of the error
  };
  const Case cases[] = {
      {"only access_token keeps the rest", Reply::json(200, R"({"access_token":"n"})"), std::nullopt, 3'600'000},
      {"fractional expires_in means one hour", Reply::json(200, R"({"access_token":"n","expires_in":120.5})"),
       std::nullopt, 3'600'000},
      {"negative expires_in lies in the past", Reply::json(200, R"({"access_token":"n","expires_in":-10})"),
       std::nullopt, -10'000},
      {"string expires_in means one hour", Reply::json(200, R"({"access_token":"n","expires_in":"60"})"),
       std::nullopt, 3'600'000},
      {"no access token", Reply::json(200, R"({"refresh_token":"r"})"), "refresh 响应无 access_token", 0},
      {"access token not a string", Reply::json(200, R"({"access_token":5})"), "refresh 响应无 access_token", 0},
      {"not JSON", Reply::json(200, "<html>"), "refresh 解析失败: expected value at line 1 column 1", 0},
      {"server error", Reply::json(500, "{}"), "refresh HTTP 500 Internal Server Error", 0},
      {"refresh token refused", Reply::json(401, "{}"), "refresh HTTP 401 Unauthorized", 0, Errc::denied},
      {"refresh token unknown", Reply::json(400, "{}"), "refresh HTTP 400 Bad Request", 0, Errc::failed},
  };
  for (const auto& c : cases) {
    // The route is set again for each case, and the new reply has to take over from the one
    // before.
    cloud_.on("POST", kRefreshPath, c.reply);
    // The clock is read on both sides of the call, so the expiry must fall between the two
    // readings plus the offset. An expires_in of -10 gives an offset of -10'000 ms, and a missing
    // or unusable one gives 3'600'000.
    const auto before = now_ms();
    auto next = refresh_via_core(base(), current);
    const auto after = now_ms();
    if (c.error) {
      ASSERT_FALSE(next.has_value()) << c.name;
      EXPECT_EQ(next.error().message, *c.error) << c.name;
      EXPECT_EQ(next.error().kind, c.kind) << c.name;
      continue;
    }
    ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error().message;
    EXPECT_EQ(next->access_token, "n") << c.name;
    EXPECT_EQ(next->refresh_token, "rt-1") << c.name;
    // Refresh token, organisation and scopes carry over when the reply lacks them. The id token is
    // the exception: "old-id" is dropped.
    EXPECT_EQ(next->id_token, std::nullopt) << c.name;
    EXPECT_EQ(next->org_id, "o1") << c.name;
    EXPECT_EQ(next->user_key, "u1") << c.name;
    EXPECT_EQ(next->scopes, current.scopes) << c.name;
    EXPECT_EQ(next->updated_by, "cli") << c.name;
    EXPECT_GE(next->expires_at, before + c.expiry_offset_ms) << c.name;
    EXPECT_LE(next->expires_at, after + c.expiry_offset_ms) << c.name;
  }
}

TEST_F(RefreshTest, HugeExpiresInSaturatesInsteadOfWrapping) {
  // This is the largest int64 taken as seconds. Turning it into milliseconds would overflow, so
  // the sum has to stop at the maximum and not wrap into the past.
  cloud_.on("POST", kRefreshPath, Reply::json(200, R"({"access_token":"n","expires_in":9223372036854775807})"));
  auto next = refresh_via_core(base(), sample());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST_F(RefreshTest, OrganisationIsSentOnlyWhenKnown) {
  cloud_.on("POST", kRefreshPath, Reply::json(200, R"({"access_token":"n","org_id":"o2"})"));
  Session s = sample();
  // Without an organisation the key is left out of the body, not sent as null. The one named in
  // the reply then fills the gap.
  s.org_id.reset();
  auto next = refresh_via_core(base(), s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->org_id, "o2");
  EXPECT_EQ(json::parse(cloud_.requests_to(kRefreshPath).at(0).body).value(),
            json::parse(R"({"refreshToken":"rt-1"})").value());
}

TEST_F(RefreshTest, UnreachableCloud) {
  // Port 1 on the loopback address normally has no listener, so the connection is refused. Only
  // the start of the message is compared, as the rest depends on the system.
  auto next = refresh_via_core(cloud_client::Endpoint("http://127.0.0.1:1/api/v1"), sample());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message.rfind("refresh 请求失败: ", 0), 0u) << next.error().message;
  EXPECT_EQ(next.error().kind, Errc::unavailable);
}

TEST_F(RefreshTest, WaiterPicksUpWhatTheLockHolderStored) {
  store(sample("u1", now_ms() - 1));
  Session fresh = sample("u1", now_ms() + 3'600'000);
  fresh.access_token = "from-peer";
  const auto record = home_.path() / "fresh.json";
  testing::write_text(record, to_file_text(fresh));

  // The peer stores the fresh record at 300 ms and lets go at 800 ms. The waiter gets the lock
  // after that and must read the file again before it thinks of the cloud.
  Peer peer({"hold", "800", "300", record.string()});
  ASSERT_EQ(peer.line(), "held");
  auto token = refresh::get_valid_token("cli", base());
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "from-peer");
  EXPECT_EQ(refresh_calls(), 0u);
}

TEST_F(RefreshTest, LockStaysBusyThenRereadsFindTheStoredRecord) {
  store(sample("u1", now_ms() - 1));
  Session fresh = sample("u1", now_ms() + 3'600'000);
  fresh.access_token = "late";
  const auto record = home_.path() / "fresh.json";
  testing::write_text(record, to_file_text(fresh));

  Peer peer({"hold", "3000", "400", record.string()});
  ASSERT_EQ(peer.line(), "held");
  // Waiting for the lock ends near 200 ms, and three rereads 200 ms apart reach well past the
  // store at 400 ms. The lock stays held until 3000 ms, so the token can come only from a reread.
  const refresh::Timing timing{.lock_timeout_ms = 200, .reread_pause = std::chrono::milliseconds(200), .rereads = 3};
  auto token = refresh::get_valid_token_with("cli", base(), refresh_via_core, timing);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "late");
  EXPECT_EQ(refresh_calls(), 0u);
}

TEST_F(RefreshTest, LockStaysBusyAndNothingFreshAppears) {
  store(sample("u1", now_ms() - 1));
  Peer peer({"hold", "5000"});
  ASSERT_EQ(peer.line(), "held");
  // The lock wait and the rereads take about 100 + 3 * 20 = 160 ms, far less than the 5000 ms
  // hold. Without the lock there must be no refresh, only the error that asks for a retry.
  const refresh::Timing timing{.lock_timeout_ms = 100, .reread_pause = std::chrono::milliseconds(20), .rereads = 3};
  auto token = refresh::get_valid_token_with("cli", base(), refresh_via_core, timing);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "凭证续期中,稍后重试");
  EXPECT_EQ(refresh_calls(), 0u);
}

TEST_F(RefreshTest, TwoProcessesRefreshOnce) {
  store(sample("u1", now_ms() - 1));
  Reply slow = Reply::json(200, R"({"access_token":"shared","expires_in":600})");
  // The delay keeps the first process inside its refresh while the second arrives. Either peer may
  // come first, as both must print the same token.
  slow.delay = std::chrono::milliseconds(400);
  cloud_.on("POST", kRefreshPath, slow);

  Peer a({"refresh", base().base()});
  Peer b({"refresh", base().base()});
  EXPECT_EQ(a.line(), "shared");
  EXPECT_EQ(b.line(), "shared");
  EXPECT_EQ(refresh_calls(), 1u) << "the second process must wait and reuse the stored token";
}

}  // namespace
}  // namespace vorlix::session
