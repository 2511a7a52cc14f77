#include "page_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_caller.h"
#include "vorlix/json/json.h"
#include "vorlix/log/file.h"
#include "vorlix/log/log.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct FileFixture {
  testsupport::TempHome home;
  fs::path file = home.path() / ".vorlix" / "logs" / std::string(log::kAppLogFileName);
  std::unique_ptr<log::FileLog> log = *log::FileLog::open(file);
  FileFixture() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  std::string close() {
    log.reset();
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    return read_all(file);
  }
};

TEST(PageLog, LevelsAreTheFourNamedOnes) {
  struct Case {
    const char* text;
    std::optional<log::Level> level;
  };
  const Case cases[] = {{"debug", log::Level::debug}, {"info", log::Level::info}, {"warn", log::Level::warn},
                        {"error", log::Level::error}, {"", std::nullopt},           {"WARN", std::nullopt},
                        {"warning", std::nullopt},    {"off", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(PageLog::level_of(c.text), c.level) << c.text;
  PageLog page;
  auto refused = page.append("loud", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unknown log level `loud`: expected debug, info, warn or error");
}

TEST(PageLog, ABurstIsCutAndTheNextKeptLineSaysHowManyWereDropped) {
  FileFixture fixture;
  auto now = std::chrono::steady_clock::time_point{};
  PageLog page({.line_bytes = 100, .burst = 3, .per_second = 1}, [&] { return now; });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(page.append("warn", "burst " + std::to_string(i)).has_value());
  now += 1500ms;  // one line regained (and half of the next)
  ASSERT_TRUE(page.append("error", "after the pause").has_value());
  ASSERT_TRUE(page.append("error", "no budget yet").has_value());
  const auto text = fixture.close();
  EXPECT_NE(text.find("[page] burst 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("burst 3"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] [page] 7 条页面日志因过于频繁未记录\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] [page] after the pause\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("no budget yet"), std::string::npos) << text;
}

TEST(PageLog, TheCommandWritesOneBoundedLineWithoutSecretsIntoTheAppLog) {
  FileFixture fixture;
  testing::Caller caller;
  const std::string long_tail(5000, 'x');
  auto answer = caller.call("append_page_log",
                            json::Json{{"level", "warn"},
                                       {"message", "[failure] 加载账号 (network)\nAuthorization: Bearer abc.def token=s3 " +
                                                       long_tail}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->value;
  auto refused = caller.call("append_page_log", json::Json{{"level", "shout"}, {"message", "x"}});
  EXPECT_FALSE(refused->ok);
  const auto text = fixture.close();
  const auto at = text.find("[warning] [page] [failure] 加载账号 (network) Authorization: *** *** token=*** x");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("abc.def"), std::string::npos);
  EXPECT_EQ(text.find("s3 "), std::string::npos);
  const auto line_end = text.find('\n', at);
  EXPECT_LT(line_end - at, 2100u);
  EXPECT_NE(text.find("…\n", at), std::string::npos);
}

// Each report goes through the page's command into the app's log file; none of its
// secrets reaches the file, and the words around them (and reports that hold no secret)
// stay as written.
TEST(PageLog, ReportsReachTheFileWithoutTheirSecretsAndOrdinaryTextKept) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // A secret's name in any spelling, in JSON.
      {"old and new password", R"([settings] change failed {"oldPassword":"Old-Pw-1a","newPassword":"New-Pw-2b"})",
       {"Old-Pw-1a", "New-Pw-2b"}, {"[settings] change failed {\"oldPassword\":\"***\",\"newPassword\":\"***\"}"}},
      {"mailbox password", R"({"imapPassword":"imap-pw-3c","email":"seller@example.com"})", {"imap-pw-3c"},
       {R"("email":"seller@example.com")"}},
      {"mailbox password in a query", "POST /mailboxes imap_password=imap-pw-4d&port=993", {"imap-pw-4d"},
       {"POST /mailboxes imap_password=", "&port=993"}},
      {"smtp pass", "smtpPass: smtp-pw-5e (rejected)", {"smtp-pw-5e"}, {"(rejected)"}},
      {"user token", R"({"userToken":"ut-6f"})", {"ut-6f"}, {}},
      {"gateway token", R"(gateway start {"gatewayToken":"gw-7g","port":18789})", {"gw-7g"}, {"18789"}},
      {"local server token", "localServerToken=lst-8h", {"lst-8h"}, {}},
      {"one-time secret, seed and code",
       R"({"otpSecret":"otp-9i","smsCode":"481516"} totpSeed=JBSWY3DPEHPK3PXP)", {"otp-9i", "481516", "JBSWY3DPEHPK3PXP"},
       {}},
      {"keys and app secret", R"({"secretKey":"sk-10j","privateKey":"pk-11k","appSecret":"as-12m"})",
       {"sk-10j", "pk-11k", "as-12m"}, {}},
      {"jwt field", R"({"jwt":"jwt-13n"})", {"jwt-13n"}, {}},
      {"credentials and session", R"({"credentials":{"user":"bob","pass":"cred-14p"},"sessionId":"sess-15q"})",
       {"cred-14p", "sess-15q"}, {}},
      {"pretty JSON", R"({ "password" : "pretty-16r" })", {"pretty-16r"}, {}},
      {"JSON cut short", R"(body {"user":"bob","password":"cut-17s)", {"cut-17s"}, {"body {\"user\":\"bob\""}},
      // JSON inside a string.
      {"JSON body in a string", R"(request body: "{\"password\":\"in-string-18t\"}")", {"in-string-18t"},
       {"request body: "}},
      {"JSON body in a JSON string", R"({"url":"/login","body":"{\"password\":\"in-json-19u\",\"user\":\"bob\"}"})",
       {"in-json-19u"}, {R"("url":"/login")", R"(\"user\":\"bob\")"}},
      {"escaped JSON without its string", R"(body={\"password\":\"escaped-20v\"})", {"escaped-20v"}, {}},
      {"cookies in escaped JSON", R"(saved "{\"cookies\":[{\"name\":\"sid\",\"value\":\"esc-21w\"}]}")", {"esc-21w"},
       {"saved "}},
      // Cookies.
      {"cookie list", R"({"cookies":[{"name":"sid","value":"cookie-22x"},{"name":"at-main","value":"cookie-23y"}]})",
       {"cookie-22x", "cookie-23y"}, {}},
      {"cookie objects without a name around them",
       R"([{"name":"sid","value":"cookie-24z","domain":".amazon.com","path":"/"}])", {"cookie-24z"},
       {R"("domain":".amazon.com")"}},
      {"cookie header", "Cookie: sid=ck-25a; session-token=ck-26b", {"ck-25a", "ck-26b"}, {"Cookie: "}},
      // Names followed by a quoted value, URLs and encodings.
      {"token and a quoted value", "invalid token 'tok-27c'", {"tok-27c"}, {"invalid token '"}},
      {"token, colon and a quoted value", "token: 'tok-28d' expired", {"tok-28d"}, {"' expired"}},
      {"passphrase in double quotes", R"(passphrase "pp-29e" refused)", {"pp-29e"}, {"refused"}},
      {"code in a query", "GET https://app.example.com/callback?code=oauth-30f&state=ok", {"oauth-30f"},
       {"https://app.example.com/callback?code=", "&state=ok"}},
      {"url-encoded password", "redirect=%2Flogin%3Fuser%3Dbob%26password%3Dpct-31g%26next%3D1", {"pct-31g"},
       {"user%3Dbob%26password%3D", "%26next%3D1"}},
      {"user and password in a URL", "fetch https://bob:Url-Pw-32h@mail.example.com/inbox failed",
       {"Url-Pw-32h", "bob:"}, {"@mail.example.com/inbox failed"}},
      {"environment style", "DB_PASSWORD=env-33i X-Api-Key: xak-34j", {"env-33i", "xak-34j"}, {}},
      // Authorization and credentials by their scheme.
      {"basic authorization", "Authorization: Basic Ym9iOnNlY3JldC0yNQ==", {"Ym9iOnNlY3JldC0yNQ"},
       {"Authorization: "}},
      {"basic credentials without their header", "retrying with Basic Ym9iOnNlY3JldC0yNg==", {"Ym9iOnNlY3JldC0yNg"},
       {"retrying with Basic "}},
      {"authorization in JSON headers",
       R"({"headers":{"Authorization":"Basic Ym9iOnNlY3JldC0yNw==","Accept":"application/json"}})",
       {"Ym9iOnNlY3JldC0yNw"}, {R"("Accept":"application/json")"}},
      {"header as a name and a value", R"([{"name":"X-Auth-Token","value":"xat-28k"}])", {"xat-28k"},
       {R"("name":"X-Auth-Token")"}},
      {"bearer", "Bearer bearer-29m rejected", {"bearer-29m"}, {"rejected"}},
      {"authorization in a query", "authorization=Bearer%20q-30n&x=1", {"q-30n"}, {"&x=1"}},
      // Opaque values wherever they stand.
      {"bare JWT", "ended: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLTMx ok",
       {"eyJzdWIiOiIxMjM0NTY3ODkwIn0", "c2lnbmF0dXJlLTMx"}, {"ended: ", " ok"}},
      {"hex key", "id 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 unknown",
       {"9f86d081884c7d659a2feaa0c55ad015"}, {"unknown"}},
      {"base64 value", "upload sig Zm9vYmFyLWJhc2U2NC12YWx1ZS0zMi1sb25n done", {"Zm9vYmFyLWJhc2U2NC12YWx1ZS0zMi1sb25n"},
       {"upload sig ", " done"}},
      {"opaque value in a path", "GET /reset/Xk3pQ9vLm2Rt7WnY5bZc8HdJ/confirm failed", {"Xk3pQ9vLm2Rt7WnY5bZc8HdJ"},
       {"GET /reset/", "/confirm failed"}},
      // Ordinary reports keep every word.
      {"plain failure", "[failure] 加载账号 (network): TypeError: Load failed", {},
       {"[failure] 加载账号 (network): TypeError: Load failed"}},
      {"words about tokens", "[auth] token refresh failed; sign in again", {},
       {"[auth] token refresh failed; sign in again"}},
      {"short numbers", "retry 3 of 5 after 2000 ms (HTTP 503)", {}, {"retry 3 of 5 after 2000 ms (HTTP 503)"}},
      {"paths", "cannot write /home/seller/.vorlix/logs/vorlix-seller.log: permission denied", {},
       {"cannot write /home/seller/.vorlix/logs/vorlix-seller.log: permission denied"}},
      {"URL with an id",
       "GET https://api.vorlix.com/api/v1/browser-profiles/123e4567-e89b-12d3-a456-426614174000/launch?page=2 failed", {},
       {"GET https://api.vorlix.com/api/v1/browser-profiles/123e4567-e89b-12d3-a456-426614174000/launch?page=2 failed"}},
      {"JSON without secrets", R"({"accountId":"acc-42","status":404, "message":"Not Found"})", {},
       {R"({"accountId":"acc-42","status":404, "message":"Not Found"})"}},
      {"status and error codes", R"({"statusCode":500,"code":"ERR_NETWORK","message":"Request failed with status code 500"})",
       {}, {R"({"statusCode":500,"code":"ERR_NETWORK","message":"Request failed with status code 500"})"}},
      {"stack frame", "at loadAccounts (https://tauri.localhost/assets/index-BxH3k9aQ.js:12:3456)", {},
       {"at loadAccounts (https://tauri.localhost/assets/index-BxH3k9aQ.js:12:3456)"}},
      {"time and ids", "ChunkLoadError: chunk 42 failed at 2026-12-17T21:45:18.123Z for 507f1f77bcf86cd799439011", {},
       {"ChunkLoadError: chunk 42 failed at 2026-12-17T21:45:18.123Z for 507f1f77bcf86cd799439011"}},
      {"a secret's name in a sentence",
       "Failed to execute 'setItem' on 'Storage': Setting the value of 'sessionToken' exceeded the quota.", {},
       {"Failed to execute 'setItem' on 'Storage': Setting the value of 'sessionToken' exceeded the quota."}},
      {"long names", "useAccountBrowserLaunchController called getElementsByTagName; Password too short", {},
       {"useAccountBrowserLaunchController called getElementsByTagName; Password too short"}},
      {"an order and an address", "order 114-1234567-1234567 shipped to seller@example.com", {},
       {"order 114-1234567-1234567 shipped to seller@example.com"}},
      {"flags and absent values", R"({"otpEnabled":true,"password":null})", {}, {R"({"otpEnabled":true,"password":null})"}},
  };

  FileFixture fixture;
  auto app = std::make_shared<testing::LoopApp>();
  app->set(std::make_shared<PageLog>(PageLogLimits{.burst = 1000}));
  testing::Caller caller({}, {.app = app});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto answer = caller.call("append_page_log", json::Json{{"level", "error"},
                                                            {"message", fmt::format("case {:02} {}", i, c.message)}});
    ASSERT_TRUE(answer.has_value()) << c.name;
    ASSERT_TRUE(answer->ok) << c.name << ": " << answer->value;
  }
  const auto text = fixture.close();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto marker = fmt::format("[error] [page] case {:02} ", i);
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << text;
    const auto line = text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
    for (const auto& secret : c.gone) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": `" << secret << "` in " << line;
    }
    for (const auto& words : c.kept) EXPECT_NE(line.find(words), std::string::npos) << c.name << ": " << line;
  }
}

}  // namespace
}  // namespace vorlix::desktop
