#pragma once
// A parent account's browser as a running launch leaves it: a real headless chromium
// whose host names all lead to a loopback HTTPS page server, registered in state.json,
// with its sync coordinator, beside a loopback HTTPS cloud. The clock is moved by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vorlix/testsupport/manual_wall_clock.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/attached_accounts/cloud.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/json/json.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fixture_browser.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::attached_accounts::testing {

using Json = json::Json;
using testsupport::eventually;
using testsupport::ManualWallClock;
using testsupport::block_on;

inline testsupport::Reply html(std::string body) {
  return testsupport::Reply{200, std::move(body), {{"content-type", "text/html"}}};
}

// The test's own DevTools calls wait as long as a loaded machine needs: a reply that
// takes longer than the product's limits must not read as a page without content.
inline cdp::Limits patient_limits() {
  cdp::Limits limits;
  limits.lookup = std::chrono::seconds(120);
  limits.reply = std::chrono::seconds(120);
  limits.socket.connect = std::chrono::seconds(120);
  limits.socket.send = std::chrono::seconds(120);
  return limits;
}

inline Json call(const std::string& endpoint, const std::string& method, Json params) {
  auto run = [](std::string endpoint, std::string method, Json params) -> boost::asio::awaitable<Json> {
    auto s = co_await cdp::cdp_connect(testsupport::run_time().blocking, endpoint, patient_limits());
    if (!s) co_return Json{{"error", s.error().message()}};
    auto r = co_await cdp::send_recv(*s, method, std::move(params));
    co_await cdp::close(std::move(*s));
    if (!r) co_return Json{{"error", r.error().message()}};
    co_return *r;
  };
  return block_on(run(endpoint, method, std::move(params)));
}

struct ParentBrowser : ::testing::Test {
  testsupport::TempHome home;
  testsupport::FakeCloud cloud{testsupport::FakeCloudOptions{.tls = true}};
  testsupport::FakeCloud pages{testsupport::FakeCloudOptions{.tls = true}};
  testsupport::Chromium browser{testsupport::every_host_at(pages.port())};
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(session::now_ms());
  sync_engine::Registry sync;
  std::shared_ptr<sync_engine::Coordinator> coordinator;
  std::string parent_page;

  std::string api() const { return cloud.base() + "/api/v1"; }
  CloudAccess cloud_access() const { return CloudAccess{cloud_client::Endpoint(api(), {.ca_file = cloud.ca_file()})}; }

  void SetUp() override {
    ASSERT_TRUE(browser.ok()) << browser.error();
    pages.on("GET", "/home", html("<html><body>parent</body></html>"));
    auto created = call(browser.browser_ws(), "Target.createTarget", {{"url", "https://www.parent.test/home"}});
    ASSERT_TRUE(created.contains("targetId")) << created.dump();
    parent_page = created["targetId"].get<std::string>();
    register_parent("sess-1");
    coordinator = sync.begin(cookie_sync::SyncEnv{testsupport::run_time(), clock}, "parent1", "prof-1", std::nullopt,
                             "launch-token", false);
  }

  void register_parent(const std::string& session_id, bool temporary = false) {
    browser_registry::LaunchedBrowser b;
    b.account_id = "parent1";
    b.profile_id = "prof-1";
    b.session_id = session_id;
    b.cdp_port = static_cast<std::uint16_t>(browser.port());
    b.pid = static_cast<std::uint32_t>(browser.pid());
    b.cdp_url = browser.base();
    b.launched_by = "vorlix";
    b.temporary = temporary;
    ASSERT_TRUE(browser_registry::upsert_shared_state(b));
  }

  browser_registry::BrowserState parent_entry() const { return browser_registry::get_browser_state("parent1").value(); }

  void sign_in_session() {
    session::Session s;
    s.access_token = "user-token";
    s.refresh_token = "r";
    s.expires_at = session::now_ms() + 3600 * 1000;
    s.updated_at = session::now_ms();
    ASSERT_TRUE(session::store::write_unlocked(s));
  }

  // Cookies the way a page's server sets them, straight into the jar.
  void set_cookies(const std::vector<std::pair<std::string, std::string>>& name_domain) {
    Json list = Json::array();
    for (const auto& [name, domain] : name_domain) {
      list.push_back({{"name", name}, {"value", "v-" + name}, {"domain", domain}, {"path", "/"}});
    }
    auto r = call(browser.page_ws(parent_page), "Network.setCookies", {{"cookies", list}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }

  // The jar as name@domain texts, sorted.
  std::vector<std::string> jar() {
    auto r = call(browser.page_ws(parent_page), "Network.getAllCookies", Json::object());
    std::vector<std::string> out;
    for (const auto& c : r["cookies"]) out.push_back(c["name"].get<std::string>() + "@" + c["domain"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Json> bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : cloud.requests_to(path)) out.push_back(Json::parse(r.body));
    return out;
  }

  // Runs `work` to its end while every wait of exactly `tick` on the manual clock is
  // let through after a short real pause (pages load in real time).
  template <class T>
  T run_ticking(boost::asio::awaitable<T> work, std::chrono::milliseconds tick) {
    auto done = boost::asio::co_spawn(testsupport::run_time().io, std::move(work), boost::asio::use_future);
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (clock->sleeping(tick) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clock->advance(tick);
      }
    }
    return done.get();
  }
};

}  // namespace vorlix::attached_accounts::testing
