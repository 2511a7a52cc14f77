/*
 * Checks how browser exits wait in a JSON file until the cloud has accepted them. A record pairs
 * an owner key such as "u1:o1" with a session id; a flush posts the records of one owner to their
 * end addresses with that owner's token and removes those that were accepted. A refusal, a lost
 * connection or a token of somebody else leaves the records in place for a later flush, and an
 * invalid file stops any change. The fixture gives each test its own home directory, fake cloud
 * and queue, and a derived one adds a stored session from which the flush takes its token.
 */
#include "browser_exit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop::browser_exit {
namespace {

using testsupport::FakeCloud;
using testsupport::Reply;

// An unsigned token whose payload is `payload`.
std::string token_with(const json::Json& payload) {
  return testsupport::unsigned_jwt(payload);
}

const std::string kOwner = "u1:o1";
// The flush compares the key made from this token's sub and organization_id with the owner it is
// given, so this value and kOwner have to change together.
const std::string kToken = token_with({{"sub", "u1"}, {"organization_id", "o1"}});
// Same organization, other user: the user part alone must be enough to keep records apart.
const std::string kOtherOwner = "u2:o1";

// The mask drops the file type and keeps the permission bits. A failed stat gives 0, which cannot
// pass for 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A save puts a new file in place of the old one, so an unchanged inode number shows that no save
// took place in between.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The marker is not JSON, so an unreadable file cannot match an expected text and shows up plainly
// in the failure output.
std::string read_text(const fs::path& p) {
  auto text = files::read_all(p);
  return text ? *text : std::string("<unreadable>");
}

// Turns success into "ok", so that one comparison covers both outcomes and prints the actual
// message when it fails.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().message; }

// Names beside `file` that are temporary files of a save.
std::vector<std::string> temporaries(const fs::path& file) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a directory that cannot be opened gives an empty list instead
  // of an exception.
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

class ExitRecords : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so home_ is already in force when the path is worked
  // out.
  void SetUp() override {
    auto path = pending_file();
    ASSERT_TRUE(path.has_value());
    file_ = *path;
  }
  // Goes around save so that invalid text can be put in place. The parent directory is made first,
  // as save is not there to do it.
  void write_file(const std::string& text) {
    ASSERT_TRUE(files::create_dirs(file_.parent_path()));
    ASSERT_TRUE(files::write_in_place(file_, text));
  }
  // Adds the prefix with which the scripted routes begin; a route without it would not match a
  // report.
  cloud_client::Endpoint base() const { return cloud_client::Endpoint(cloud_.base() + "/api/v1"); }

  testsupport::TempHome home_;
  FakeCloud cloud_;
  fs::path file_;
  PendingExits pending_;
};

TEST_F(ExitRecords, PendingFileLiesInTheAppDataDirectory) {
  EXPECT_EQ(file_, home_.path() / ".local" / "share" / "com.vorlix.seller" / "pending-browser-exits.json");
}

TEST_F(ExitRecords, ReadAcceptsOnlyAnArrayOfRecords) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::vector<Exit>> exits;  // nothing: invalid
  };
  // Order is kept, unknown keys are skipped and the keys may come in either order, but a repeated
  // key is refused rather than settled by the first or last value. An empty file is invalid,
  // whereas a missing one counts as no records.
  const Case cases[] = {
      {"empty array", "[]", std::vector<Exit>{}},
      {"two records in order", R"([{"owner":"a:b","session_id":"s1"},{"owner":"c:","session_id":"s2"}])",
       std::vector<Exit>{{"a:b", "s1"}, {"c:", "s2"}}},
      {"white space around", " \n[{\"owner\":\"a:b\",\"session_id\":\"s1\"}]\n ", std::vector<Exit>{{"a:b", "s1"}}},
      {"other keys ignored", R"([{"session_id":"s1","x":1,"owner":"a:b"}])", std::vector<Exit>{{"a:b", "s1"}}},
      {"an object", R"({"owner":"a:b","session_id":"s1"})", std::nullopt},
      {"key given twice", R"([{"owner":"a:b","owner":"c:d","session_id":"s1"}])", std::nullopt},
      {"session_id missing", R"([{"owner":"a:b"}])", std::nullopt},
      {"owner not a string", R"([{"owner":1,"session_id":"s1"}])", std::nullopt},
      {"owner null", R"([{"owner":null,"session_id":"s1"}])", std::nullopt},
      {"element not an object", R"(["a:b"])", std::nullopt},
      {"trailing text", "[] x", std::nullopt},
      {"truncated", R"([{"owner":"a:b")", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto exits = read(file_);
    if (c.exits) {
      ASSERT_TRUE(exits.has_value()) << c.name << ": " << exits.error().message;
      EXPECT_EQ(*exits, *c.exits) << c.name;
    } else {
      ASSERT_FALSE(exits.has_value()) << c.name;
      EXPECT_EQ(exits.error().message, kInvalidRecords) << c.name;
    }
  }
}

