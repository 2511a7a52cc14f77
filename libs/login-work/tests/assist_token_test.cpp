/*
 * Pins down which token assist_token_at gives, or which text it fails with, for combinations of
 * launch token and stored session. A table of cases runs against one fixed time, so the expiry
 * limits are tested to the exact second or millisecond. A second test covers a session that has no
 * user key.
 */
#include "vorlix/login_work/assist_token.h"

#include <gtest/gtest.h>

#include <string>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::login_work {
namespace {

std::string token(std::string_view payload) { return testsupport::unsigned_jwt_text(payload); }

constexpr std::int64_t kNow = 1'700'000'000'000;  // ms
// A token's "exp" is in seconds while a session's expires_at is in milliseconds, so the cases need
// both units.
constexpr std::int64_t kNowS = kNow / 1000;

// The default access token differs from every launch token below, so a result shows which of the
// two was chosen.
session::Session stored(std::string user_key, std::int64_t expires_at, std::string access = "session-token") {
  session::Session s;
  s.access_token = std::move(access);
  s.user_key = std::move(user_key);
  s.expires_at = expires_at;
  return s;
}

TEST(AssistToken, ChoosesTheTokenOrAPauseText) {
  const auto alice = token(R"({"sub":"alice","organization_id":"org1","exp":)" + std::to_string(kNowS + 3600) + "}");
  // Exactly 30 s left, which already counts as expired; the 31 s token after it is the first whole
  // second that passes.
  const auto alice_stale = token(R"({"sub":"alice","organization_id":"org1","exp":)" + std::to_string(kNowS + 30) + "}");
  const auto alice_31 = token(R"({"sub":"alice","organization_id":"org1","exp":)" + std::to_string(kNowS + 31) + "}");
  // The added ".0" makes the same distant expiry a fraction, and the table expects such a token to
  // be refused as expired.
  const auto float_exp = token(R"({"sub":"alice","organization_id":"org1","exp":)" + std::to_string(kNowS + 3600) + ".0}");
  const auto no_sub = token(R"({"organization_id":"org1","exp":)" + std::to_string(kNowS + 3600) + "}");
  struct Case {
    const char* name;
    std::string jwt;
    bool had_session;
    std::optional<session::Session> session;
    // Either the token to be given or a failure, of which just the message is compared.
    Result<std::string> expected;
  };
  // The session limit is the same 30 s in milliseconds: 30'000 left is refused and 30'001 passes.
  // A session that is stored decides the outcome even when the launch token is stale.
  const Case cases[] = {
      {"own fresh session: its token", alice, true, stored("alice:org1", kNow + 60'000), "session-token"},
      {"own session, launch token stale: still the session's", alice_stale, false, stored("alice:org1", kNow + 60'000),
       "session-token"},
      {"another user's session, both fresh", alice, true, stored("bob:org1", kNow + 60'000), fail(kUserSwitched)},
      {"own session within 30 s of expiry", alice, true, stored("alice:org1", kNow + 30'000), fail(kSessionExpired)},
      {"own session 30.001 s from expiry", alice, true, stored("alice:org1", kNow + 30'001), "session-token"},
      {"token without owner, session stored", no_sub, true, stored("alice:org1", kNow + 60'000), fail(kOwnerUnknown)},
      {"not a token at all, session stored", "garbage", false, stored("alice:org1", kNow + 60'000),
       fail(kOwnerUnknown)},
      {"signed out since the start", alice, true, std::nullopt, fail(kSignedOut)},
      {"never signed in, fresh token", alice, false, std::nullopt, alice},
      {"never signed in, exp 31 s ahead", alice_31, false, std::nullopt, alice_31},
      {"never signed in, exp exactly 30 s ahead", alice_stale, false, std::nullopt, fail(kSessionExpired)},
      {"never signed in, exp written as a fraction", float_exp, false, std::nullopt, fail(kSessionExpired)},
      {"never signed in, unreadable token", "garbage", false, std::nullopt, fail(kSessionExpired)},
  };
  for (const auto& c : cases) {
    auto got = assist_token_at(c.jwt, c.had_session, c.session, kNow);
    // ASSERT rather than EXPECT, because the lines below read the value or the error according to
    // `got` and need `expected` to hold the same side.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name << ": " << (got ? *got : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      EXPECT_EQ(got.error().message, c.expected.error().message) << c.name;
    }
  }
}

TEST(AssistToken, ASessionWithoutUserKeyIsJudgedByItsOrganisation) {
  // An exp of 1 is long past, yet the expected text is the change of user, not the expiry.
  const auto org_only = token(R"({"organization_id":"org9","sub":"u","exp":1})");
  auto s = stored("", kNow + 60'000);
  // Removes the key altogether, as an empty string would still be a key that is present.
  s.user_key.reset();
  s.org_id = "org9";
  // The session's key is ":org9"; the token's "u:org9": another user.
  EXPECT_EQ(assist_token_at(org_only, true, s, kNow).error().message, kUserSwitched);
}

}  // namespace
}  // namespace vorlix::login_work
