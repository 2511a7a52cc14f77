/*
 * Checks how a failed browser launch is turned into the failure code and sentence the page
 * receives. The tests build LaunchError values by hand, pass them through launch_failure_code or
 * launch_rejection, and compare the result with literal code names or with the JSON table at
 * VORLIX_FAILURE_CODES. That table is the common reference: one test sweeps the mapping against
 * it, and the last one holds the generated code list to it row by row. Nothing is shared between
 * tests, since each one that needs the table reads it afresh.
 */
#include "launch_failure.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "vorlix/json/json.h"
#include "test_paths.h"
#include "vorlix/launch/preflight_failure.h"

namespace vorlix::desktop {
namespace {

using launch::LaunchError;
using Step = LaunchError::Step;
using Kind = LaunchError::Kind;
using cloud_client::CloudErrc;
using account_claim::SyncErrc;
using PolicyKind = access_policy::StatePolicyError::Kind;

// The page's table of failure codes, as the page itself reads it.
std::set<std::string> page_codes() {
  // A file that cannot be opened throws nothing here. The text just stays empty, and the failure
  // shows at the check of the parsed table, which prints the path.
  std::ifstream in(VORLIX_FAILURE_CODES);
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::parse(text.str());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a set. Execution goes on after a failure, so the next test guards the
  // table again before it is read.
  EXPECT_TRUE(table && table->is_object()) << VORLIX_FAILURE_CODES;
  std::set<std::string> codes;
  if (table && table->is_object()) {
    // Both sections go into one set, so finding a name here does not tell a launch code from a
    // door code. Callers that care must also ask is_launch_failure_code.
    for (const char* section : {"launch", "door"}) {
      for (const auto& [code, entry] : table->at(section).items()) codes.insert(code);
    }
  }
  return codes;
}

// Builds an error with a fixed step and sentence, so any difference in the resulting code comes
// from the four arguments alone. The defaults stand for a failure with no cause, no HTTP status
// (0) and no code from the cloud.
LaunchError failure(Kind kind, LaunchError::Cause cause = std::monostate{}, int status = 0, std::string code = {}) {
  LaunchError e = LaunchError::of(Step::request, kind, "启动失败");
  e.cause = cause;
  e.status = status;
  e.code = std::move(code);
  return e;
}

// The rows show which input decides when several are present. SyncErrc::network alone gives
// NETWORK_UNAVAILABLE, but with status 429 it gives REQUEST_THROTTLED and with 502
// SERVER_UNAVAILABLE. For claim_lost the cloud's code decides, and a bare 404 means
// RUNTIME_UPGRADE_REQUIRED. Not every cloud code passes through unchanged:
// BROWSER_BINDING_MISMATCH becomes ENVIRONMENT_MISMATCH.
TEST(LaunchFailureCode, FollowsTheKindTheCauseAndTheCloudsCode) {
  struct Case {
    const char* name;
    LaunchError error;
    // The expected name as the page spells it. It views a string literal, so it stays valid for
    // the whole run.
    std::string_view code;
  };
  const Case cases[] = {
      {"the preflight's own code", LaunchError::of_preflight(launch::preflight_failure::password_missing()),
       "CREDENTIALS_MISSING"},
      {"no account", failure(Kind::refused), "ENVIRONMENT_MISMATCH"},
      {"temporary launch beside a running browser", failure(Kind::already_running), "BROWSER_ALREADY_RUNNING"},
      {"signed out", failure(Kind::signed_out), "AUTH_EXPIRED"},
      {"cloud not reached", failure(Kind::cloud, CloudErrc::network), "NETWORK_UNAVAILABLE"},
      {"cloud too slow", failure(Kind::cloud, CloudErrc::timeout), "NETWORK_UNAVAILABLE"},
      {"cloud busy", failure(Kind::cloud, CloudErrc::throttled, 429), "REQUEST_THROTTLED"},
      {"cloud failing", failure(Kind::cloud, CloudErrc::server, 503), "SERVER_UNAVAILABLE"},
      {"cloud 401", failure(Kind::cloud, CloudErrc::unauthorized, 401), "AUTH_EXPIRED"},
      {"cloud 403", failure(Kind::cloud, CloudErrc::rejected, 403), "ACCESS_DENIED"},
      {"cloud 404", failure(Kind::cloud, CloudErrc::rejected, 404), "ACCOUNT_NOT_FOUND"},
      {"cloud 400", failure(Kind::cloud, CloudErrc::rejected, 400), "BROWSER_START_FAILED"},
      {"unreadable reply", failure(Kind::bad_reply, CloudErrc::bad_reply), "SERVER_UNAVAILABLE"},
      {"lease not checked", failure(Kind::lease_unverified, CloudErrc::network), "NETWORK_UNAVAILABLE"},
      {"lease gone", failure(Kind::lease_expired, CloudErrc::rejected, 410), "BROWSER_START_FAILED"},
      {"lease refused to a signed-out user", failure(Kind::lease_expired, CloudErrc::unauthorized, 401), "AUTH_EXPIRED"},
      {"claim paused", failure(Kind::claim, SyncErrc::paused, 409, "ACCOUNT_SYNC_PAUSED"), "ACCOUNT_SYNC_PAUSED"},
      {"claim handed off elsewhere", failure(Kind::claim, SyncErrc::claim_lost, 409, "ACCOUNT_HANDOFF_PENDING"),
       "ACCOUNT_HANDOFF_PENDING"},
      {"claim conflict", failure(Kind::claim, SyncErrc::claim_lost, 409, "COOKIE_COMMIT_CONFLICT"), "COOKIE_COMMIT_CONFLICT"},
      {"snapshot conflict", failure(Kind::claim, SyncErrc::claim_lost, 409, "SNAPSHOT_CONFLICT"), "SNAPSHOT_CONFLICT"},
      {"client too old", failure(Kind::claim, SyncErrc::claim_lost, 426, "RUNTIME_UPGRADE_REQUIRED"),
       "RUNTIME_UPGRADE_REQUIRED"},
      {"cloud without the claim calls", failure(Kind::claim, SyncErrc::claim_lost, 404), "RUNTIME_UPGRADE_REQUIRED"},
      {"browser binding changed", failure(Kind::claim, SyncErrc::binding_lost, 409, "BROWSER_BINDING_MISMATCH"),
       "ENVIRONMENT_MISMATCH"},
      {"claim network", failure(Kind::claim, SyncErrc::network), "NETWORK_UNAVAILABLE"},
      {"claim throttled", failure(Kind::claim, SyncErrc::network, 429), "REQUEST_THROTTLED"},
      {"claim server down", failure(Kind::claim, SyncErrc::network, 502), "SERVER_UNAVAILABLE"},
      {"claim blocked", failure(Kind::claim, SyncErrc::blocked), "AUTH_EXPIRED"},
      {"claim refused 403", failure(Kind::claim, SyncErrc::failed, 403), "ACCESS_DENIED"},
      {"lease revoked", failure(Kind::claim, SyncErrc::lease_revoked, 409, "RUNTIME_REVOKED"), "BROWSER_START_FAILED"},
      {"policy not reached", failure(Kind::policy, PolicyKind::unreachable), "NETWORK_UNAVAILABLE"},
      {"policy refused", failure(Kind::policy, PolicyKind::refused, 403), "ACCESS_DENIED"},
      {"policy refused by a failing cloud", failure(Kind::policy, PolicyKind::refused, 503), "SERVER_UNAVAILABLE"},
      {"policy refused otherwise", failure(Kind::policy, PolicyKind::refused, 400), "ACCESS_DENIED"},
      {"policy unsupported", failure(Kind::policy, PolicyKind::unsupported), "RUNTIME_UPGRADE_REQUIRED"},
      {"policy not applied in the browser", failure(Kind::policy), "BROWSER_START_FAILED"},
      {"no browser binary", failure(Kind::binary), "BROWSER_BINARY_UNAVAILABLE"},
      {"browser never answered", failure(Kind::not_ready), "BROWSER_START_FAILED"},
      {"DevTools check failed", failure(Kind::devtools, cdp::CdpErrc::timeout), "BROWSER_START_FAILED"},
  };
  // EXPECT lets the loop finish, so one run reports every wrong row by its name.
  for (const auto& c : cases) EXPECT_EQ(failure_codes::failure_code_name(launch_failure_code(c.error)), c.code) << c.name;
}

// Whatever the kind and cause, the code is one the page's table holds.
TEST(LaunchFailureCode, EveryKindGivesACodeOfThePagesTable) {
  const auto codes = page_codes();
  // Stops here when the table could not be read. Otherwise each combination below would fail on
  // its own and bury the real reason.
  ASSERT_FALSE(codes.empty());
  // The list starts with the case of no cause, then gains one entry for each value of the enums
  // below.
  std::vector<LaunchError::Cause> causes = {std::monostate{}};
  // Counting from 0 relies on the enumerators being contiguous and on the named one being the
  // last. An enumerator added after it is not swept until this bound is moved; the same holds for
  // the loops below.
  for (int k = 0; k <= static_cast<int>(CloudErrc::invalid_request); ++k) causes.emplace_back(static_cast<CloudErrc>(k));
  for (int k = 0; k <= static_cast<int>(SyncErrc::binding_lost); ++k) causes.emplace_back(static_cast<SyncErrc>(k));
  for (int k = 0; k <= static_cast<int>(PolicyKind::unsupported); ++k) causes.emplace_back(static_cast<PolicyKind>(k));
  for (int k = 0; k <= static_cast<int>(session::TokenRefusal::signed_out); ++k) {
    causes.emplace_back(static_cast<session::TokenRefusal>(k));
  }
  // Crosses every listed kind with every cause, including pairs no launch would produce, because
  // the mapping must give a usable code for any of them. Each pair is tried with 10 statuses and 4
  // cloud codes, so 40 times.
  for (int k = 0; k <= static_cast<int>(Kind::not_registered); ++k) {
    for (const auto& cause : causes) {
      // 0 means no HTTP status, and 500 and 599 are the two ends of the server error range.
      for (int status : {0, 400, 401, 403, 404, 409, 410, 429, 500, 599}) {
        for (const char* code : {"", "ACCOUNT_SYNC_PAUSED", "ENVIRONMENT_DELETED", "SOMETHING_ELSE"}) {
          const auto given = launch_failure_code(failure(static_cast<Kind>(k), cause, status, code));
          // Needed beside the table lookup: the set also holds door codes, which a launch must not
          // give.
          EXPECT_TRUE(failure_codes::is_launch_failure_code(given)) << "kind " << k << " status " << status;
          // The set uses the default comparison, which looks up only by std::string, hence the
          // conversion.
          EXPECT_TRUE(codes.contains(std::string(failure_codes::failure_code_name(given))))
              << "kind " << k << " status " << status << ": " << failure_codes::failure_code_name(given);
        }
      }
    }
  }
  // These errors carry a code chosen by the preflight, so they are checked apart from the sweep
  // over kinds and causes.
  for (const auto& preflight : {launch::preflight_failure::no_response(), launch::preflight_failure::for_status(403),
                                launch::preflight_failure::playbook_incomplete(),
                                launch::preflight_failure::environment_mismatch()}) {
    EXPECT_TRUE(codes.contains(
        std::string(failure_codes::failure_code_name(launch_failure_code(LaunchError::of_preflight(preflight))))))
        << failure_codes::failure_code_name(preflight.code);
    // Every preflight code is a launch code of the table, taken as it is.
    EXPECT_TRUE(failure_codes::is_launch_failure_code(preflight.code));
    EXPECT_EQ(launch_failure_code(LaunchError::of_preflight(preflight)), preflight.code);
  }
}

// A sign-in the launch could not use keeps its kind and its sentence up to the page: each
// asks the person to sign the client in again.
TEST(LaunchRejection, EachSignInRefusalKeepsItsKindAndSentence) {
  using session::TokenRefusal;
  struct Case {
    TokenRefusal refusal;
    Kind kind;
  };
  const Case cases[] = {
      {TokenRefusal::signed_out, Kind::signed_out},
      {TokenRefusal::user_switched, Kind::user_switched},
      {TokenRefusal::owner_unknown, Kind::owner_unknown},
      {TokenRefusal::expired, Kind::sign_in_expired},
  };
  for (const auto& c : cases) {
    // Worded otherwise than any sentence of the app: only the kind decides.
    const std::string sentence = "refusal " + std::to_string(static_cast<int>(c.refusal));
    // of_token derives the kind from the refusal and keeps both the refusal and the sentence. The
    // four kinds then share the single code AUTH_EXPIRED, so the page can tell them apart only by
    // the sentence.
    const auto error = LaunchError::of_token(Step::claim, session::TokenRefused{c.refusal, sentence});
    EXPECT_EQ(error.kind, c.kind) << sentence;
    EXPECT_EQ(error.token_refusal(), c.refusal) << sentence;
    EXPECT_EQ(failure_codes::failure_code_name(launch_failure_code(error)), "AUTH_EXPIRED") << sentence;
    const auto rejected = launch_rejection(error);
    EXPECT_FALSE(rejected.ok);
    // Compares the whole object, so a field added to the rejection fails here too.
    EXPECT_EQ(rejected.value, json::Json({{"code", "AUTH_EXPIRED"}, {"message", sentence}})) << rejected.value;
  }
}

// The page is given the code beside the launch's own sentence: rewording the sentence
// changes nothing the page decides.
TEST(LaunchRejection, CarriesTheCodeBesideTheUnchangedSentence) {
  // The second sentence speaks of a failed network connection, yet the code must stay
  // BROWSER_START_FAILED, because Kind::exited decides and the text is not searched. The empty
  // sentence must come through as an empty message, not be replaced.
  for (const char* sentence : {"浏览器进程已退出，不能复用其他浏览器的调试端口", "网络连接失败", ""}) {
    const auto rejected = launch_rejection(LaunchError::of(Step::process, Kind::exited, sentence));
    EXPECT_FALSE(rejected.ok);
    EXPECT_EQ(rejected.value, json::Json({{"code", "BROWSER_START_FAILED"}, {"message", sentence}})) << rejected.value;
  }
  const auto preflight = LaunchError::of_preflight(launch::preflight_failure::for_status(429));
  const auto rejected = launch_rejection(preflight);
  // A preflight failure is passed on as its own JSON instead of being rebuilt from code and
  // sentence, which is how its extra flag reaches the page.
  EXPECT_EQ(rejected.value, preflight.preflight->to_json()) << "the preflight's own code, words and flag";
  // Pins the literal name, since the comparison above would still hold if both sides changed
  // together.
  EXPECT_EQ(rejected.value.at("code"), "REQUEST_THROTTLED");
}

// The generated list holds every row of the table once, both ways round, with the
// table's flags.
TEST(FailureCodes, TheGeneratedListIsTheTable) {
  // Reads the table directly instead of through page_codes, because the set drops the sections,
  // the row contents and the row count needed here.
  std::ifstream in(VORLIX_FAILURE_CODES);
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::parse(text.str());
  ASSERT_TRUE(table) << VORLIX_FAILURE_CODES;
  std::size_t rows = 0;
  for (const char* section : {"launch", "door"}) {
    for (const auto& [name, row] : table->at(section).items()) {
      ++rows;
      // Goes from name to code and back. Two different names therefore cannot share one code,
      // which the count at the end relies on.
      const auto code = failure_codes::failure_code_from_name(name);
      ASSERT_TRUE(code) << name;
      EXPECT_EQ(failure_codes::failure_code_name(*code), name);
      EXPECT_EQ(failure_codes::failure_code_retryable(*code), row.at("retryable").get<bool>()) << name;
      // A name listed in both sections would fail here, because one code cannot be both a launch
      // code and not one.
      EXPECT_EQ(failure_codes::is_launch_failure_code(*code), std::string_view(section) == "launch") << name;
    }
  }
  // The loop proves that each row has a code, and the equal count proves the reverse. With 10 rows
  // and 11 generated codes, every lookup would succeed and only this line would fail.
  EXPECT_EQ(rows, std::size(failure_codes::kAllFailureCodes));
  EXPECT_FALSE(failure_codes::failure_code_from_name("lock_busy")) << "names are the table's, as written";
  EXPECT_FALSE(failure_codes::failure_code_from_name(""));
}

}  // namespace
}  // namespace vorlix::desktop