TEST_F(ExitRecords, ReadOfAMissingFileIsEmptyAndOfAnUnreadableOneFails) {
  auto none = read(file_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Reading a directory fails whichever user runs the test, which taking away permissions would
  // not ensure for root.
  ASSERT_TRUE(files::create_dirs(file_));  // a directory where the file belongs
  auto unreadable = read(file_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, kReadFailed);
}

TEST_F(ExitRecords, SaveWritesCompactJson0600AndLeavesNoTemporary) {
  // The second owner has an empty organization part, and the quote in its session id must come out
  // escaped.
  ASSERT_TRUE(save(file_, {{"u1:o1", "s1"}, {"u2:", "s\"2"}}));
  EXPECT_EQ(read_text(file_), R"([{"owner":"u1:o1","session_id":"s1"},{"owner":"u2:","session_id":"s\"2"}])");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_TRUE(temporaries(file_).empty());
}

TEST_F(ExitRecords, SaveFailuresAreNamedAndLeaveTheFileAsItWas) {
  // A bare file name has no parent path, so there is no directory to create or to write beside.
  EXPECT_EQ(error_of(save("pending-browser-exits.json", {})), kPathInvalid);

  // A regular file in the middle of the path makes creating the directory below it fail.
  const fs::path blocked = home_.path() / "blocked";
  ASSERT_TRUE(files::write_in_place(blocked, "a file where a directory belongs"));
  EXPECT_EQ(error_of(save(blocked / "sub" / "pending-browser-exits.json", {})), kDirFailed);

  // A directory cannot be replaced by a file.
  const fs::path occupied = home_.path() / "occupied" / "pending-browser-exits.json";
  // The subdirectory makes the target a directory that is not empty. The save gets as far as its
  // last step, so the temporary file already exists and has to be cleaned up.
  ASSERT_TRUE(files::create_dirs(occupied / "inside"));
  EXPECT_EQ(error_of(save(occupied, {{"u1:o1", "s1"}})), kCommitFailed);
  EXPECT_TRUE(fs::is_directory(occupied));
  EXPECT_TRUE(temporaries(occupied).empty());
}

// A disk that fills up mid-write: the old records stay and no temporary is left.
TEST_F(ExitRecords, FailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(save(file_, {{"u1:o1", "s1"}}));
  const std::string before = read_text(file_);
  // The size limit is set in a child process, because a lowered hard limit could not be raised
  // again without privileges and would hit the tests that follow. The child leaves through _exit,
  // so it runs neither the fixture's destructors nor the rest of the suite.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Writes beyond 1024 bytes now fail. With SIGXFSZ ignored they return an error; by default the
    // signal would end the child before save could report anything.
    rlimit rl{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // Each record takes 45 bytes, so 200 of them with commas and brackets come to 9201, far past
    // the limit.
    const auto result = save(file_, std::vector<Exit>(200, Exit{"u1:o1", "a-session-id"}));
    ::_exit(!result && result.error().message == kSaveFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child that ended normally from one killed by a signal, for which the exit code would
  // mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should fail with " << kSaveFailed;
  EXPECT_EQ(read_text(file_), before);
  EXPECT_TRUE(temporaries(file_).empty());
}

TEST_F(ExitRecords, RecordingTheSameExitTwiceKeepsOneAndWritesOnce) {
  ASSERT_TRUE(pending_.record_at(file_, kOwner, "s1"));
  const auto first = inode_of(file_);
  ASSERT_TRUE(pending_.record_at(file_, kOwner, "s1"));
  EXPECT_EQ(inode_of(file_), first) << "the second call must not rewrite the file";
  // Another session of the same owner is a new record, appended after the first.
  ASSERT_TRUE(pending_.record_at(file_, kOwner, "s2"));
  EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOwner, "s1"}, {kOwner, "s2"}}));
}

