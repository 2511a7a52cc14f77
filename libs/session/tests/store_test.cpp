/*
 * Checks how a session is written to disk, read back and replaced, along with the rules for the
 * runtime directory, the user key and freshness. write_unlocked creates the directory if needed
 * and leaves the file alone when the replacement rule favours the stored session. Reading comes in
 * two forms: read gives nothing for a missing or malformed file, while read_from gives the error.
 * Several tests write raw text to the session path first, to see how later reads and writes treat
 * it.
 */
#include "vorlix/session/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace vorlix::session {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::sample;
using testing::SessionTest;
using testing::write_text;

TEST_F(SessionTest, FileFormIsPrettyInFieldOrder) {
  Session s = sample();
  s.id_token = "id-1";
  ASSERT_TRUE(store::write_unlocked(s));
  // The text is compared whole, so key order, the two-space indent and the absence of a final
  // newline all count as part of the format.
  EXPECT_EQ(read_text(session_path()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"accessToken\": \"at-1\",\n"
            "  \"refreshToken\": \"rt-1\",\n"
            "  \"idToken\": \"id-1\",\n"
            "  \"expiresAt\": " + std::to_string(s.expires_at) + ",\n"
            "  \"orgId\": \"o1\",\n"
            "  \"userKey\": \"u1\",\n"
            "  \"scopes\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"updatedAt\": 1000,\n"
            "  \"updatedBy\": \"test\"\n"
            "}");
  EXPECT_EQ(store::read(), s);
}

TEST_F(SessionTest, AbsentOptionalsAndEmptyScopesInFileForm) {
  Session s = sample();
  s.org_id.reset();
  s.user_key.reset();
  s.scopes.clear();
  const auto text = to_file_text(s);
  EXPECT_EQ(text.find("idToken"), std::string::npos);
  EXPECT_EQ(text.find("orgId"), std::string::npos);
  EXPECT_EQ(text.find("userKey"), std::string::npos);
  // Unlike the absent optionals, empty scopes are still written, as an empty list.
  EXPECT_NE(text.find("\"scopes\": [],"), std::string::npos) << text;
}

TEST_F(SessionTest, NoFile) {
  EXPECT_EQ(store::read(), std::nullopt);
  // Clearing when there is no file is a success, so a logout can be repeated.
  EXPECT_TRUE(store::clear());
  ASSERT_TRUE(store::write_unlocked(sample()));
  // The file holds tokens, so both the directory and the file must be open to their owner alone.
  EXPECT_EQ(mode_of(runtime_), 0700u);
  EXPECT_EQ(mode_of(session_path()), 0600u);
  EXPECT_TRUE(store::read().has_value());
  EXPECT_TRUE(store::clear());
  EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(SessionTest, WriteSetsDirectoryModeOnExistingDirectory) {
  fs::create_directories(runtime_);
  // The directory starts out open to everyone, so 0700 can come only from the write tightening it,
  // not from its creation.
  fs::permissions(runtime_, fs::perms::all);
  ASSERT_TRUE(store::write_unlocked(sample()));
  EXPECT_EQ(mode_of(runtime_), 0700u);
}

TEST_F(SessionTest, LenientReadsAndWhatTheNextWriteKeeps) {
  // The fragment has no braces, so a case can add keys before closing the object. Version 7 also
  // shows that a read accepts a version other than the 1 that sample sessions carry.
  const std::string base =
      R"("version":7,"accessToken":"a","refreshToken":"r","expiresAt":5,"updatedAt":1,"updatedBy":"x")";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> scopes;
    std::optional<std::string> id_token;
  };
  const Case cases[] = {
      {"extra keys are ignored", "{" + base + R"(,"extra":{"deep":[1,2]},"scopes":["s"]})", {"s"}, std::nullopt},
      {"missing scopes reads as empty", "{" + base + "}", {}, std::nullopt},
      {"null idToken reads as absent", "{" + base + R"(,"idToken":null,"orgId":null,"userKey":null})", {}, std::nullopt},
      {"whitespace after the object", "{" + base + R"(,"idToken":"i"})" + " \n\t\r\n", {}, "i"},
  };
  for (const auto& c : cases) {
    write_text(session_path(), c.text);
    auto read = store::read();
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->version, 7u) << c.name;
    EXPECT_EQ(read->scopes, c.scopes) << c.name;
    EXPECT_EQ(read->id_token, c.id_token) << c.name;
  }
  // The next write drops unknown keys and always writes scopes.
  write_text(session_path(), "{" + base + R"(,"extra":1,"idToken":null})");
  Session next = *store::read();
  // An expiry of 6 against the stored 5 passes the replacement rule, so the file really is
  // rewritten and the checks below see new text.
  next.expires_at = 6;
  ASSERT_TRUE(store::write_unlocked(next));
  const auto text = read_text(session_path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("idToken"), std::string::npos);
  EXPECT_NE(text.find("\"scopes\": []"), std::string::npos);
}

