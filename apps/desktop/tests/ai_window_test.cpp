// The AI workspace in the real window, through WebKitGTK's WebDriver: the native core
// finds a running agent gateway (a stand-in on loopback, run by Node, that checks the
// connect request's Ed25519 device signature with Node's own crypto), the workspace signs
// its handshake in WebKitGTK and a chat message goes round. Both signers run: the web
// view's own WebCrypto Ed25519 where WebKitGTK has it, and the library the workspace falls
// back to where an engine has none (shown by making this one refuse Ed25519 keys).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app_window.h"
#include "vorlix/json/json.h"
#include "vorlix/session/ipc.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/front_cloud.h"
#include "vorlix/testsupport/peer_process.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/webdriver.h"
#include "vorlix/testsupport/xvfb.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kGatewayToken[] = "gw-window-token";

// The stand-in gateway in a Node process of its own (tests/support/windowGateway.ts),
// leading a session and group of its own as the started gateway does.
class WindowGateway {
 public:
  WindowGateway()
      : peer_("setsid", {VORLIX_TEST_NODE, "--no-warnings", std::string(VORLIX_FRONTEND_DIR) + "/tests/support/windowGateway.ts",
                         kGatewayToken}) {
    if (!peer_.error().empty()) return;
    auto first = peer_.line();
    if (first && first->starts_with("ready ")) port_ = std::stoi(first->substr(6));
  }
  ~WindowGateway() { peer_.close_input(); }

  std::optional<int> port() const { return port_; }
  pid_t pid() const { return peer_.pid(); }

  // What it saw so far: {connects [{ok, reason, deviceId}], probes, methods}.
  Json state() {
    if (!peer_.say("state\n")) return Json::object();
    auto line = peer_.line();
    if (!line) return Json::object();
    auto parsed = json::parse(*line);
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }

 private:
  testsupport::PeerProcess peer_;
  std::optional<int> port_;
};

// Publishes the gateway as the native core finds a running one: its pid, port, token and
// the user it serves in the runtime directory.
void publish_gateway(pid_t pid, int port, const std::string& user_key) {
  const fs::path runtime = fs::path(std::getenv("HOME")) / ".vorlix" / "runtime";
  fs::create_directories(runtime);
  std::ofstream(runtime / "openclaw.pid") << pid;
  std::ofstream(runtime / "openclaw.port") << port;
  std::ofstream(runtime / "openclaw.token") << kGatewayToken;
  std::ofstream(runtime / "openclaw.userkey") << user_key;
}

void go_to(testsupport::WebDriver& driver, const std::string& path) {
  ASSERT_TRUE(driver.script("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));",
                            Json::array({path})));
}

// The connect checks the gateway made, as {ok, reason, deviceId}.
Json connects(WindowGateway& gateway) {
  auto state = gateway.state();
  return state.contains("connects") ? state["connects"] : Json::array();
}

// Counts the page's WebCrypto signatures by algorithm; `refuse_ed25519` makes the engine
// refuse Ed25519 keys as one without it does.
constexpr char kEngineScript[] = R"js(
  const refuse = arguments[0];
  const subtle = SubtleCrypto.prototype;
  if (!window.__realSign) { window.__realSign = subtle.sign; window.__realImport = subtle.importKey; }
  window.__signedWith = [];
  subtle.sign = function (algorithm, ...rest) {
    window.__signedWith.push(typeof algorithm === 'string' ? algorithm : algorithm.name);
    return window.__realSign.call(this, algorithm, ...rest);
  };
  subtle.importKey = function (format, data, algorithm, ...rest) {
    const name = typeof algorithm === 'string' ? algorithm : algorithm.name;
    if (refuse && String(name).toLowerCase() === 'ed25519') return Promise.reject(new DOMException('Unrecognized name', 'NotSupportedError'));
    return window.__realImport.call(this, format, data, algorithm, ...rest);
  };
)js";

