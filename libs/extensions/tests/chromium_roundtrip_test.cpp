// A profile written by a real browser survives archive, wipe and restore: an unpacked
// extension stores a value in chrome.storage.local and in IndexedDB, the browser is
// closed, the profile's archived paths are archived and deleted, the archive restored,
// and a new browser on the same profile reads both values back. The browser keeps
// such small stores in the leveldb journal alone, so this also shows the journal goes
// into the archive.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "vorlix/cdp/session.h"
#include "vorlix/extensions/archive.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::extensions {
namespace {

using namespace std::chrono_literals;
using json::Json;

// The string 'written' is returned only after the storage promise has settled and the
// transaction's oncomplete has fired. Waiting for the put request alone would be too early,
// because a request can succeed before its transaction commits.
constexpr std::string_view kWrite = R"JS((async () => {
  await chrome.storage.local.set({greeting: 'kept across machines'});
  const db = await new Promise((ok, no) => {
    const r = indexedDB.open('vorlix', 1);
    r.onupgradeneeded = () => r.result.createObjectStore('s');
    r.onsuccess = () => ok(r.result);
    r.onerror = () => no(r.error);
  });
  await new Promise((ok, no) => {
    const t = db.transaction('s', 'readwrite');
    t.objectStore('s').put('stored in IndexedDB', 'k');
    t.oncomplete = ok;
    t.onerror = () => no(t.error);
  });
  db.close();
  return 'written';
})())JS";

constexpr std::string_view kRead = R"JS((async () => {
  const s = await chrome.storage.local.get('greeting');
  const db = await new Promise((ok, no) => {
    const r = indexedDB.open('vorlix', 1);
    r.onupgradeneeded = () => r.result.createObjectStore('s');
    r.onsuccess = () => ok(r.result);
    r.onerror = () => no(r.error);
  });
  const v = await new Promise((ok, no) => {
    const r = db.transaction('s').objectStore('s').get('k');
    r.onsuccess = () => ok(r.result);
    r.onerror = () => no(r.error);
  });
  db.close();
  return {storage: s.greeting ?? null, idb: v ?? null};
})())JS";

// The extension lies at the same path in both runs, so the browser gives it the same id.
void write_extension(const fs::path& dir) {
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before a browser can read it.
  std::ofstream(dir / "manifest.json") << R"({"manifest_version":3,"name":"vorlix storage","version":"1.0",)"
                                          R"("permissions":["storage"],"background":{"service_worker":"sw.js"}})";
  std::ofstream(dir / "sw.js") << "self.ready = true;\n";
}

// Port 0 lets the system pick a free debugging port; callers get the real one through the object's
// address() and browser_ws(). Both runs must pass the same profile and extension paths, or the
// second browser would look at other storage.
std::unique_ptr<testsupport::Chromium> start_browser(const fs::path& profile, const fs::path& extension) {
  return std::make_unique<testsupport::Chromium>(testsupport::ChromiumOptions{
      .switches = std::vector<std::string>{"--no-first-run", "--disable-background-networking",
                                           "--disable-component-update", "--disable-sync",
                                           "--remote-debugging-port=0", "--user-data-dir=" + profile.string(),
                                           "--load-extension=" + extension.string(), "about:blank"}});
}

// Returns nothing when the target list can't be had or holds no extension worker. The string can
// also be empty, when the target carries no webSocketDebuggerUrl, so the caller tests for both.
boost::asio::awaitable<std::optional<std::string>> worker_ws(std::string host) {
  auto targets = co_await cdp::list_targets(testsupport::run_time().blocking, std::move(host), 2s);
  if (!targets || !targets->is_array()) co_return std::nullopt;
  for (const auto& t : *targets) {
    // Both tests are needed: a website can have a service worker as well, and an extension can
    // have pages that are not workers.
    if (t.value("type", "") == "service_worker" && t.value("url", "").starts_with("chrome-extension://")) {
      co_return t.value("webSocketDebuggerUrl", "");
    }
  }
  co_return std::nullopt;
}

// Opens a session of its own for each evaluation and returns failures as text, so callers need
// just one string comparison. A value comes back as dumped JSON: the boolean true is `true`, while
// the string written is `"written"` with its quotes.
boost::asio::awaitable<std::string> eval_in(std::string ws, std::string expression) {
  auto session = co_await cdp::open_session(testsupport::run_time().blocking, ws);
  if (!session) co_return "connect: " + session.error().message();
  auto value = co_await cdp::cdp_eval(*session, std::move(expression));
  // The session is closed before the result is looked at, so it ends in the same way whether the
  // evaluation worked or not.
  co_await cdp::close(std::move(*session));
  co_return value ? value->dump() : "eval: " + value.error().message();
}