TEST_F(ExitRecords, CompletingRemovesEveryEqualRecordAndCreatesAMissingFile) {
  // There is nothing to remove, yet the file is written as an empty array.
  ASSERT_TRUE(pending_.complete_at(file_, {kOwner, "s1"}));
  EXPECT_EQ(read_text(file_), "[]");
  // The same record stands on both sides of one with an equal session id but another owner. Both
  // copies must go and the middle one stay, so owner and session id both count in the match.
  write_file(R"([{"owner":"u1:o1","session_id":"s1"},{"owner":"u2:o1","session_id":"s1"},)"
             R"({"owner":"u1:o1","session_id":"s1"}])");
  ASSERT_TRUE(pending_.complete_at(file_, {kOwner, "s1"}));
  EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOtherOwner, "s1"}}));
}

TEST_F(ExitRecords, InvalidFileStopsEveryChangeAndStaysUnchanged) {
  // An object where an array belongs, though its content looks like a record. Changes read the
  // file first and must stop there, since saving a fresh list would wipe out whatever the file
  // held.
  const std::string text = R"({"owner":"u1:o1","session_id":"s1"})";
  write_file(text);
  EXPECT_EQ(error_of(pending_.record_at(file_, kOwner, "s2")), kInvalidRecords);
  EXPECT_EQ(error_of(pending_.complete_at(file_, {kOwner, "s1"})), kInvalidRecords);
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), kInvalidRecords);
  EXPECT_EQ(read_text(file_), text);
  EXPECT_TRUE(cloud_.requests().empty());
}

// Each call reads the list, appends and saves it whole. Unless the shared PendingExits lets one
// call finish before the next begins, a thread would save over another's record. All 48 ids, six
// threads times eight, must be found.
TEST_F(ExitRecords, ThreadsRecordingAtOnceLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < 8; ++k) EXPECT_TRUE(pending_.record_at(file_, kOwner, std::to_string(t) + "-" + std::to_string(k)));
    });
  }
  for (auto& t : threads) t.join();
  auto exits = read(file_);
  ASSERT_TRUE(exits.has_value());
  for (int t = 0; t < 6; ++t) {
    for (int k = 0; k < 8; ++k) {
      const Exit expected{kOwner, std::to_string(t) + "-" + std::to_string(k)};
      EXPECT_NE(std::find(exits->begin(), exits->end(), expected), exits->end()) << expected.session_id;
    }
  }
}

TEST(EndUrl, TrailingSlashesGoAndTheSessionIdIsOneSegment) {
  struct Case {
    const char* name;
    const char* base;
    const char* session_id;
    const char* url;
  };
  // Only unreserved characters stay as they are. A slash becomes %2F, so ".." inside an id cannot
  // climb the path; a percent sign becomes %25, so an id is not taken as already encoded; é is two
  // bytes in UTF-8 and gives %C3%A9.
  const Case cases[] = {
      {"plain", "https://api.x/api/v1", "s1", "https://api.x/api/v1/browser-sessions/s1/end"},
      {"one slash", "https://api.x/api/v1/", "s1", "https://api.x/api/v1/browser-sessions/s1/end"},
      {"two slashes", "https://api.x/api/v1//", "s1", "https://api.x/api/v1/browser-sessions/s1/end"},
      {"unreserved kept", "https://api.x", "A-z_0.9~", "https://api.x/browser-sessions/A-z_0.9~/end"},
      {"slash, query and fragment", "https://api.x", "a/../b?c#d",
       "https://api.x/browser-sessions/a%2F..%2Fb%3Fc%23d/end"},
      {"percent, blank and non-ASCII", "https://api.x", "50% é", "https://api.x/browser-sessions/50%25%20%C3%A9/end"},
  };
  for (const auto& c : cases) EXPECT_EQ(end_url(cloud_client::Endpoint(c.base), c.session_id), c.url) << c.name;
}

