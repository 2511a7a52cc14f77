// The standard WebAuthn half of a passkey operation against Debian's chromium: the
// operation talks to a DevTools peer that answers the managed methods (only the
// maker's browser has them) itself and hands every standard WebAuthn command to a real
// chromium page. A credential from the fake cloud goes into chromium's virtual
// authenticator, is read back from it, and is gone with the authenticator at the end.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/fake_devtools.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::passkeys {
namespace {

using json::Json;
using testsupport::Reply;
using testsupport::Send;

constexpr char kPasskeys[] = "/api/v1/seller/shops/shop1/passkeys";

// A fresh P-256 key as base64 PKCS#8, the form the WebAuthn domain takes.
std::string p256_pkcs8_base64() {
  // On failure the function returns empty text, which the test checks before it builds a
  // credential from it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return {};
  // This builds a second object beside the key, so both have to be freed.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself and the caller must release it. A failed
  // conversion gives -1 and skips the encoding.
  const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
  std::string out;
  if (len > 0) {
    // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
    // also writes a closing NUL. For 100 bytes that is 4 * 34 + 1 = 137; the returned length, 136,
    // leaves the NUL out, so the second resize trims it.
    out.resize(4 * ((static_cast<std::size_t>(len) + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, len);
    out.resize(static_cast<std::size_t>(written));
  }
  // These calls accept null, so the failed conversion and the good path share one clean-up.
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

// Tells the peer which commands it must answer itself, because a standard chromium would refuse
// them.
bool managed(const std::string& method) {
  static const std::set<std::string> kManaged = {"WebAuthn.getManagedPolicy", "WebAuthn.setManagedOperation",
                                                 "WebAuthn.getManagedRequest", "WebAuthn.resolveManagedRequest"};
  return kManaged.contains(method);
}

// Runs a whole "use" operation with commands passing through the peer, then looks at three things:
// what chromium listed while the operation ran, the order of the forwarded commands, and whether
// the authenticator still exists afterwards. No page ever asks for a passkey here, so the
// operation is expected to end in an error.
TEST(PasskeyWithChromium, ConsumedCredentialIsInstalledReadBackAndRemoved) {
  testsupport::TempHome home;
  testsupport::Chromium chromium;
  ASSERT_TRUE(chromium.ok()) << chromium.error();
  auto rt = testsupport::run_time();

  auto listed = testsupport::block_on(cdp::list_targets(rt.blocking, chromium.address(), std::chrono::seconds(10)));
  ASSERT_TRUE(listed && listed->is_array()) << (listed ? listed->dump() : listed.error().message());
  std::string page_id;
  for (const auto& t : *listed) {
    // With several pages open the last one wins. If there is none the id stays empty and the
    // assertion below ends the test.
    if (t.value("type", "") == "page") page_id = t.value("id", "");
  }
  ASSERT_FALSE(page_id.empty());
  // This connection belongs to the test and goes straight to chromium. The operation gets a
  // different address, the peer's, further down.
  auto opened = testsupport::block_on(cdp::open_session(rt.blocking, chromium.page_ws(page_id)));
  ASSERT_TRUE(opened) << opened.error().message();
  cdp::CdpSession& page = *opened;

  // The handler fills these records while the operation runs, so both sides take the lock. They
  // are declared before the peer, and therefore outlive it and the handler that refers to them.
  std::mutex mutex;
  std::vector<Json> read_back;  // what chromium's getCredentials answered
  std::vector<std::string> forwarded;
  Json authenticator;  // chromium's id of the operation's authenticator
  testsupport::FakeDevtools peer;
  peer.on_message([&](const std::string&, const Json& request) {
    const std::string method = request.value("method", "");
    // DevTools pairs answers with commands by id, so the caller's id is put back on whatever
    // chromium answered under an id of its own.
    auto reply = [&](Json result) { return std::vector{Send::json({{"id", request.at("id")}, {"result", result}})}; };
    // The operation checks the origin of the frame, and the test never sends the real page to the
    // marketplace, so this answer is made up.
    if (method == "Page.getFrameTree") return reply({{"frameTree", {{"frame", {{"url", "https://www.amazon.com/"}}}}}});
    // Must come before the managed() check, which would answer with an empty object. The operation
    // refuses a browser that reports no binding version.
    if (method == "WebAuthn.getManagedPolicy") return reply({{"managedRequestBindingVersion", 1}});
    // For getManagedRequest an empty object carries no requestId, so each poll finds nothing
    // pending.
    if (managed(method)) return reply(Json::object());
    // Runs before the lock is taken, so the mutex is not held while chromium works.
    auto answer = testsupport::block_on(cdp::send_recv(page, method, request.value("params", Json::object())));
    std::lock_guard lock(mutex);
    forwarded.push_back(method);
    if (!answer) {
      // A refusal by chromium is handed on as a DevTools error, so the operation sees it as it
      // would from a browser it talks to directly.
      return std::vector{Send::json({{"id", request.at("id")}, {"error", {{"code", -32000}, {"message", answer.error().message()}}}})};
    }
    if (method == "WebAuthn.getCredentials") read_back.push_back(*answer);
    // If chromium gave no id this becomes null, which the is_string check near the end catches.
    if (method == "WebAuthn.addVirtualAuthenticator") authenticator = answer->value("authenticatorId", Json());
    return reply(*answer);
  });
  // The tab's debugging address points back at the peer. That is what routes the operation's
  // commands through the handler above instead of straight to chromium.
  peer.on_http("/json", {200, Json::array({{{"id", "T1"}, {"type", "page"}, {"url", "https://www.amazon.com/"},
                                            {"webSocketDebuggerUrl", peer.ws("/devtools/page/T1")}}})
                                  .dump()});
  // The port is the peer's but the pid is chromium's, so the entry names a live process.
  ASSERT_TRUE(browser_registry::write_shared_state(
      {{"shop1", Json{{"profileId", "p1"}, {"sessionId", "s1"}, {"cdpPort", peer.port()}, {"pid", chromium.pid()}}}}));

  session::Session s;
  s.access_token = "user-token";
  s.refresh_token = "r";
  // One hour ahead, in milliseconds. A session close to its end would be refused before the cloud
  // is asked.
  s.expires_at = session::now_ms() + 3'600'000;
  s.updated_at = session::now_ms();
  s.updated_by = "test";
  ASSERT_TRUE(session::store::write_to(session::store::session_file(), s));

  const std::string key = p256_pkcs8_base64();
  ASSERT_FALSE(key.empty());
  const Json credential = {{"credentialId", "Y3BfQCRabFtkqK2t"}, {"isResidentCredential", true},
                           {"rpId", "amazon.com"},             {"privateKey", key},
                           {"signCount", 5},                   {"userHandle", "dXNlci0x"}};
  testsupport::FakeCloud cloud;
  const std::string base = std::string(kPasskeys);
  cloud.on("POST", base + "/begin", Reply::json(200, R"({"ticket":"tk","rpId":"amazon.com","profileId":"p1"})"));
  // The origin has to equal the one the faked frame tree reports, and rpId the one from /begin, or
  // the operation stops before it installs the credential.
  cloud.on("POST", base + "/consume",
           Reply::json(200, Json{{"origin", "https://www.amazon.com"}, {"credential", credential}}.dump()));
  cloud.on("POST", base + "/status", Reply::json(200, "{}"));
  cloud.on("POST", base + "/cancel", Reply::json(200, "{}"));

  // The confirmation and the waiting are replaced, so no dialog opens and the polls follow each
  // other without delay.
  Deps deps = default_deps();
  deps.cloud = cloud_client::Endpoint(cloud.base() + "/api/v1");
  deps.confirm_presence = [] { return true; };
  deps.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  OperationRequest request{"shop1", "T1", "use", "pk-1", std::nullopt};
  auto outcome = testsupport::block_on(manage_account_passkey(rt, request, deps));

  // The page never asked, so the count never moved: the operation gives up.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kNoRequest);
  // Held to the end of the test. That works because the commands below go straight to chromium and
  // not through the handler, which takes the same mutex.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(read_back.empty()) << "chromium was never asked for its credentials";
  // The first listing is enough: it was taken after the credential went in and before anything
  // could have used it.
  const Json listed_back = read_back.front().at("credentials");
  ASSERT_EQ(listed_back.size(), 1u) << listed_back;
  EXPECT_EQ(listed_back[0].at("credentialId"), credential.at("credentialId"));
  EXPECT_EQ(listed_back[0].at("rpId"), "amazon.com");
  EXPECT_EQ(listed_back[0].at("signCount"), 5);
  EXPECT_EQ(listed_back[0].at("userHandle"), credential.at("userHandle"));
  // The WebAuthn domain has to be enabled before chromium accepts an authenticator, and disabling
  // it is the last step of the clean-up.
  EXPECT_EQ(forwarded.front(), "WebAuthn.enable");
  EXPECT_EQ(forwarded.back(), "WebAuthn.disable");
  EXPECT_EQ(cloud.requests_to(base + "/cancel").size(), 1u);

  // The authenticator and the credential in it are gone from the browser.
  auto enabled = testsupport::block_on(cdp::send_recv(page, "WebAuthn.enable", Json{{"enableUI", false}}));
  // The operation left the domain disabled. Without enabling it again, the refusal expected below
  // could come from that and not from the missing authenticator.
  ASSERT_TRUE(enabled) << enabled.error().message();
  // A null id would be refused as well, and the next check would then pass for the wrong reason.
  ASSERT_TRUE(authenticator.is_string());
  auto gone = testsupport::block_on(cdp::send_recv(page, "WebAuthn.getCredentials", Json{{"authenticatorId", authenticator}}));
  // The streamed part is evaluated only when the check fails, which is exactly when gone holds a
  // value to dump.
  EXPECT_FALSE(gone) << "the authenticator still lists " << gone->dump();
  (void)testsupport::block_on(cdp::send_recv(page, "WebAuthn.disable", Json::object()));
}

}  // namespace
}  // namespace vorlix::passkeys