TEST_F(SessionTest, UnreadableFilesReadAsNoSessionAndAreLeftAlone) {
  // The version is left out here so that each case can supply it as missing, doubled, null or of
  // the wrong type.
  const std::string base = R"("accessToken":"a","refreshToken":"r","expiresAt":5,"updatedAt":1,"updatedBy":"x")";
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  // 4294967296 is 2^32, one more than a u32 can hold. An expiry of 5.0 is refused although its
  // value is whole, because the field takes integers only. The last case is not a raw string, so
  // its escapes become real bytes that are invalid in UTF-8.
  const Case cases[] = {
      {"missing version", "{" + base + "}", "missing field `version`"},
      {"key given twice", R"({"version":1,"version":1,)" + base + "}", "duplicate field `version`"},
      {"null for a required field", R"({"version":null,)" + base + "}", "invalid type: null, expected u32"},
      {"null scopes", R"({"version":1,"scopes":null,)" + base + "}", "expected a sequence"},
      {"wrong type", R"({"version":"1",)" + base + "}", "invalid type: string \"1\", expected u32"},
      {"negative version", R"({"version":-1,)" + base + "}", "invalid value: integer `-1`, expected u32"},
      {"version above u32", R"({"version":4294967296,)" + base + "}", "expected u32"},
      {"fractional expiry", R"({"version":1,"accessToken":"a","refreshToken":"r","expiresAt":5.0,"updatedAt":1,"updatedBy":"x"})",
       "expected i64"},
      {"scope not a string", R"({"version":1,"scopes":[1],)" + base + "}", "expected a string"},
      {"array instead of object", "[1,2]", "expected struct Session"},
      {"not JSON", "hello", "expected"},
      {"garbage after the object", R"({"version":1,)" + base + "} x", "trailing characters"},
      {"empty file", "", "EOF while parsing"},
      {"not UTF-8", "{\"version\":1,\"accessToken\":\"\xff\xfe\",\"refreshToken\":\"r\",\"expiresAt\":5,\"updatedAt\":1,\"updatedBy\":\"x\"}",
       "valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_text(session_path(), c.text);
    // The same file goes through both readers: read hides the failure as "no session", and
    // read_from shows its cause.
    EXPECT_EQ(store::read(), std::nullopt) << c.name;
    auto failed = store::read_from(session_path());
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error().kind(), SessionError::Kind::io) << c.name;
    EXPECT_NE(failed.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << failed.error().message();
    EXPECT_EQ(failed.error().message().rfind("session io: ", 0), 0u) << c.name;
    EXPECT_EQ(read_text(session_path()), c.text) << c.name << ": a read must never rewrite the file";
  }
}

TEST_F(SessionTest, UnreadableStoredFileIsReplacedWithoutTheRule) {
  // Without a version the file does not parse, so there is no stored session to compare with. The
  // new one is written although its expiry of 10 is far below the number in the file.
  write_text(session_path(), R"({"accessToken":"a","refreshToken":"r","expiresAt":99999999999999,"updatedAt":1,"updatedBy":"x"})");
  Session s = sample("u1", 10);
  ASSERT_TRUE(store::write_unlocked(s));
  EXPECT_EQ(store::read(), s);
}

TEST(ReplacementRule, Table) {
  const Session stored = sample("u1", 5000);
  struct Case {
    const char* name;
    std::string user_key, access, refresh;
    std::int64_t expires_at;
    bool written;
  };
  // For the same user a later expiry wins, and an equal one is accepted only if both tokens are
  // unchanged: at-2 at 5000 is declined, rt-2 at 5001 is written. Another user's session replaces
  // the stored one even with an expiry of 1.
  const Case cases[] = {
      {"same user, same tokens, same expiry", "u1", "at-1", "rt-1", 5000, true},
      {"same user, same tokens, earlier expiry", "u1", "at-1", "rt-1", 4999, false},
      {"same user, same tokens, later expiry", "u1", "at-1", "rt-1", 5001, true},
      {"same user, new access token, same expiry", "u1", "at-2", "rt-1", 5000, false},
      {"same user, new refresh token, 1 ms later", "u1", "at-1", "rt-2", 5001, true},
      {"other user, earlier expiry", "u2", "at-1", "rt-1", 1, true},
  };
  for (const auto& c : cases) {
    Session incoming = stored;
    incoming.user_key = c.user_key;
    incoming.access_token = c.access;
    incoming.refresh_token = c.refresh;
    incoming.expires_at = c.expires_at;
    EXPECT_EQ(store::replaces(stored, incoming), c.written) << c.name;
  }
}

TEST_F(SessionTest, SkippedWriteSucceedsAndLeavesTheFile) {
  ASSERT_TRUE(store::write_unlocked(sample("u1", 5000)));
  const auto before = read_text(session_path());
  Session older = sample("u1", 4000);
  // The changed name makes the text differ, so a write that should have been skipped would show up
  // in the comparison.
  older.updated_by = "other";
  // A declined write still reports success, so a caller that must know what is stored has to read
  // it back.
  EXPECT_TRUE(store::write_unlocked(older));
  EXPECT_EQ(read_text(session_path()), before);

  Session same = sample("u1", 5000);
  same.updated_at = 2000;
  same.updated_by = "again";
  ASSERT_TRUE(store::write_unlocked(same));
  EXPECT_EQ(store::read()->updated_by, "again") << "equal expiry with equal tokens is written";
}

TEST_F(SessionTest, FailedWriteKeepsTheStoredFile) {
  ASSERT_TRUE(store::write_unlocked(sample("u1", 5000)));
  const auto before = read_text(session_path());
  // A file-size limit below the session's text makes the write fail part-way, as a
  // full disk would.
  auto failed = [] {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error instead, so this must come before the limit is lowered.
    auto* const old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit goes down. A process may raise it again up to the hard limit without
    // privileges, which is what lets the old value be restored.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Another user's session passes the replacement rule, so the limit is the one thing that can
    // stop this write.
    auto result = store::write_unlocked(sample("u2", 9000));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // Limit and signal handling belong to the whole process, so both are back in place before an
    // assertion can leave the test or print to a file.
    return result;
  }();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("session io: ", 0), 0u) << failed.error().message();
  // The stored text must survive a write that broke off after some bytes, so new text may not go
  // straight into the session file.
  EXPECT_EQ(read_text(session_path()), before);
}