TEST_F(ExitRecords, AcceptedReportsRemoveTheirRecords) {
  cloud_.on("POST", "/api/v1/browser-sessions/s1/end", Reply::json(200, "{}"));
  // A 204 with no body counts as accepted just like a 200.
  cloud_.on("POST", "/api/v1/browser-sessions/s2/end", Reply::json(204, ""));
  ASSERT_TRUE(save(file_, {{kOwner, "s1"}, {kOwner, "s2"}}));
  ASSERT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), "ok");
  EXPECT_EQ(read_text(file_), "[]");

  const auto sent = cloud_.requests();
  // One request per record, in the order of the file.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v1/browser-sessions/s1/end");
  EXPECT_EQ(sent[1].path, "/api/v1/browser-sessions/s2/end");
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + kToken);
  // Compared as parsed values, so spacing in the body does not matter.
  EXPECT_EQ(json::parse(sent[0].body).value(), json::parse(R"({"triggerFinalSync":true})").value());
}

TEST_F(ExitRecords, RefusedReportKeepsEveryRecordAndSendsNoMore) {
  // A server error gives the same message as a refused sign-in.
  for (int status : {401, 403, 404, 500}) {
    cloud_.clear_requests();
    cloud_.on("POST", "/api/v1/browser-sessions/s1/end", Reply::json(status, "{}"));
    // The second report would be accepted, so its absence from the requests shows that the flush
    // stops at the first refusal.
    cloud_.on("POST", "/api/v1/browser-sessions/s2/end", Reply::json(200, "{}"));
    ASSERT_TRUE(save(file_, {{kOwner, "s1"}, {kOwner, "s2"}}));
    EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), kRetryAfterSignIn) << status;
    EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOwner, "s1"}, {kOwner, "s2"}})) << status;
    EXPECT_TRUE(cloud_.requests_to("/api/v1/browser-sessions/s2/end").empty()) << status;
  }
}

TEST_F(ExitRecords, RefusedReportIsRetriedAtTheNextFlush) {
  // The same token is refused once and then accepted, so the second flush succeeds only because
  // the first left the record in the file.
  cloud_.on_sequence("POST", "/api/v1/browser-sessions/s1/end", {Reply::json(401, "{}"), Reply::json(200, "{}")});
  ASSERT_TRUE(pending_.record_at(file_, kOwner, "s1"));
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), kRetryAfterSignIn);
  EXPECT_EQ(read(file_).value().size(), 1u);
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), "ok");
  EXPECT_EQ(read_text(file_), "[]");
}

TEST_F(ExitRecords, NetworkFailureKeepsTheRecordsForLater) {
  Reply dropped;
  dropped.drop = true;
  cloud_.on("POST", "/api/v1/browser-sessions/s1/end", dropped);
  ASSERT_TRUE(save(file_, {{kOwner, "s1"}, {kOwner, "s2"}}));
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), kRetryWhenOnline);
  // Here the request fails without reaching the fake cloud, while above the connection was dropped
  // by it. Both give the same message.
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, cloud_client::Endpoint("http://127.0.0.1:1/api/v1"), kToken)),
            kRetryWhenOnline);
  EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOwner, "s1"}, {kOwner, "s2"}}));
  // A network failure ends the flush at the first record too, so s2 is not tried.
  EXPECT_TRUE(cloud_.requests_to("/api/v1/browser-sessions/s2/end").empty());

  cloud_.on("POST", "/api/v1/browser-sessions/s1/end", Reply::json(200, "{}"));
  cloud_.on("POST", "/api/v1/browser-sessions/s2/end", Reply::json(200, "{}"));
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), "ok");
  EXPECT_EQ(read_text(file_), "[]");
}

