// The passkey operation against a scripted browser that offers the managed WebAuthn
// methods (only the maker's build has them) and a fake cloud.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vorlix/browser_registry/state.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/fake_devtools.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::passkeys {
namespace {

using json::Json;
using testsupport::FakeCloud;
using testsupport::FakeDevtools;
using testsupport::Recorded;
using testsupport::Reply;
using testsupport::Send;
using namespace std::chrono_literals;

// The operation should send only the origin of this address to the cloud, without the path.
constexpr char kPage[] = "https://www.amazon.com/ap/register";
constexpr char kPasskeys[] = "/api/v1/seller/shops/shop1/passkeys";
constexpr std::uint32_t kPid = 4242;

// The count starts at 0 as for a key that has not signed yet. Passing another rp gives a
// credential that the operation must treat as foreign.
Json new_credential(std::string rp = "amazon.com") {
  return {{"credentialId", "bmV3"}, {"isResidentCredential", true}, {"privateKey", "UFJJVkFURQ"},
          {"rpId", rp},            {"signCount", 0},               {"userHandle", "dQ"}};
}
// The count is the part that varies: 5 is what the cloud hands out, 6 is the same key after one
// signature, and -1 is a count the operation has to refuse.
Json consumed_credential(int count) {
  return {{"credentialId", "c3RvcmVk"}, {"isResidentCredential", true}, {"privateKey", "S0VFUA"},
          {"rpId", "amazon.com"},      {"signCount", count},           {"userHandle", "dQ"}};
}

// What the scripted browser does. Read by the peer's thread, so behind a mutex.
struct Browser {
  std::mutex mutex;
  std::vector<std::string> urls{kPage};  // Page.getFrameTree answers these in turn; the last repeats
  int frame_tree_calls = 0;
  Json policy = Json{{"managedRequestBindingVersion", 1}};
  std::set<std::string> failing;  // methods answered with a DevTools error
  int request_at = 0;             // the getManagedRequest call (0-based) that finds the page's request; -1 never
  int request_calls = 0;
  bool resolved = false;
  // Normally an array. An object is sent as the complete result instead, which lets a test leave
  // out the "credentials" key.
  Json credentials_after;  // what getCredentials lists once the request was resolved
  Json credentials_before = Json::array();
  // Called with the mutex held, so a hook must not call reset() or answer(), which lock it again.
  std::function<void(const std::string&)> on_method;

  // Brings back the browser in which a registration succeeds. Table tests run this before each
  // row, so a new field that a row may change has to be restored here too.
  void reset() {
    std::lock_guard lock(mutex);
    urls = {kPage};
    frame_tree_calls = 0;
    policy = Json{{"managedRequestBindingVersion", 1}};
    failing.clear();
    request_at = 0;
    request_calls = 0;
    resolved = false;
    credentials_after = Json::array({new_credential()});
    credentials_before = Json::array();
    on_method = nullptr;
  }