TEST_F(SessionTest, DirectoryThatCannotBeCreatedFailsTheWrite) {
  write_text(home_.path() / "plain-file", "x");
  setenv(kRuntimeDirEnv, (home_.path() / "plain-file" / "runtime").c_str(), 1);
  auto failed = store::write_unlocked(sample());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "session io: Not a directory");
}

TEST_F(SessionTest, RuntimeDirectoryChoice) {
  setenv(kRuntimeDirEnv, "rel/dir", 1);
  // A relative value is returned as given, not made absolute; it is resolved only when the file is
  // used.
  EXPECT_EQ(runtime_dir(), fs::path("rel/dir"));
  // An empty value would mean "whatever the current directory is"; it counts as unset.
  setenv(kRuntimeDirEnv, "", 1);
  EXPECT_EQ(runtime_dir(), home_.path() / ".vorlix" / "runtime");
  unsetenv(kRuntimeDirEnv);
  EXPECT_EQ(runtime_dir(), home_.path() / ".vorlix" / "runtime");
}

TEST_F(SessionTest, RelativeRuntimeDirectoryIsUnderTheCurrentDirectory) {
  // The current directory is shared by the whole process. It is put back before the assertions,
  // since an early return from ASSERT_TRUE would leave later tests in the wrong place.
  const auto old_cwd = fs::current_path();
  fs::current_path(home_.path());
  setenv(kRuntimeDirEnv, "rel/dir", 1);
  const bool written = store::write_unlocked(sample()).has_value();
  fs::current_path(old_cwd);
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::exists(home_.path() / "rel/dir/vorlix-session.json"));
}

TEST(UserKeyOf, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> user_key, org_id;
    const char* expected;
  };
  // The colon keeps the fallback apart from a plain user key: organisation o1 gives ":o1", which
  // differs from a user whose key is "o1". Empty strings count as absent at both steps.
  const Case cases[] = {
      {"user key wins", "k", "o1", "k"},
      {"empty user key falls back to org", "", "o1", ":o1"},
      {"no user key, org o1", std::nullopt, "o1", ":o1"},
      {"both empty", "", "", "__legacy__"},
      {"both absent", std::nullopt, std::nullopt, "__legacy__"},
  };
  for (const auto& c : cases) {
    Session s = sample();
    s.user_key = c.user_key;
    s.org_id = c.org_id;
    EXPECT_EQ(user_key_of(s), c.expected) << c.name;
  }
}

TEST(IsFresh, Table) {
  // A fixed moment is passed in, so the results at the edge do not depend on the real clock.
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::int64_t expires_at;
    bool fresh;
  };
  // Fresh means strictly more than 30'000 ms left. In the int64 minimum case, plain subtraction of
  // now from the expiry would overflow, so the comparison has to cope with that and still say "not
  // fresh".
  const Case cases[] = {
      {"exactly 30 s left", now + 30000, false},
      {"30 s and 1 ms left", now + 30001, true},
      {"in the past", now - 1, false},
      {"zero", 0, false},
      {"far past does not wrap", std::numeric_limits<std::int64_t>::min(), false},
      {"far future", std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const auto& c : cases) {
    Session s = sample();
    s.expires_at = c.expires_at;
    EXPECT_EQ(is_fresh_at(s, now), c.fresh) << c.name;
  }
  // This guards the unit: a clock in seconds would give a number about a thousand times smaller.
  EXPECT_GT(now_ms(), now);
}

}  // namespace
}  // namespace vorlix::session