TEST_F(ExitRecords, RecordsOfAnotherOwnerStayUnsent) {
  cloud_.on("POST", "/api/v1/browser-sessions/mine/end", Reply::json(200, "{}"));
  // The foreign record comes first, so the flush has to step over it rather than stop there.
  ASSERT_TRUE(save(file_, {{kOtherOwner, "theirs"}, {kOwner, "mine"}}));
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), kToken)), "ok");
  EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOtherOwner, "theirs"}}));
  EXPECT_TRUE(cloud_.requests_to("/api/v1/browser-sessions/theirs/end").empty());
}

TEST_F(ExitRecords, SessionIdIsPercentEncodedInThePath) {
  // The route is given in encoded form, so it matches only if slash, blank and question mark
  // arrive escaped.
  cloud_.on("POST", "/api/v1/browser-sessions/a%2Fb%20c%3F/end", Reply::json(200, "{}"));
  ASSERT_TRUE(pending_.record_at(file_, kOwner, "a/b c?"));
  // The two extra slashes at the end of the base must be dropped, or the path would differ from
  // the scripted route.
  EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, cloud_client::Endpoint(base().base() + "//"), kToken)), "ok");
  EXPECT_EQ(read_text(file_), "[]");
}

TEST_F(ExitRecords, TokenThatIsNotTheOwnersSendsNothing) {
  struct Case {
    const char* name;
    std::string token;
  };
  // The whole key has to match: a token for u1 without an organization, or with o2, does not fit
  // "u1:o1". Text that is no token at all is answered the same way.
  const Case cases[] = {
      {"no sub", token_with({{"organization_id", "o1"}})},
      {"empty sub", token_with({{"sub", ""}, {"organization_id", "o1"}})},
      {"another user", token_with({{"sub", "u2"}, {"organization_id", "o1"}})},
      {"another organisation", token_with({{"sub", "u1"}, {"organization_id", "o2"}})},
      {"no organisation", token_with({{"sub", "u1"}})},
      {"not a token", "opaque"},
  };
  ASSERT_TRUE(pending_.record_at(file_, kOwner, "s1"));
  const std::string before = read_text(file_);
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(pending_.flush_at(file_, kOwner, base(), c.token)), kIdentityMismatch) << c.name;
  }
  EXPECT_EQ(read_text(file_), before);
  // The comparison is made locally, before anything is sent, so the token does not reach the
  // cloud.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(ExitRecords, ConfirmedRecordsAndReports) {
  // An empty owner or session id is refused before anything is written, which is why no file
  // exists afterwards.
  EXPECT_EQ(error_of(pending_.confirmed("", "s1", base(), kToken)), kIdentityIncomplete);
  EXPECT_EQ(error_of(pending_.confirmed(kOwner, "", base(), kToken)), kIdentityIncomplete);
  EXPECT_FALSE(fs::exists(file_));

  // Without a token the record only waits.
  ASSERT_EQ(error_of(pending_.confirmed(kOwner, "s1", base(), std::nullopt)), "ok");
  EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOwner, "s1"}}));
  EXPECT_TRUE(cloud_.requests().empty());

  // With one, this exit and the one waiting are both reported.
  cloud_.on("POST", "/api/v1/browser-sessions/s1/end", Reply::json(200, "{}"));
  cloud_.on("POST", "/api/v1/browser-sessions/s2/end", Reply::json(200, "{}"));
  // s1 is still waiting from the call without a token. This call adds s2 and then sends both.
  ASSERT_EQ(error_of(pending_.confirmed(kOwner, "s2", base(), kToken)), "ok");
  EXPECT_EQ(read_text(file_), "[]");

  cloud_.on("POST", "/api/v1/browser-sessions/s3/end", Reply::json(403, "{}"));
  EXPECT_EQ(error_of(pending_.confirmed(kOwner, "s3", base(), kToken)), kRetryAfterSignIn);
  // The exit is saved before it is reported, so the call fails but its record stays for a later
  // flush.
  EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOwner, "s3"}}));
}