  // The order of the checks matters: first the hook, then the forced failures, then the scripted
  // answers. A method listed in failing therefore returns before it changes any state; a failing
  // resolveManagedRequest, for instance, would leave resolved false.
  std::vector<Send> answer(const Json& request) {
    std::lock_guard lock(mutex);
    const std::string method = request.value("method", "");
    if (on_method) on_method(method);
    auto ok = [&](Json result) { return std::vector{Send::json({{"id", request.at("id")}, {"result", result}})}; };
    if (failing.contains(method)) {
      return std::vector{Send::json({{"id", request.at("id")}, {"error", {{"code", -32000}, {"message", "refused"}}}})};
    }
    if (method == "Page.getFrameTree") {
      // With two addresses, calls 0 and 1 get the first and the second, and call 2 gets the second
      // again. The list must hold at least one entry, because its size less one is the upper
      // bound.
      const auto& url = urls[std::min<std::size_t>(frame_tree_calls++, urls.size() - 1)];
      return ok({{"frameTree", {{"frame", {{"id", "F"}, {"url", url}}}}}});
    }
    if (method == "WebAuthn.getManagedPolicy") return ok(policy);
    if (method == "WebAuthn.addVirtualAuthenticator") return ok({{"authenticatorId", "auth-1"}});
    if (method == "WebAuthn.getManagedRequest") {
      // Exactly one call finds the request. With request_at 2, calls 0 and 1 come back empty, call
      // 2 carries req-1 and call 3 is empty again. With -1 the comparison is skipped and the calls
      // are not counted.
      const bool pending = request_at >= 0 && request_calls++ == request_at;
      return ok(pending ? Json{{"requestId", "req-1"}} : Json::object());
    }
    // Only marks the state and then falls through to the empty success answer at the end. From
    // here on getCredentials shows the credentials as they are after the page's request.
    if (method == "WebAuthn.resolveManagedRequest") resolved = true;
    if (method == "WebAuthn.getCredentials") {
      if (credentials_after.is_object()) return ok(resolved ? credentials_after : Json::object());
      return ok({{"credentials", resolved ? credentials_after : credentials_before}});
    }
    return ok(Json::object());
  }
};


// Sets up an account, a signed-in session, a scripted browser and a cloud with which an operation
// succeeds. A test changes one piece and calls run(). The dialog, the liveness check, the closing
// of the browser and the waiting are replaced through deps, so the outcome depends on nothing but
// the values kept here.
class PasskeyOperation : public ::testing::Test {
 public:
  // Also called by hand at the start of each table row, so it must undo whatever a row can change:
  // the browser script, the targets, the shared state, the session, the cloud's answers and deps.
  // Requests the cloud has recorded are not cleared here.
  void SetUp() override {
    browser.reset();
    closes.clear();
    alive = true;
    close_kills = true;
    slept = std::chrono::milliseconds(0);
    devtools.on_message([this](const std::string&, const Json& request) { return browser.answer(request); });
    // Tests reach the usable tab as targets[2], so its place in the list matters. The first two
    // are decoys: a page on another site, and a service worker on the right site.
    targets = Json::array({
        {{"id", "T-other"}, {"type", "page"}, {"url", "https://example.com/"}, {"title", "Other"},
         {"webSocketDebuggerUrl", devtools.ws("/devtools/page/T-other")}},
        {{"id", "T-sw"}, {"type", "service_worker"}, {"url", "https://www.amazon.com/sw.js"},
         {"webSocketDebuggerUrl", devtools.ws("/devtools/page/T-sw")}},
        {{"id", "T1"}, {"type", "page"}, {"url", kPage}, {"title", "Amazon"},
         {"webSocketDebuggerUrl", devtools.ws("/devtools/page/T1")}},
    });
    serve_targets();
    write_entry({{"accountId", "shop1"}, {"profileId", "p1"}, {"sessionId", "s1"}, {"cdpPort", devtools.port()},
                 {"pid", kPid}});
    sign_in(3600s);
    // The ticket is an object here to show that the operation hands it back as it came, without
    // expecting text.
    cloud.on("POST", path("/begin"), Reply::json(200, R"({"ticket":{"t":"tk-1"},"rpId":"amazon.com","profileId":"p1"})"));
    cloud.on("POST", path("/consume"),
             Reply::json(200, Json{{"origin", "https://www.amazon.com"}, {"credential", consumed_credential(5)}}.dump()));
    cloud.on("POST", path("/status"), Reply::json(200, "{}"));
    cloud.on("POST", path("/store"), Reply::json(200, R"({"id":"pk-9"})"));
    cloud.on("POST", path("/receipt"), Reply::json(200, "{}"));
    cloud.on("POST", path("/cancel"), Reply::json(200, "{}"));
    deps = default_deps();
    deps.cloud = cloud_client::Endpoint(cloud.base() + "/api/v1");
    deps.confirm_presence = [] { return true; };
    // Answers for whichever pid is asked; only close_browser or a test changes the flag.
    deps.is_alive = [this](std::uint32_t) { return alive.load(); };
    // Records the account and the pid, for example shop1:4242, so that a test can see whose
    // browser was stopped. With close_kills false the call returns normally but the process stays
    // alive.
    deps.close_browser = [this](std::string account, std::uint32_t pid, cloud_client::Endpoint, std::string) -> boost::asio::awaitable<void> {
      closes.push_back(account + ":" + std::to_string(pid));
      if (close_kills) alive = false;
      co_return;
    };
    // Adds up the requested time instead of waiting, so a test can check the total of many polls
    // without spending it.
    deps.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      slept += d;
      co_return;
    };
  }

  static std::string path(const std::string& tail) { return std::string(kPasskeys) + tail; }
  // Serves a copy of the list as text. A test that edits targets has to call this again or the
  // operation still sees the old list.
  void serve_targets() { devtools.on_http("/json", {200, targets.dump()}); }
  // A failed ASSERT leaves only this helper, not the test that called it; the same holds for
  // sign_in.
  static void write_entry(const Json& entry) {
    ASSERT_TRUE(browser_registry::write_shared_state({{"shop1", entry}}));
  }
  static void sign_in(std::chrono::seconds left) {
    session::Session s;
    s.access_token = "user-token";
    s.refresh_token = "r";
    s.expires_at = session::now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    s.updated_at = session::now_ms();
    s.updated_by = "test";
    (void)session::store::clear();  // a shorter credential would not replace a longer one
    ASSERT_TRUE(session::store::write_to(session::store::session_file(), s));
  }

