// The account guard on a real chromium whose marketplace host leads to a loopback page:
// protection on and off, the acknowledgement, and the end when the session changes.

#include "fixture.h"
#include "vorlix/attached_accounts/account_guard.h"

namespace vorlix::attached_accounts {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr char kPolicy[] = "/api/v1/seller/shops/parent1/session-policy";
constexpr char kAck[] = "/api/v1/seller/shops/parent1/protection-ack";

// Only the first input meets every condition: it is marked as filled, has a value, is visible and
// can be edited. Each of the others misses one: empty has no value, hidden is not displayed, own
// is already read-only, plain has no mark.
constexpr char kSignIn[] = R"(<html><body>
<input id="filled" data-vorlix-credential-filled="1" value="a@b.c">
<input id="empty" data-vorlix-credential-filled="1" value="">
<input id="hidden" data-vorlix-credential-filled="1" value="x" style="display:none">
<input id="own" data-vorlix-credential-filled="1" value="y" readonly>
<input id="plain" value="z">
</body></html>)";

// Opens a marketplace sign-in page and a page of another host in the parent's browser and steps
// the guard with the test clock. A cycle counts as finished once the guard sleeps its 10 s again.
struct AccountGuard : ParentBrowser {
  std::string signin_page;

  void SetUp() override {
    ParentBrowser::SetUp();
    pages.on("GET", "/ap/signin", html(kSignIn));
    pages.on("GET", "/other", html(R"(<input id="filled" data-vorlix-credential-filled="1" value="a">)"));
    signin_page = open("https://sellercentral.amazon.com/ap/signin");
    open("https://www.parent.test/other");
  }

  // Waits for the load to complete, so the guard's first cycle does not meet a page whose inputs
  // are still missing.
  std::string open(const std::string& url) {
    auto created = call(browser.browser_ws(), "Target.createTarget", {{"url", url}});
    const auto id = created["targetId"].get<std::string>();
    EXPECT_TRUE(eventually([&] { return eval(id, "document.readyState") == "complete"; }));
    return id;
  }

  // returnByValue brings back the value itself and not a handle to an object in the page, so
  // arrays arrive as plain JSON.
  Json eval(const std::string& target, const std::string& expression) {
    auto r = call(browser.page_ws(target), "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    return r["result"]["value"];
  }

  // readOnly and the protection mark of each input, in page order.
  Json inputs(const std::string& target) {
    // One text per input, id:readOnly:marked, such as own:true:false for an input that is
    // read-only without being marked by the guard.
    return eval(target,
                "[...document.querySelectorAll('input')].map((i) => i.id + ':' + i.readOnly + ':' + "
                "i.hasAttribute('data-vorlix-field-protected'))");
  }

  // Called again in the middle of a test to change what the guard's next cycle reads.
  void policy(int status, Json body) { cloud.on("GET", kPolicy, testsupport::Reply::json(status, body.dump())); }

  std::future<Status> start(std::string base) {
    AccountGuardEnv env{testsupport::run_time(), cloud_access(), clock};
    env.request_limit = 120s;  // the cycles' requests, whatever the machine's load
    return boost::asio::co_spawn(testsupport::run_time().io,
                                 run_account_guard(env, "parent1", std::move(base), "user-jwt"), boost::asio::use_future);
  }

  // Lets the guard's wait end and waits for its next cycle to finish.
  void next_cycle() {
    clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return clock->sleeping(10s) == 1; }));
  }
};