class FlushCurrent : public ExitRecords {
 protected:
  // The expiry is in milliseconds, on the same scale as session::now_ms(). The access token
  // belongs to kOwner whatever user key is passed.
  void store_session(std::int64_t expires_at, std::optional<std::string> user_key) {
    session::Session s;
    s.access_token = kToken;
    s.refresh_token = "rt";
    s.expires_at = expires_at;
    s.org_id = "o1";
    s.user_key = std::move(user_key);
    s.updated_by = "test";
    ASSERT_TRUE(session::store::write_to(session::store::session_file(), s).has_value());
  }
  // Scripts acceptance for all three ids, so that a record left in the file means it was not sent
  // rather than refused.
  void script_all() {
    for (const char* id : {"s1", "s2", "theirs"}) {
      cloud_.on("POST", std::string("/api/v1/browser-sessions/") + id + "/end", Reply::json(200, "{}"));
    }
  }
};

TEST_F(FlushCurrent, NoSessionSendsNothing) {
  script_all();
  ASSERT_TRUE(save(file_, {{kOwner, "s1"}}));
  // The tests take no result from this call and judge it by the requests sent and the records
  // left.
  pending_.flush_current(base());
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(read(file_).value().size(), 1u);
}

TEST_F(FlushCurrent, SessionWithoutThirtySecondsLeftSendsNothing) {
  script_all();
  ASSERT_TRUE(save(file_, {{kOwner, "s1"}}));
  // Covers expired, expiring now and the exact limit. The clock is read again inside the flush, so
  // at most 30,000 ms remain then, and that must still count as too little.
  for (std::int64_t left : {-1000, 0, 30'000}) {
    store_session(session::now_ms() + left, "u1:o1");
    pending_.flush_current(base());
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(read(file_).value().size(), 1u);
}

TEST_F(FlushCurrent, NoPendingFileSendsNothingAndCreatesNone) {
  script_all();
  store_session(session::now_ms() + 3'600'000, "u1:o1");
  pending_.flush_current(base());
  EXPECT_TRUE(cloud_.requests().empty());
  // Unlike completing a record, a flush with nothing pending does not write an empty array.
  EXPECT_FALSE(fs::exists(file_));
}

// The records name the token's owner key; the session's user key is another text
// ("u1:o1" only when the front end happened to store it so, ":o1" without it).
TEST_F(FlushCurrent, FreshSessionReportsTheRecordsOfItsTokensOwner) {
  // The three user keys must give the same result, which shows that the owner is taken from the
  // token alone.
  for (std::optional<std::string> user_key : {std::optional<std::string>("u1:o1"), std::optional<std::string>(),
                                              std::optional<std::string>("someone-else")}) {
    // The requests are cleared for each round, so the count of one for s1 below refers to this
    // round only.
    cloud_.clear_requests();
    script_all();
    // The other owner's record stands between the two that are due, so the flush must carry on
    // past it to reach s2.
    ASSERT_TRUE(save(file_, {{kOwner, "s1"}, {kOtherOwner, "theirs"}, {kOwner, "s2"}}));
    store_session(session::now_ms() + 3'600'000, user_key);
    pending_.flush_current(base());
    EXPECT_EQ(read(file_).value(), (std::vector<Exit>{{kOtherOwner, "theirs"}})) << user_key.value_or("(none)");
    EXPECT_EQ(cloud_.requests_to("/api/v1/browser-sessions/s1/end").size(), 1u);
    EXPECT_TRUE(cloud_.requests_to("/api/v1/browser-sessions/theirs/end").empty());
    // Removes the stored session, so that the next round starts without one.
    ASSERT_TRUE(session::store::clear());
  }
}

}  // namespace
}  // namespace vorlix::desktop::browser_exit