  // Blocks until the operation is done. It passes no passkey id and leaves the last field empty
  // too, so /begin is sent a null passkeyId.
  Result<Json> run(std::string purpose = "register", std::string target = "T1") {
    OperationRequest request{"shop1", std::move(target), std::move(purpose), std::nullopt, std::nullopt};
    return testsupport::block_on(manage_account_passkey(testsupport::run_time(), request, deps));
  }
  // Counts what the cloud recorded since the last clear_requests(), so loops that reuse the
  // fixture clear it for each row.
  std::size_t sent(const std::string& tail) const { return cloud.requests_to(path(tail)).size(); }
  // Names of the commands in the order the browser received them, read from the raw messages.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& text : devtools.received()) out.push_back(Json::parse(text).value("method", ""));
    return out;
  }
  std::size_t count(const std::string& method) const {
    auto all = methods();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }

  testsupport::TempHome home;
  FakeDevtools devtools;
  FakeCloud cloud;
  Browser browser;
  Json targets;
  Deps deps;
  std::atomic<bool> alive{true};
  bool close_kills = true;
  std::vector<std::string> closes;
  std::chrono::milliseconds slept{0};
};

// Puts success and failure into one comparable text. A success gives its JSON, which matches none
// of the error texts, so a row that expects a failure cannot pass by accident.
std::string text_of(const Result<Json>& r) { return r ? r->dump() : r.error().message; }

// The full course of a registration: the body of each cloud request, the order of the browser
// commands and the exact parameters of two of them.
TEST_F(PasskeyOperation, RegistersAndStoresTheNewCredential) {
  auto reply = run("register");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"state":"stored","id":"pk-9","message":"Passkey 已加密保存，请确认网站已完成添加"})");

  auto begin = cloud.requests_to(path("/begin"));
  ASSERT_EQ(begin.size(), 1u);
  // Compared as text, so the key order counts as well.
  EXPECT_EQ(begin[0].body,
            R"({"origin":"https://www.amazon.com","passkeyId":null,"purpose":"register","sessionId":"s1"})");
  EXPECT_EQ(begin[0].headers["authorization"], "Bearer user-token");
  auto store = cloud.requests_to(path("/store"));
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(Json::parse(store[0].body),
            (Json{{"credential", new_credential()}, {"name", "Vorlix Passkey"}, {"ticket", {{"t", "tk-1"}}}}));
  // The ticket is closed after a success too; /cancel is not only for failures.
  EXPECT_EQ(cloud.requests_to(path("/cancel")).at(0).body, R"({"ticket":{"t":"tk-1"}})");

  // The frame is read four times: before the policy check, after the confirmation, at the start of
  // the poll and again between finding the request and resolving it. The failure rows below rely
  // on this count to place a page change. Presence simulation is switched on just before the
  // request is resolved and off again before the authenticator is removed.
  EXPECT_EQ(methods(), (std::vector<std::string>{
                           "Page.getFrameTree", "WebAuthn.getManagedPolicy", "Page.getFrameTree", "WebAuthn.enable",
                           "WebAuthn.addVirtualAuthenticator", "WebAuthn.setManagedOperation", "Page.getFrameTree",
                           "WebAuthn.getManagedRequest", "Page.getFrameTree", "WebAuthn.setAutomaticPresenceSimulation",
                           "WebAuthn.resolveManagedRequest", "WebAuthn.getCredentials",
                           "WebAuthn.setAutomaticPresenceSimulation", "WebAuthn.removeVirtualAuthenticator",
                           "WebAuthn.disable"}));
  // The ids 5 and 6 follow from the sequence above, where addVirtualAuthenticator and
  // setManagedOperation are the fifth and sixth commands. Adding a command before them shifts both
  // texts.
  auto received = devtools.received();
  EXPECT_NE(std::find(received.begin(), received.end(),
                      R"({"id":5,"method":"WebAuthn.addVirtualAuthenticator","params":{"options":{"automaticPresenceSimulation":false,"hasResidentKey":true,"hasUserVerification":true,"isUserVerified":true,"protocol":"ctap2","transport":"internal"}}})"),
            received.end());
  EXPECT_NE(std::find(received.begin(), received.end(),
                      R"({"id":6,"method":"WebAuthn.setManagedOperation","params":{"origin":"https://www.amazon.com","purpose":"register","rpId":"amazon.com"}})"),
            received.end());
  // The close frame is written before the operation returns; the fake reads it on its own time.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!devtools.saw_close_frame() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(devtools.saw_close_frame());
  // A clean-up that works leaves the account's browser running.
  EXPECT_TRUE(closes.empty());
}

// The cloud hands out a credential with count 5 and the browser lists it with 6 once the request
// is resolved. That rise shows that a signature was made, and the new count goes to the cloud as
// the receipt.
TEST_F(PasskeyOperation, UsesTheConsumedCredentialAndReportsItsNewCount) {
  browser.credentials_after = Json::array({consumed_credential(6)});
  auto reply = run("use");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"state":"asserted","message":"Passkey 已完成签名，登录结果请以网站显示为准"})");
  EXPECT_EQ(cloud.requests_to(path("/receipt")).at(0).body, R"({"signCount":6,"ticket":{"t":"tk-1"}})");
  EXPECT_EQ(cloud.requests_to(path("/consume")).at(0).body, R"({"ticket":{"t":"tk-1"}})");
  auto received = devtools.received();
  // Id 7, right after the operation was bound as command 6. The credential must reach the browser
  // unchanged, so the whole message is compared; parsing and dumping it puts the text in the form
  // the operation writes.
  const std::string added =
      R"({"id":7,"method":"WebAuthn.addCredential","params":{"authenticatorId":"auth-1","credential":)" +
      consumed_credential(5).dump() + "}}";
  EXPECT_NE(std::find(received.begin(), received.end(), Json::parse(added).dump()), received.end());
  EXPECT_EQ(sent("/cancel"), 1u);
}