TEST_F(AccountGuard, ProtectsFilledInputsWhileThePolicyAsksAndAcknowledgesIt) {
  policy(200, {{"loginFieldProtection", true}, {"version", 7}});
  // The added slash is what the request count further down tests: a doubled slash would make
  // another path.
  auto guard = start(api() + "/");
  ASSERT_TRUE(eventually([&] { return clock->sleeping(10s) == 1; }));
  // A cycle whose policy read or page visit failed on a loaded machine is simply
  // followed by the next one.
  for (int i = 0; i < 5 && inputs(signin_page)[0] != "filled:true:true"; ++i) next_cycle();
  // own is read-only through its own attribute and carries no mark, which shows that the guard
  // left it alone.
  EXPECT_EQ(inputs(signin_page), Json::array({"filled:true:true", "empty:false:false", "hidden:false:false",
                                              "own:true:false", "plain:false:false"}));
  EXPECT_EQ(eval(signin_page, "window.__vorlixLoginFieldProtection"), true);
  // Locking the field must leave the value already in it as it was.
  EXPECT_EQ(eval(signin_page, "document.getElementById('filled').value"), "a@b.c");
  auto other = call(browser.browser_ws(), "Target.getTargets", Json::object());
  for (const auto& t : other["targetInfos"]) {
    if (t["url"] == "https://www.parent.test/other") {
      EXPECT_EQ(inputs(t["targetId"].get<std::string>()), Json::array({"filled:false:false"})) << "not a marketplace page";
    }
  }
  auto acks = cloud.requests_to(kAck);
  // At least one, as every repeated cycle may acknowledge again; the last one is compared.
  ASSERT_GE(acks.size(), 1u);
  EXPECT_EQ(Json::parse(acks.back().body), (Json{{"sessionId", "sess-1"}, {"version", 7}}));
  EXPECT_EQ(acks.back().headers.at("authorization"), "Bearer user-jwt");
  // Counts each GET whatever its path, so a policy read sent to a wrong path would make the two
  // numbers differ.
  std::size_t gets = 0;
  for (const auto& r : cloud.requests()) gets += r.method == "GET";
  EXPECT_EQ(cloud.requests_to(kPolicy).size(), gets) << "the trailing slash does not double";
  // The request log is not cleared within this test, so the later steps compare against this
  // count.
  const auto acked = acks.size();

  // A failed policy read changes nothing and acknowledges nothing.
  policy(500, Json::object());
  // A single cycle is enough, since no change is expected that would have to be waited for.
  next_cycle();
  EXPECT_EQ(inputs(signin_page)[0], "filled:true:true");
  EXPECT_EQ(cloud.requests_to(kAck).size(), acked);

  // The text "true" is no switch: protection comes off, with no acknowledgement.
  policy(200, {{"loginFieldProtection", "true"}, {"version", 8}});
  next_cycle();
  // Taking the protection off needs a page visit as well, which may also fail under load, hence up
  // to five more cycles.
  for (int i = 0; i < 5 && inputs(signin_page)[0] != "filled:false:false"; ++i) next_cycle();
  EXPECT_EQ(inputs(signin_page)[0], "filled:false:false");
  // The flag has to be set to false: a deleted one would come back as null and not compare equal.
  EXPECT_EQ(eval(signin_page, "window.__vorlixLoginFieldProtection"), false);
  EXPECT_EQ(cloud.requests_to(kAck).size(), acked);

  // On again, without a version, with a signed-in user's fresh token.
  sign_in_session();
  policy(200, {{"loginFieldProtection", true}});
  next_cycle();
  // Waits for the acknowledgement count to grow and not for the inputs to change, as the
  // acknowledgement is what gets compared.
  for (int i = 0; i < 5 && cloud.requests_to(kAck).size() == acked; ++i) next_cycle();
  acks = cloud.requests_to(kAck);
  ASSERT_GT(acks.size(), acked);
  // A version absent from the policy is sent as an explicit null, not left out.
  EXPECT_EQ(Json::parse(acks.back().body), (Json{{"sessionId", "sess-1"}, {"version", nullptr}}));
  // The stored session's token takes the place of the user-jwt given at the start, which the
  // earlier acknowledgement carried.
  EXPECT_EQ(acks.back().headers.at("authorization"), "Bearer user-token");

  // A new launch of the account ends the guard at its next cycle.
  register_parent("sess-2");
  // next_cycle would not do here: it waits for the guard to sleep again, and this time the guard
  // returns.
  clock->advance(10s);
  ASSERT_EQ(guard.wait_for(60s), std::future_status::ready);
  // Ending because the session changed is a normal end, not an error.
  EXPECT_TRUE(guard.get());
}

TEST_F(AccountGuard, StartChecksRefuseBeforeAnythingIsSent) {
  // Overwrites one field and keeps the rest of the entry, so a row is refused for that field
  // alone.
  auto entry_with = [&](const char* key, Json value) {
    ASSERT_TRUE(browser_registry::update_shared_state([&](browser_registry::SharedState& s) {
      s["parent1"][key] = value;
      return true;
    }));
  };
  // The rows share one registry and run in order, so those after the removed entry register the
  // parent again before they change it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string base;
    std::string error;
  };
  const std::string http_base = "http://127.0.0.1:" + std::to_string(cloud.port()) + "/api/v1";
  const Case cases[] = {
      {"not a URL", [] {}, "api.vorlix", "API地址无效"},
      {"plain http on the production host", [] {}, http_base, "保护策略需要生产HTTPS API"},
      {"https on another host", [] {}, "https://localhost:1/api/v1", "保护策略需要生产HTTPS API"},
      {"no entry", [] { (void)browser_registry::remove_from_shared_state("parent1"); }, api(), "浏览器未运行"},
      {"session id null", [&] { register_parent("sess-1"); entry_with("sessionId", nullptr); }, api(), "会话未就绪"},
      {"port 0", [&] { register_parent("sess-1"); entry_with("cdpPort", 0); }, api(), "端口未就绪"},
      {"port absent",
       [&] {
         register_parent("sess-1");
         (void)browser_registry::update_shared_state([](browser_registry::SharedState& s) {
           s["parent1"].erase("cdpPort");
           return true;
         });
       },
       api(), "端口未就绪"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The clock is not advanced: the refusal has to come before the guard's first wait, or get()
    // would not return.
    auto r = start(c.base).get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // Looked at once after all the rows, so a request made by any of them would show here.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace vorlix::attached_accounts
