/*
 * Runs the credential calls against real files in a private runtime directory. The tests check the
 * session file and the logout marker together, since their combination tells signed in, signed out
 * and never signed in apart. Many set up state through the store directly, which applies no guard
 * and leaves the marker alone.
 */
#include "vorlix/session/ipc.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "vorlix/session/store.h"

namespace vorlix::session::ipc {
namespace {

using testing::Peer;
using testing::read_text;
using testing::sample;
using testing::SessionTest;
using testing::write_text;

// The version and updated_at are not carried over, because the write sets both itself.
WriteSessionCredential request_for(const Session& s) {
  return WriteSessionCredential{
      .access_token = s.access_token,
      .refresh_token = s.refresh_token,
      .id_token = s.id_token,
      .expires_at = s.expires_at,
      .org_id = s.org_id,
      .user_key = s.user_key,
      .scopes = s.scopes,
      .updated_by = s.updated_by,
  };
}

// Uses the derived key, as the guard check does; the raw field would fail for a session without a
// user key.
SessionWriteGuard guard_for(const Session& s) {
  return SessionWriteGuard{s.access_token, s.refresh_token, user_key_of(s), s.updated_at};
}

// Walks through the three read states in order: never signed in, signed in, logged out. The whole
// JSON text is compared, so key order and explicit nulls are pinned as well.
TEST_F(SessionTest, ReadStates) {
  EXPECT_EQ(read_session_credential(), std::nullopt) << "never signed in";

  Session s = sample();
  // Without a user key the view must show the one derived from the org, ":o1".
  s.user_key.reset();
  ASSERT_TRUE(store::write_unlocked(s));
  auto view = read_session_credential();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->to_json().dump(),
            R"({"loggedOut":false,"accessToken":"at-1","refreshToken":"rt-1","idToken":null,"expiresAt":)" +
                std::to_string(s.expires_at) +
                R"(,"orgId":"o1","userKey":":o1","scopes":["a","b"],"updatedBy":"test","updatedAt":1000})");

  ASSERT_TRUE(clear_session_credential());
  view = read_session_credential();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->to_json().dump(),
            R"({"loggedOut":true,"accessToken":"","refreshToken":"","idToken":null,"expiresAt":0,"orgId":null,)"
            R"("userKey":"","scopes":[],"updatedBy":"logout","updatedAt":0})");
  EXPECT_FALSE(fs::exists(session_path()));
  const auto marker = read_text(logout_marker());
  ASSERT_FALSE(marker.empty());
  // The marker holds the logout time in milliseconds, so nothing but digits may appear.
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;
}

// A logout is recorded even when there was nothing to delete, so later reads say logged out rather
// than never signed in.
TEST_F(SessionTest, LogoutWithoutSessionWritesTheMarker) {
  ASSERT_TRUE(clear_session_credential());
  EXPECT_TRUE(fs::exists(logout_marker()));
}

// Logging out first puts the marker in place, so its removal by the write can be seen.
TEST_F(SessionTest, WriteStoresAndRemovesTheMarker) {
  ASSERT_TRUE(clear_session_credential());
  // The sample carries updated_at 1000, so a stored time at or after this moment proves that the
  // write stamped its own.
  const auto before = now_ms();
  Session s = sample();
  s.user_key = "";  // an empty user key is stored as given
  ASSERT_TRUE(write_session_credential(request_for(s)));
  EXPECT_FALSE(fs::exists(logout_marker()));
  auto stored = store::read();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->user_key, "");
  EXPECT_EQ(stored->version, 1u);
  EXPECT_GE(stored->updated_at, before);
  EXPECT_FALSE(read_session_credential()->logged_out);
}