// One row per failure the operation can reach over these peers.
struct Case {
  std::string name;
  // Runs after SetUp and before the operation, and spoils one thing in an otherwise working
  // arrangement.
  std::function<void(PasskeyOperation&)> arrange;
  std::string purpose;
  std::string expected;
  bool begun;      // /begin was sent
  bool cancelled;  // /cancel was sent
};

// The rows follow the operation roughly from its first check to its last. The two flags show how
// far it got: bad input and a refused confirmation never reach the cloud, failures up to enabling
// WebAuthn leave the ticket without a cancel, and from adding the authenticator onwards a cancel
// follows.
TEST_F(PasskeyOperation, FailuresEndWithTheirTextAndCloseTheTicketOnlyOnceBegun) {
  // Gives each lambda the same std::function type, so that the braces of a row can build a Case
  // from it.
  auto self = [](auto f) { return std::function<void(PasskeyOperation&)>(f); };
  const std::vector<Case> cases = {
      {"purpose in other letter case", self([](PasskeyOperation&) {}), "Register", kPurposeInvalid, false, false},
      {"empty purpose", self([](PasskeyOperation&) {}), "", kPurposeInvalid, false, false},
      {"temporary browser",
       self([](PasskeyOperation& t) {
         // The port and the pid are valid, so the temporary flag alone causes the refusal.
         write_entry({{"sessionId", "s1"}, {"cdpPort", t.devtools.port()}, {"pid", kPid}, {"temporary", true}});
       }),
       "register", kTemporaryBrowser, false, false},
      {"negative pid",
       self([](PasskeyOperation& t) { write_entry({{"sessionId", "s1"}, {"cdpPort", t.devtools.port()}, {"pid", -1}}); }),
       "register", kPidInvalid, false, false},
      {"pid of 2^32",
       self([](PasskeyOperation& t) {
         // One more than 32 bits can hold. Cut down to 32 bits it would become 0, so the range has
         // to be checked before the conversion.
         write_entry({{"sessionId", "s1"}, {"cdpPort", t.devtools.port()}, {"pid", 4294967296ull}});
       }),
       "register", kPidInvalid, false, false},
      {"port beyond the range",
       self([](PasskeyOperation&) { write_entry({{"sessionId", "s1"}, {"cdpPort", 70000}, {"pid", kPid}}); }),
       "register", kPortInvalid, false, false},
      {"port zero",
       self([](PasskeyOperation&) { write_entry({{"sessionId", "s1"}, {"cdpPort", 0}, {"pid", kPid}}); }),
       "register", kPortInvalid, false, false},
      {"pid zero",
       self([](PasskeyOperation& t) { write_entry({{"sessionId", "s1"}, {"cdpPort", t.devtools.port()}, {"pid", 0}}); }),
       "register", kPidInvalid, false, false},
      {"nothing listens on the port",
       self([](PasskeyOperation&) { write_entry({{"sessionId", "s1"}, {"cdpPort", 1}, {"pid", kPid}}); }), "register",
       kBrowserUnreachable, false, false},
      {"target list is no array",
       self([](PasskeyOperation& t) { t.devtools.on_http("/json", {200, R"({"targets":[]})"}); }), "register",
       kTargetListInvalid, false, false},
      {"target list is no JSON", self([](PasskeyOperation& t) { t.devtools.on_http("/json", {200, "<html>"}); }),
       "register", kTargetListInvalid, false, false},
      {"tab outside the marketplace", self([](PasskeyOperation& t) {
         // The tab keeps its address and gets another id. The requested T1 then matches nothing in
         // the list.
         t.targets[2]["id"] = "T-moved";
         t.serve_targets();
       }), "register",
       kChooseMarketplaceTab, false, false},
      {"tab without a debugging address",
       self([](PasskeyOperation& t) {
         // The tab is still found by its id and its origin, but there is no address to open a
         // session on.
         t.targets[2].erase("webSocketDebuggerUrl");
         t.serve_targets();
       }), "register", kNoDebugChannel,
       false, false},
      {"frame on a site without passkeys",
       self([](PasskeyOperation& t) { t.browser.urls = {"https://www.amazon.de/"}; }), "register", kSiteNotSupported,
       false, false},
      {"browser without managed passkeys",
       self([](PasskeyOperation& t) { t.browser.failing.insert("WebAuthn.getManagedPolicy"); }), "register",
       kBrowserUnsupported, false, false},
      {"binding version 2",
       self([](PasskeyOperation& t) { t.browser.policy = {{"managedRequestBindingVersion", 2}}; }), "register",
       kBindingVersion, false, false},
      {"no binding version", self([](PasskeyOperation& t) { t.browser.policy = Json::object(); }), "register",
       kBindingVersion, false, false},
      {"confirmation refused", self([](PasskeyOperation& t) { t.deps.confirm_presence = [] { return false; }; }),
       "register", kPresenceDenied, false, false},
      {"confirmation task failed",
       self([](PasskeyOperation& t) {
         // An exception must end in its own text, different from the one for a user who said no.
         t.deps.confirm_presence = []() -> bool { throw std::runtime_error("dialog crashed"); };
       }),
       "register", kPresenceIncomplete, false, false},
      {"page moved during the confirmation",
       self([](PasskeyOperation& t) { t.browser.urls = {kPage, "https://sellercentral.amazon.com/home"}; }), "register",
       kMovedDuringPresence, false, false},
      {"nobody signed in", self([](PasskeyOperation&) { (void)session::store::clear(); }), "register", kSignInExpired,
       false, false},
      {"session about to expire", self([](PasskeyOperation&) { sign_in(20s); }), "register", kSignInExpired, false,
       false},
      {"cloud unreachable", self([](PasskeyOperation& t) { t.deps.cloud = cloud_client::Endpoint("http://127.0.0.1:1/api/v1"); }),
       "register", kCloudUnreachable, false, false},
      {"begin refused with 409",
       self([](PasskeyOperation& t) { t.cloud.on("POST", path("/begin"), Reply::json(409, R"({"code":"BUSY"})")); }),
       "register", "Passkey 操作被拒绝 (409 Conflict)", true, false},
      {"begin reply no JSON",
       self([](PasskeyOperation& t) { t.cloud.on("POST", path("/begin"), Reply::json(200, "ok")); }), "register",
       kCloudReplyInvalid, true, false},
      {"begin for another profile",
       self([](PasskeyOperation& t) {
         // The shared state says p1 and the cloud says p2, so the operation must not continue with
         // this browser.
         t.cloud.on("POST", path("/begin"), Reply::json(200, R"({"ticket":"x","rpId":"amazon.com","profileId":"p2"})"));
       }),
       "register", kProfileMismatch, true, false},
      {"enabling WebAuthn fails", self([](PasskeyOperation& t) { t.browser.failing.insert("WebAuthn.enable"); }),
       "register", R"(CDP 错误 [WebAuthn.enable]: {"code":-32000,"message":"refused"})", true, false},
      {"adding the authenticator fails",
       self([](PasskeyOperation& t) { t.browser.failing.insert("WebAuthn.addVirtualAuthenticator"); }), "register",
       R"(CDP 错误 [WebAuthn.addVirtualAuthenticator]: {"code":-32000,"message":"refused"})", true, true},
      {"binding the operation fails",
       self([](PasskeyOperation& t) { t.browser.failing.insert("WebAuthn.setManagedOperation"); }), "register",
       R"(CDP 错误 [WebAuthn.setManagedOperation]: {"code":-32000,"message":"refused"})", true, true},
      {"consumed credential for another site",
       self([](PasskeyOperation& t) {
         // This origin is one of those allowed for passkeys, but the tab is on a different one.
         // The credential is bound to the exact origin, not to the group.
         t.cloud.on("POST", path("/consume"),
                    Reply::json(200, Json{{"origin", "https://sellercentral.amazon.com"},
                                          {"credential", consumed_credential(5)}}.dump()));
       }),
       "use", kSiteBindingInvalid, true, true},
      {"consumed credential for another relying party",
       self([](PasskeyOperation& t) {
         // The origin still fits; only the relying party differs from the one /begin named.
         auto c = consumed_credential(5);
         c["rpId"] = "evil.example";
         t.cloud.on("POST", path("/consume"),
                    Reply::json(200, Json{{"origin", "https://www.amazon.com"}, {"credential", c}}.dump()));
       }),
       "use", kSiteBindingInvalid, true, true},
      {"consumed credential without a count",
       self([](PasskeyOperation& t) {
         // A count of -1 passes as JSON but is no usable count, and without a starting value a
         // later rise could not be told.
         t.cloud.on("POST", path("/consume"),
                    Reply::json(200, Json{{"origin", "https://www.amazon.com"}, {"credential", consumed_credential(-1)}}
                                         .dump()));
       }),
       "use", kSignCountInvalid, true, true},
      {"page left at the start of a poll",
       self([](PasskeyOperation& t) { t.browser.urls = {kPage, kPage, "https://amazon.com/"}; }), "register",
       kOriginChangedPoll, true, true},
      {"page left between the request and its resolution",
       self([](PasskeyOperation& t) { t.browser.urls = {kPage, kPage, kPage, "https://amazon.com/"}; }), "register",
       kOriginChanged, true, true},
      {"credential list missing",
       self([](PasskeyOperation& t) { t.browser.credentials_after = Json{{"nothing", true}}; }), "register",
       kStateInvalid, true, true},
      {"first credential for another relying party",
       self([](PasskeyOperation& t) {
         // The second credential is the right one. It does not help, because a foreign credential
         // met first already ends the operation.
         t.browser.credentials_after = Json::array({new_credential("evil.example"), new_credential()});
       }),
       "register", kForeignCredential, true, true},
      {"another relying party during use",
       self([](PasskeyOperation& t) {
         // The first entry belongs to the right relying party but gets another id, so it is not
         // the credential in use. The operation has to go past it and must still stop at the
         // foreign second one.
         t.browser.credentials_after = Json::array({consumed_credential(6), new_credential("evil.example")});
         t.browser.credentials_after[0]["credentialId"] = "b3RoZXI";
       }),
       "use", kForeignCredential, true, true},
      {"store refused",
       self([](PasskeyOperation& t) { t.cloud.on("POST", path("/store"), Reply::json(403, "{}")); }), "register",
       "Passkey 操作被拒绝 (403 Forbidden)", true, true},
      {"status refused",
       self([](PasskeyOperation& t) { t.cloud.on("POST", path("/status"), Reply::json(410, "{}")); }), "register",
       "Passkey 操作被拒绝 (410 Gone)", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row. It has to come before arrange, whose changes it would otherwise
    // overwrite.
    SetUp();
    // Without this, sent() would add up the requests of earlier rows and the expected 0 or 1 would
    // not hold.
    cloud.clear_requests();
    c.arrange(*this);
    auto outcome = run(c.purpose);
    EXPECT_EQ(text_of(outcome), c.expected);
    EXPECT_EQ(sent("/begin"), c.begun ? 1u : 0u);
    EXPECT_EQ(sent("/cancel"), c.cancelled ? 1u : 0u);
    // In none of these rows does the clean-up itself fail, so the browser is never stopped.
    EXPECT_TRUE(closes.empty());
    // The permit came back: the next operation is not refused as busy.
    EXPECT_NE(text_of(run("nonsense")), kBusy);
  }
}

// The session vanishes while the page's request is being resolved, which is after the ticket was
// opened and before the new credential is stored. The hook runs under the browser's mutex but
// touches only the session store.
TEST_F(PasskeyOperation, SessionExpiringBeforeStoreStillRemovesTheAuthenticatorAndCancels) {
  browser.on_method = [](const std::string& method) {
    if (method == "WebAuthn.resolveManagedRequest") (void)session::store::clear();
  };
  EXPECT_EQ(text_of(run("register")), kSignInExpired);
  EXPECT_EQ(sent("/store"), 0u);
  // Clean-up in the browser needs no session, so it has to take place although the cloud can no
  // longer be reached.
  EXPECT_EQ(count("WebAuthn.removeVirtualAuthenticator"), 1u);
  EXPECT_EQ(count("WebAuthn.disable"), 1u);
  EXPECT_EQ(sent("/cancel"), 0u) << "the cancel itself needs a session; its failure is ignored";
}

// No request ever turns up, so the loop runs to its limit and the clean-up has to follow as after
// any other failure.
TEST_F(PasskeyOperation, GivesUpAfterAHundredPollsWithoutARequest) {
  browser.request_at = -1;
  EXPECT_EQ(text_of(run("register")), kNoRequest);
  EXPECT_EQ(count("WebAuthn.getManagedRequest"), 100u);
  // The credentials are read on each poll, even when no request was pending.
  EXPECT_EQ(count("WebAuthn.getCredentials"), 100u);
  // The status goes out on every fourth poll: 100 / 4 = 25.
  EXPECT_EQ(sent("/status"), 25u);
  // 50 seconds in all, added up by the replaced sleep and not really waited for.
  EXPECT_EQ(slept, 100 * 500ms);
  EXPECT_EQ(sent("/cancel"), 1u);
  EXPECT_EQ(count("WebAuthn.removeVirtualAuthenticator"), 1u);
}

// The request is resolved on the first poll, yet the listed count stays at the 5 the cloud handed
// out. Resolving alone is no proof of a signature, so the operation polls on to its limit and
// sends no receipt.
TEST_F(PasskeyOperation, UseWithAnUnchangedCountNeverFinishes) {
  browser.credentials_after = Json::array({consumed_credential(5)});
  EXPECT_EQ(text_of(run("use")), kNoRequest);
  EXPECT_EQ(sent("/receipt"), 0u);
  EXPECT_EQ(sent("/status"), 26u) << "25 polls plus the one pending request";
}

// If the authenticator cannot be removed or the domain cannot be disabled, a private key could
// stay usable in the browser. The operation then closes the browser, and its error text replaces
// the success although the credential was stored.
TEST_F(PasskeyOperation, FailedCleanUpStopsTheAccountsOwnBrowser) {
  struct StopCase {
    std::string name;
    std::string failing;
    // Whether the process ends when close_browser is called. If it survives, the text must say
    // that the stop is not confirmed.
    bool dies;
    std::string expected;
  };
  const std::vector<StopCase> cases = {
      {"removal fails after a stored registration", "WebAuthn.removeVirtualAuthenticator", true, kCleanupStopped},
      {"disable fails", "WebAuthn.disable", true, kCleanupStopped},
      {"browser survives the close", "WebAuthn.removeVirtualAuthenticator", false, kStopUnconfirmed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cloud.clear_requests();
    alive = true;
    // Set after SetUp, which puts it back to true.
    close_kills = c.dies;
    browser.failing.insert(c.failing);
    EXPECT_EQ(text_of(run("register")), c.expected);
    EXPECT_EQ(sent("/store"), 1u) << "the cloud had already stored it";
    // In this test the ticket is closed in each row, including the one where the browser survives.
    EXPECT_EQ(sent("/cancel"), 1u);
    EXPECT_EQ(closes, std::vector<std::string>{"shop1:4242"});
  }
}

// Adding the authenticator fails and so does the disable that should follow. In the first half the
// stop works: the caller still gets the original DevTools error, and the ticket is cancelled.
TEST_F(PasskeyOperation, AddFailureWithFailedDisableStopsTheBrowserBeforeCancelling) {
  browser.failing = {"WebAuthn.addVirtualAuthenticator", "WebAuthn.disable"};
  EXPECT_EQ(text_of(run("register")),
            R"(CDP 错误 [WebAuthn.addVirtualAuthenticator]: {"code":-32000,"message":"refused"})");
  EXPECT_EQ(closes, std::vector<std::string>{"shop1:4242"});
  EXPECT_EQ(sent("/cancel"), 1u);

  // Same failures again, but now the process survives the close. The unconfirmed stop takes the
  // place of the DevTools error.
  SetUp();
  cloud.clear_requests();
  close_kills = false;
  browser.failing = {"WebAuthn.addVirtualAuthenticator", "WebAuthn.disable"};
  EXPECT_EQ(text_of(run("register")), kStopUnconfirmed);
  EXPECT_EQ(sent("/cancel"), 0u) << "a stop that failed sends nothing more";
}

// The first operation is held inside its confirmation while a second one starts. The second must
// be refused at once rather than wait, even though it is for another account.
TEST_F(PasskeyOperation, OneOperationAtATimeAcrossAccounts) {
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, release = false;
  deps.confirm_presence = [&] {
    std::unique_lock lock(m);
    // Tells the test that the first operation has reached the dialog and so holds the permit.
    // Starting the second one earlier would leave the order to chance.
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return false;  // the dialog ran out its time
  };
  // Written by the runner thread and read only after join(), so it needs no lock.
  std::optional<Result<Json>> first;
  std::thread runner([&] { first = run("register"); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asked; }));
  }
  // There is no entry for shop2 in the shared state. Getting the busy text and not the
  // start-the-browser text shows that the permit is checked before the account.
  OperationRequest other{"shop2", "T1", "use", std::nullopt, std::nullopt};
  auto second = testsupport::block_on(manage_account_passkey(testsupport::run_time(), other, deps));
  EXPECT_EQ(text_of(second), kBusy);
  {
    std::lock_guard lock(m);
    // Changed under the lock, so the waiting dialog cannot miss it between testing the condition
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  runner.join();
  EXPECT_EQ(text_of(*first), kPresenceDenied);
  // Replaced after the join, when no other thread reads deps. The run that follows succeeds, so a
  // refused confirmation gives the permit back.
  deps.confirm_presence = [] { return true; };
  EXPECT_TRUE(run("register"));
}

// Three more targets join the list: a page with a user name in its address, a page without an id,
// and an iframe. The first and the last are dropped, while the page without an id stays and is
// listed with null.
TEST_F(PasskeyOperation, ListsOnlyPasskeyPages) {
  targets.push_back({{"id", "T-user"}, {"type", "page"}, {"url", "https://me@www.amazon.com/"}});
  targets.push_back({{"type", "page"}, {"url", "https://sellercentral.amazon.com/home"}});
  targets.push_back({{"id", "T-frame"}, {"type", "iframe"}, {"url", "https://www.amazon.com/frame"}});
  serve_targets();
  auto listed = testsupport::block_on(account_passkey_targets(testsupport::run_time(), "shop1", deps));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->dump(),
            R"([{"id":"T1","origin":"https://www.amazon.com","title":"Amazon"},)"
            R"({"id":null,"origin":"https://sellercentral.amazon.com","title":null}])");
  // The listing checks the account id as well and fails with the same text as an operation would.
  auto refused = testsupport::block_on(account_passkey_targets(testsupport::run_time(), "a.b", deps));
  EXPECT_EQ(text_of(refused), kAccountIdInvalid);
}

// TEST_F takes the suite name from the class, so this empty class gives the stop tests a suite of
// their own on the same fixture.
class ForcedStop : public PasskeyOperation {};

// Calls the stop directly, without an operation around it. The rows show its order: a process that
// is gone counts as success, then the shared state must still list the account with the same pid,
// and only then is the browser closed and watched until it disappears.
TEST_F(ForcedStop, ChecksOwnershipThenConfirmsTheProcessIsGone) {
  struct StopCase {
    std::string name;
    std::function<void(ForcedStop&)> arrange;
    std::string expected;  // empty: success
    // 0 shows that the decision was made before close_browser was called, which matters most where
    // the pid may by now belong to someone else.
    std::size_t closes;
  };
  // In the third row the entry names 999 while the caller asks to stop 4242, so nothing may be
  // closed.
  const std::vector<StopCase> cases = {
      {"process already gone", [](ForcedStop& t) { t.alive = false; }, "", 0},
      {"no entry for the account", [](ForcedStop&) { (void)browser_registry::remove_from_shared_state("shop1"); },
       kStopOwnerChanged, 0},
      {"entry now names another process",
       [](ForcedStop& t) { write_entry({{"sessionId", "s1"}, {"cdpPort", t.devtools.port()}, {"pid", 999}}); },
       kStopProcessChanged, 0},
      {"closed and gone", [](ForcedStop&) {}, "", 1},
      {"still alive after ten checks", [](ForcedStop& t) { t.close_kills = false; }, kStopUnconfirmed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the account's entry again, which earlier rows removed or pointed at another process.
    SetUp();
    alive = true;
    close_kills = true;
    closes.clear();
    slept = 0ms;
    c.arrange(*this);
    auto stopped = testsupport::block_on(stop_owned_browser(testsupport::run_time(), "shop1", kPid, deps));
    EXPECT_EQ(stopped ? std::string() : stopped.error().message, c.expected);
    EXPECT_EQ(closes.size(), c.closes);
    if (c.expected == kStopUnconfirmed) {
      // Ten checks with 100 ms each, one second in total, before the stop is reported as
      // unconfirmed.
      EXPECT_EQ(slept, 10 * 100ms);
    }
  }
}

}  // namespace
}  // namespace vorlix::passkeys
