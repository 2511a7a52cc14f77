/*
 * Runs work_token_at over a table of owners, starting tokens and stored sessions at one fixed
 * time, and checks which token comes back or which refusal. Each row is independent, and success
 * and refusal are folded into one variant so that a single comparison covers both.
 */
#include "vorlix/session/work_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::session {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;  // ms

Session stored(std::string user_key, std::int64_t expires_at) {
  Session s;
  s.access_token = "session-token";
  s.user_key = std::move(user_key);
  s.expires_at = expires_at;
  return s;
}

// Each refusal carries its own kind, whatever the caller later writes for it.
TEST(WorkToken, SendsTheSessionsOrTheStartingTokenOrNamesWhyNot) {
  // The exp claim is in seconds while kNow and expires_at are in milliseconds, hence the division;
  // 3600 leaves an hour.
  const auto starting = testsupport::unsigned_jwt_text(R"({"sub":"alice","exp":)" + std::to_string(kNow / 1000 + 3600) +
                                                       "}");
  // Exactly 30 s left: kNow / 1000 is 1,700,000,000 with no remainder, so this is the same
  // boundary as the session expiring at kNow + 30'000. Both rows expect expired, while 30'001 ms
  // still passes.
  const auto stale = testsupport::unsigned_jwt_text(R"({"sub":"alice","exp":)" + std::to_string(kNow / 1000 + 30) + "}");
  using Expected = std::variant<std::string, TokenRefusal>;
  struct Case {
    const char* name;
    std::string owner;
    std::string token;
    bool had_session;
    std::optional<Session> session;
    Expected expected;
  };
  const Case cases[] = {
      {"own fresh session", "alice:", starting, true, stored("alice:", kNow + 30'001), std::string("session-token")},
      {"own session at 30 s from expiry", "alice:", starting, true, stored("alice:", kNow + 30'000),
       TokenRefusal::expired},
      {"another user's session", "alice:", starting, true, stored("bob:", kNow + 60'000), TokenRefusal::user_switched},
      {"owner unknown, session stored", "", starting, false, stored("alice:", kNow + 60'000),
       TokenRefusal::owner_unknown},
      {"signed out since the start", "alice:", starting, true, std::nullopt, TokenRefusal::signed_out},
      {"never signed in, fresh starting token", "alice:", starting, false, std::nullopt, starting},
      {"never signed in, owner unknown, fresh starting token", "", starting, false, std::nullopt, starting},
      {"never signed in, starting token at 30 s", "alice:", stale, false, std::nullopt, TokenRefusal::expired},
      {"never signed in, not a token", "alice:", "garbage", false, std::nullopt, TokenRefusal::expired},
  };
  for (const auto& c : cases) {
    auto got = work_token_at(c.owner, c.token, c.had_session, c.session, kNow);
    // A refusal of the wrong kind fails the row too, not only a token in place of a refusal.
    const Expected actual = got ? Expected(*got) : Expected(got.error());
    EXPECT_EQ(actual, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::session