// Each row sets up the two files, sends one guarded write and states whether it may land. A
// refusal must leave both the session file and the marker as they were.
TEST_F(SessionTest, GuardedWrites) {
  const Session stored = sample("u1", now_ms() + 100'000);
  struct Case {
    const char* name;
    bool session_stored;
    bool marker;
    SessionWriteGuard guard;
    bool written;
  };
  SessionWriteGuard no_updated_at = guard_for(stored);
  // One absent field is enough to refuse, though the other three match.
  no_updated_at.updated_at.reset();
  SessionWriteGuard other_user = guard_for(stored);
  other_user.user_key = "u2";
  const Case cases[] = {
      {"empty guard, nothing stored, no marker", false, false, {}, true},
      {"empty guard after a logout", false, true, {}, false},
      {"guard naming a session that is gone", false, false, guard_for(stored), false},
      {"matching guard", true, false, guard_for(stored), true},
      {"guard without updatedAt", true, false, no_updated_at, false},
      {"guard for another user", true, false, other_user, false},
      {"empty guard while a session is stored", true, false, {}, false},
  };
  // All rows share one directory, so both files are removed first; a leftover marker would make
  // the first row's empty guard fail.
  for (const auto& c : cases) {
    (void)store::clear();
    (void)files::remove_file(logout_marker());
    if (c.session_stored) {
      ASSERT_TRUE(store::write_unlocked(stored));
    }
    // The content does not matter here, as the guard check looks only at whether the marker
    // exists.
    if (c.marker) write_text(logout_marker(), "1");
    // Without a session file this is the fixture's "<unreadable>" text, so the later comparison
    // also proves that no file was created.
    const auto before = testing::read_text(session_path());

    // A different user always passes the replacement rule, so only the guard can decide the
    // outcome.
    WriteSessionCredential req = request_for(sample("u9", now_ms() + 500'000));
    req.expected_session = c.guard;
    auto result = write_session_credential(req);
    if (c.written) {
      EXPECT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(store::read()->user_key, "u9") << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, WriteErrc::session_changed) << c.name;
      EXPECT_EQ(result.error().message, "session changed") << c.name;
      EXPECT_EQ(testing::read_text(session_path()), before) << c.name;
      EXPECT_EQ(fs::exists(logout_marker()), c.marker) << c.name;
    }
  }
}

// Having no guard differs from having an empty one: the empty guard is refused after a logout,
// while a request without a guard signs in again.
TEST_F(SessionTest, UnguardedWriteAfterLogoutSucceeds) {
  ASSERT_TRUE(clear_session_credential());
  ASSERT_TRUE(write_session_credential(request_for(sample())));
  EXPECT_FALSE(fs::exists(logout_marker()));
}

// The guard and the replacement rule are separate checks. The guard matches, but the new token
// expires 50 seconds from now against the stored 100, so the store skips it and still reports
// success. The marker goes even so, and it does not upset the guard because a session is stored.
TEST_F(SessionTest, MatchingGuardWithANewerStoredRecordKeepsTheStoredOne) {
  const Session stored = sample("u1", now_ms() + 100'000);
  ASSERT_TRUE(store::write_unlocked(stored));
  write_text(logout_marker(), "1");
  Session older = sample("u1", now_ms() + 50'000);
  older.access_token = "at-other";
  WriteSessionCredential req = request_for(older);
  req.expected_session = guard_for(stored);
  ASSERT_TRUE(write_session_credential(req));
  EXPECT_EQ(store::read()->access_token, "at-1") << "the replacement rule keeps the later credential";
  EXPECT_FALSE(fs::exists(logout_marker()));
}

// The lock is taken before anything is touched, so a busy lock must leave the session in place and
// no marker behind. The short 150 ms limit keeps the test quick.
TEST_F(SessionTest, LockHeldElsewhereMakesWriteAndLogoutBusy) {
  ASSERT_TRUE(store::write_unlocked(sample()));
  Peer peer({"hold", "60000"});
  // Waits for the other process to say it has the lock; otherwise the write could get there first.
  ASSERT_EQ(peer.line(), "held");
  auto written = write_session_credential(request_for(sample("u2")), 150);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, WriteErrc::lock_busy);
  EXPECT_EQ(written.error().message, "session lock busy");
  auto cleared = clear_session_credential(150);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind, WriteErrc::lock_busy);
  EXPECT_EQ(cleared.error().message, "session lock busy");
  EXPECT_EQ(store::read()->user_key, "u1");
  EXPECT_FALSE(fs::exists(logout_marker()));
  EXPECT_TRUE(read_session_credential().has_value()) << "reads take no lock";
}

// Pins the order inside logout: the marker is written first, so its failure leaves the user signed
// in. The message is the system's own text, without the "session io" prefix that store errors
// carry.
TEST_F(SessionTest, FailedLogoutMarkerKeepsTheSession) {
  ASSERT_TRUE(store::write_unlocked(sample()));
  fs::create_directories(logout_marker() / "blocker");  // the marker path is a directory
  auto cleared = clear_session_credential();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message, "Is a directory");
  EXPECT_TRUE(store::read().has_value());
}

// Covers the object and array forms. Missing keys, nulls and unknown keys are accepted, while a
// wrong type is an error whose exact wording is checked.
TEST(SessionWriteGuard, FromJson) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"empty object", "{}", std::nullopt},
      {"nulls are absent", R"({"accessToken":null,"updatedAt":null})", std::nullopt},
      {"unknown keys ignored", R"({"other":1,"userKey":"k"})", std::nullopt},
      {"array form", R"(["a","r","k",5])", std::nullopt},
      {"wrong type", R"({"accessToken":1})", "invalid type: integer `1`, expected a string"},
      {"fraction for updatedAt", R"({"updatedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct SessionWriteGuard"},
  };
  for (const auto& c : cases) {
    auto guard = SessionWriteGuard::from_json(json::parse(c.json).value());
    if (c.error) {
      ASSERT_FALSE(guard.has_value()) << c.name;
      EXPECT_EQ(guard.error().message, *c.error) << c.name;
    } else {
      EXPECT_TRUE(guard.has_value()) << c.name << ": " << guard.error().message;
    }
  }
  // Reads the array form again for its values, showing that position decides the field: the third
  // element is the user key and the fourth the update time.
  auto full = SessionWriteGuard::from_json(json::parse(R"(["a","r","k",5])").value());
  EXPECT_EQ(full->user_key, "k");
  EXPECT_EQ(full->updated_at, 5);
}

}  // namespace
}  // namespace vorlix::session::ipc
