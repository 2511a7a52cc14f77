/*
 * Runs a Chromium whose host lookups all lead to one local port and controls its tabs over
 * DevTools. Opening a tab creates a target through the browser's socket, records its id under the
 * mutex, then polls the page's own socket until the document has loaded. The socket address that
 * open returns is what navigate and eval take. Public calls block on coroutines, and destruction
 * closes the recorded tabs.
 */
#include "vorlix/testsupport/fixture_browser.h"

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/devtools_call.h"

namespace vorlix::testsupport {
namespace {

namespace asio = boost::asio;
using json::Json;

asio::awaitable<Result<Json>> evaluate(std::string ws, std::string expression) {
  auto session = co_await cdp::cdp_connect(run_time().blocking, ws);
  if (!session) co_return fail(session.error().message());
  auto value = co_await cdp::cdp_eval(*session, expression);
  // Closed before the value is examined, so a failed evaluation ends the session too.
  co_await cdp::close(std::move(*session));
  if (!value) co_return fail(value.error().message());
  co_return std::move(*value);
}

// Polls the tab until it shows `url` completely loaded.
asio::awaitable<Status> wait_loaded(std::string ws, std::string url) {
  using namespace std::chrono_literals;
  auto session = co_await cdp::cdp_connect(run_time().blocking, ws);
  if (!session) co_return fail(session.error().message());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Status outcome;
  for (;;) {
    auto state = co_await cdp::cdp_eval(*session, "document.readyState + ' ' + location.href");
    if (state && *state == Json("complete " + url)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      outcome = fail("page did not load: " + url);
      break;
    }
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await cdp::close(std::move(*session));
  co_return outcome;
}

}  // namespace

std::vector<std::string> every_host_at(int port) {
  return {"--host-resolver-rules=MAP * 127.0.0.1:" + std::to_string(port), "--ignore-certificate-errors"};
}

// Each initializer reads the member before it, and members initialize in declaration order, so the
// header must keep these three in this order.
FixtureBrowser::FixtureBrowser(const std::filesystem::path& pages)
    : own_pages_(std::make_unique<HttpsPages>(pages)), pages_port_(own_pages_->port()), chromium_(every_host_at(pages_port_)) {}

FixtureBrowser::FixtureBrowser(int pages_port) : pages_port_(pages_port), chromium_(every_host_at(pages_port)) {}

FixtureBrowser::~FixtureBrowser() { close_tabs(); }

// Tells an absent binary from other start failures by the exact error text.
bool FixtureBrowser::missing() const { return chromium_.error() == "no " + chromium_binary().string(); }

Result<std::string> FixtureBrowser::open_tab(const std::string& url) {
  if (!ok()) return fail("no browser: " + error());
  auto created = block_on(devtools_call(chromium_.browser_ws(), "Target.createTarget", Json{{"url", url}}));
  if (!created) return std::unexpected(created.error());
  if (!created->is_object() || !created->contains("targetId") || !(*created)["targetId"].is_string()) {
    return fail("no target in " + created->dump());
  }
  auto target = (*created)["targetId"].get<std::string>();
  // Locked only after the blocking call, so a slow tab does not hold up others.
  std::lock_guard lock(mutex_);
  targets_.push_back(target);
  return target;
}

Result<std::string> FixtureBrowser::open(const std::string& url) {
  auto target = open_tab(url);
  if (!target) return target;
  auto ws = chromium_.page_ws(*target);
  // On failure the tab stays recorded, and close_tabs still closes it.
  if (auto loaded = block_on(wait_loaded(ws, url)); !loaded) return std::unexpected(loaded.error());
  return ws;
}

Status FixtureBrowser::navigate(const std::string& ws, const std::string& url) {
  auto navigated = block_on(devtools_call(ws, "Page.navigate", Json{{"url", url}}));
  if (!navigated) return std::unexpected(navigated.error());
  return block_on(wait_loaded(ws, url));
}

Result<Json> FixtureBrowser::eval(const std::string& ws, const std::string& expression) {
  return block_on(evaluate(ws, expression));
}

void FixtureBrowser::close_tabs() {
  std::vector<std::string> targets;
  {
    std::lock_guard lock(mutex_);
    // Taking the list out under the lock lets the blocking calls below run without it, and a
    // second call finds nothing left to close.
    targets.swap(targets_);
  }
  if (!ok()) return;
  for (const auto& target : targets) {
    (void)block_on(devtools_call(chromium_.browser_ws(), "Target.closeTarget", Json{{"targetId", target}}));
  }
}

}  // namespace vorlix::testsupport