// Waits until the extension's worker is listed and its script has run (it is listed
// before), then evaluates `expression` there once.
std::string eval_in_extension(const testsupport::Chromium& browser, std::string_view expression) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<std::string> ws;
  while (std::chrono::steady_clock::now() < deadline) {
    ws = testsupport::block_on(worker_ws(browser.address()));
    // Anything but `true` counts as not ready, including the "connect: " and "eval: " texts, so a
    // worker that can't be reached yet is just tried again.
    if (ws && !ws->empty() && testsupport::block_on(eval_in(*ws, "self.ready === true")) == "true") break;
    // Dropping the address keeps the rule that ws is set after the loop only if the worker was
    // ready. Otherwise a worker that was listed but never ready would pass the check below once
    // the time is up.
    ws.reset();
    std::this_thread::sleep_for(100ms);
  }
  if (!ws) return "the extension's worker did not appear";
  return testsupport::block_on(eval_in(*ws, std::string(expression)));
}

// Browser.close lets the browser write its storage out as it does when a person quits.
void close_browser(std::unique_ptr<testsupport::Chromium>& browser) {
  // The address is a by-value parameter, so the coroutine frame owns its copy across the
  // suspensions.
  auto closed = testsupport::block_on([](std::string ws) -> boost::asio::awaitable<bool> {
    auto session = co_await cdp::open_session(testsupport::run_time().blocking, ws);
    if (!session) co_return false;
    (void)co_await cdp::send_recv(*session, "Browser.close", Json::object());
    co_await cdp::close(std::move(*session));
    co_return true;
  }(browser->browser_ws()));
  EXPECT_TRUE(closed);
  // The process must be gone before the profile is archived or opened again, since a running
  // browser may still be writing its files.
  EXPECT_TRUE(browser->wait_for_exit(60s)) << "the browser did not end after Browser.close";
  browser.reset();
}

// Proves that the stores are gone, so values read later can only have come from the archive. The
// ASSERT macros return from the enclosing function, which is why this one is void.
void wipe_archived_paths(const fs::path& profile) {
  for (auto rel : profile_relevant_paths()) fs::remove_all(profile / rel);
  ASSERT_FALSE(fs::exists(profile / "Default/Local Extension Settings"));
  ASSERT_FALSE(fs::exists(profile / "Default/IndexedDB"));
}

// Compared as text, so the key order must match the object built at the end of kRead: storage
// first, then idb.
constexpr std::string_view kExpected = R"({"storage":"kept across machines","idb":"stored in IndexedDB"})";

// SetUp leaves a closed profile with both values in it; each test then archives, wipes and
// restores that profile in its own way and finishes with read_back().
class ChromiumRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    write_extension(extension_.path());
    auto browser = start_browser(profile(), extension_.path());
    ASSERT_TRUE(browser->ok()) << browser->error();
    ASSERT_EQ(eval_in_extension(*browser, kWrite), "\"written\"");
    close_browser(browser);
    ASSERT_TRUE(fs::exists(profile() / "Default/Local Extension Settings"));
  }

  fs::path profile() const { return home_.path() / "profiles" / "p1"; }

  // Startup errors are returned as text, because ASSERT macros can't be used in a function that
  // returns a value. The caller's comparison with kExpected then prints the reason.
  std::string read_back() {
    auto browser = start_browser(profile(), extension_.path());
    if (!browser->ok()) return browser->error();
    auto got = eval_in_extension(*browser, kRead);
    close_browser(browser);
    return got;
  }

  // The extension has a directory outside the profile, so wiping leaves it alone and its path
  // stays the same for both browsers.
  testsupport::TempDir home_, extension_;
};

TEST_F(ChromiumRoundTrip, CasArchive) {
  auto payload = archive_cas_at_path(profile(), "u1", "p1");
  ASSERT_TRUE(payload) << payload.error().message;
  ASSERT_FALSE(payload->manifest.entries.empty());
  // As the cloud hands the manifest back.
  auto manifest = Manifest::from_json(json::parse(json::dump_compact(payload->manifest.to_json())).value());
  ASSERT_TRUE(manifest) << manifest.error().message;
  wipe_archived_paths(profile());

  // Stands in for the download of a blob: entries are looked up by their SHA-256 in the payload
  // still held in memory. A hash without a blob makes at() throw, which fails the test.
  auto fetch = [&](const ManifestEntry& e) -> Result<std::string> { return payload->blobs.at(e.sha256); };
  auto written = restore_cas_apply(profile(), "u1", *manifest, fetch);
  ASSERT_TRUE(written) << written.error().message;
  // With the archived paths wiped, each manifest entry has to be counted as written.
  EXPECT_EQ(*written, manifest->entries.size());
  EXPECT_EQ(read_back(), kExpected);
}

TEST_F(ChromiumRoundTrip, MonolithicArchive) {
  auto archive = archive_monolithic_at_path(profile(), "u1", "p1");
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->ext_count, 1u);
  wipe_archived_paths(profile());

  auto restored = restore_monolithic_at_path(profile(), "u1", "p1", archive->blob);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(read_back(), kExpected);
}

}  // namespace
}  // namespace vorlix::extensions