TEST(AiWindow, TheWorkspaceSignsItsGatewayHandshakeInWebKit) {
  testsupport::Xvfb display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  ASSERT_EQ(::access(VORLIX_TEST_NODE, X_OK), 0) << VORLIX_TEST_NODE << " is missing: run scripts/setup.sh";
  WindowGateway gateway;
  ASSERT_TRUE(gateway.port()) << "the stand-in gateway did not start";
  testsupport::FrontCloud cloud;
  cloud.add_user({.sub = "aia", .company = "Acme", .username = "aia", .password = "pw-aia-1", .display_name = "Aia",
                  .orgs = {{"e1", "Acme"}}, .scopes = {"launcher:seller:read", "platform:openclaw:read"}});

  AppWindow window(cloud.api());
  ASSERT_TRUE(window.start());
  auto& driver = window.driver();
  ASSERT_TRUE(driver.password_sign_in("Acme", "aia", "pw-aia-1")) << driver.url();
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=shell]"); })) << driver.path();
  ASSERT_TRUE(window.decline_password_offer());

  std::string user_key;
  ASSERT_TRUE(testsupport::eventually([&] {
    auto view = session::ipc::read_session_credential();
    if (view && !view->logged_out) user_key = view->user_key;
    return !user_key.empty();
  }))
      << "no session stored";
  publish_gateway(gateway.pid(), *gateway.port(), user_key);

  // Whether this WebKitGTK has Ed25519 in WebCrypto, asked before anything is patched.
  ASSERT_TRUE(driver.script(
      "window.__engineEd25519 = 'asking'; crypto.subtle.generateKey({name: 'Ed25519'}, false, ['sign'])"
      ".then(() => { window.__engineEd25519 = 'yes'; }, () => { window.__engineEd25519 = 'no'; });"));
  std::string engine;
  ASSERT_TRUE(testsupport::eventually([&] {
    engine = script_text(driver, "return window.__engineEd25519;");
    return engine == "yes" || engine == "no";
  }));
  RecordProperty("webkit_webcrypto_ed25519", engine);

  struct Case {
    const char* name;
    bool refuse_ed25519;
    bool chat;
  };
  const Case cases[] = {
      {"the engine as it is", false, true},
      {"an engine that refuses Ed25519 keys", true, false},
  };
  std::string previous_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh identity each time, so each signer derives its key as well as signing.
    go_to(driver, "/accounts");
    ASSERT_TRUE(testsupport::eventually([&] { return !driver.shown("[data-testid=gateway-status]"); }));
    ASSERT_TRUE(driver.script("localStorage.removeItem('vorlix.openclaw.device.v1');"));
    ASSERT_TRUE(driver.script(kEngineScript, Json::array({c.refuse_ed25519})));
    const std::size_t seen = connects(gateway).size();

    go_to(driver, "/ai");
    // The badge carries the link's state; its text is the person's words for it.
    ASSERT_TRUE(testsupport::eventually([&] { return script_text(driver, "const e = document.querySelector('[data-testid=gateway-status]'); return e ? e.dataset.status : '';") == "open"; },
                                        120s))
        << "status " << script_text(driver, "const e = document.querySelector('[data-testid=gateway-status]'); return e ? e.dataset.status + ' ' + e.textContent : 'none';")
        << "; gateway saw " << gateway.state().dump();

    // The gateway accepted the signed handshake of the identity the page keeps.
    const Json checks = connects(gateway);
    ASSERT_GT(checks.size(), seen) << checks.dump();
    const Json& last = checks.back();
    EXPECT_TRUE(last.value("ok", false)) << checks.dump();
    auto stored = json::parse(script_text(driver, "return localStorage.getItem('vorlix.openclaw.device.v1') || '';"));
    ASSERT_TRUE(stored && stored->is_object()) << "no device identity stored";
    EXPECT_EQ(last.value("deviceId", ""), stored->value("id", ""));
    EXPECT_NE(stored->value("id", ""), previous_id);
    previous_id = stored->value("id", "");

    // Which signer ran: WebCrypto's Ed25519 leaves its trace, the library signs without it.
    const bool engine_signs = !c.refuse_ed25519 && engine == "yes";
    const std::string signed_with = script_text(driver, "return window.__signedWith.join(',');");
    EXPECT_EQ(signed_with.find("Ed25519") != std::string::npos, engine_signs) << "signed with [" << signed_with << "]";

    if (c.chat) {
      // A message goes to the gateway and its streamed answer shows.
      auto typed = driver.send_keys("[data-testid=chat-input]", std::string("hello from webkit") + kEnter);
      ASSERT_TRUE(typed) << typed.error().message;
      EXPECT_TRUE(testsupport::eventually(
          [&] {
            return script_text(driver, "return [...document.querySelectorAll('[data-testid=message-assistant]')].map((m) => m.textContent).join('|');")
                       .find("echo: hello from webkit") != std::string::npos;
          },
          60s))
          << gateway.state().dump();
      window.keep("ai-workspace.png");
    }
  }
}

}  // namespace
}  // namespace vorlix::desktop
