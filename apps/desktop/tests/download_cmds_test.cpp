// Browser download command: the per-kind guard, progress events, the checks of the
// returned executable, and the installation check's scan of the binary cache.

#include "download_cmds.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "command_caller.h"
#include "vorlix/browser_launcher/binary_check.h"
#include "vorlix/files/files.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
namespace bl = browser_launcher;
using Json = json::Json;

// The stream is a temporary, closed at the end of its statement, so the content is on disk before
// the mode is set. Setting the mode outright keeps the umask from deciding whether a file is
// executable.
void make_file(const fs::path& path, bool executable = true, std::string_view content = "#!/bin/sh\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// A step without a `sent` value expects silence: the percent has not risen, or the total is
// unknown.
TEST(DownloadProgress, SendsOnlyChangedRisingPercents) {
  struct Step {
    std::uint64_t received, total;
    std::optional<std::uint64_t> sent;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Division drops the fraction: 5 × 100 / 1000 is 0 and is sent as the first value, 9 gives 0
  // again and is silent, 10 gives 1. In the saturating case the capped product divided by the
  // equal total is 1.
  const Case cases[] = {
      {"5, 9, 10 of 1000", {{5, 1000, 0}, {9, 1000, std::nullopt}, {10, 1000, 1}}},
      {"no length sends nothing", {{5, 0, std::nullopt}, {500, 0, std::nullopt}}},
      {"whole download", {{0, 10, 0}, {10, 10, 100}}},
      // received × 100 saturates at 2^64 − 1 rather than wrapping to a small number.
      {"the product saturates instead of wrapping", {{UINT64_MAX / 2, UINT64_MAX, 1}}},
      {"never backwards", {{50, 100, 50}, {40, 100, std::nullopt}, {60, 100, 60}}},
  };
  for (const auto& c : cases) {
    // One state for the steps of a case, since what is sent depends on what went before, and a new
    // one for the next case.
    DownloadProgressState state;
    for (const auto& s : c.steps) EXPECT_EQ(state.update(s.received, s.total), s.sent) << c.name << " @" << s.received;
  }
}

// A download the test holds open until it lets it finish.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The gate never closes again, so a download started after the release passes straight through.
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock g(m);
    cv.wait(g, [&] { return open; });
  }
};

// Records events in order of arrival. Two threads send at once in the first download test, hence
// the mutex, which readers of `list` take as well.
struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> list;
  void add(std::string_view e, Json p) {
    std::lock_guard g(m);
    list.emplace_back(std::string(e), std::move(p));
  }
};

// The first morvane download is held inside ensure_binary while this thread tries a second morvane
// and then a lightpanda. The release lets the first finish, and a last call shows that its kind is
// free again.
TEST(DownloadBrowser, OneDownloadPerKindAtATime) {
  testsupport::TempDir dir;
  const auto chromium = dir / "bin" / "chromium";
  make_file(chromium);
  const auto lightpanda = dir / "bin" / "lightpanda";
  // Left without the execute bit on purpose: this kind is accepted without it, as the
  // ProbableBinary cases show.
  make_file(lightpanda, false);
  // The guard's state. It is shared by the calls through `deps`, which is how one call sees that
  // another holds the kind.
  ActiveDownloads active;
  Events events;
  Gate gate;
  std::atomic<bool> halfway{false};
  DownloadDeps deps;
  deps.active = &active;
  deps.app_data_dir = [&]() -> Result<fs::path> { return dir.path(); };
  deps.emit = [&](std::string_view e, Json p) { events.add(e, std::move(p)); };
  deps.ensure_binary = [&](bl::BrowserKind kind, const fs::path&, const cloud_client::Endpoint&, const std::string&,
                           const bl::DownloadProgress& progress) -> bl::DownloadResult<fs::path> {
    // Returns at once and without progress, so this kind adds a single completion event while
    // morvane is held.
    if (kind == bl::BrowserKind::lightpanda) return lightpanda;
    progress(1, 2);
    halfway = true;
    gate.wait();
    progress(2, 2);
    return chromium;
  };
  const DownloadBrowserParams morvane{"http://127.0.0.1:1", "t", "morvane"};

  // Starts as an error, so a thread that never stored its result cannot pass the comparison below.
  bl::DownloadResult<fs::path> first = bl::download_fail(bl::DownloadErrc::other, "not run");
  std::thread running([&] { first = download_browser_blocking(morvane, deps); });
  // Past its first progress event, so the events below come in a known order.
  while (!halfway) std::this_thread::yield();
  EXPECT_TRUE(active.contains("morvane"));

  // Must be refused before ensure_binary is reached: there it would wait for the gate, which this
  // same thread opens further down.
  auto second = download_browser_blocking(morvane, deps);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "morvane is already downloading");
  EXPECT_EQ(second.error().kind, bl::DownloadErrc::other);
  auto other = download_browser_blocking({"http://127.0.0.1:1", "t", "lightpanda"}, deps);
  EXPECT_EQ(other, lightpanda) << "another kind downloads in parallel";

  gate.release();
  // The join also makes the other thread's write to `first` visible here; reading it earlier would
  // be a data race.
  running.join();
  EXPECT_EQ(first, chromium);
  EXPECT_FALSE(active.contains("morvane"));
  EXPECT_TRUE(download_browser_blocking(morvane, deps)) << "accepted again once the first returned";

  std::lock_guard g(events.m);
  // 1 of 2 gives 50 before the gate, lightpanda completes during the hold, and 100 and morvane's
  // completion follow the release.
  const std::vector<std::pair<std::string, Json>> expected_start = {
      {kDownloadProgressEvent, Json::parse(R"({"kind":"morvane","percent":50,"phase":"downloading"})")},
      {kDownloadCompleteEvent, Json{{"kind", "lightpanda"}, {"path", lightpanda.string()}}},
      {kDownloadProgressEvent, Json::parse(R"({"kind":"morvane","percent":100,"phase":"downloading"})")},
      {kDownloadCompleteEvent, Json{{"kind", "morvane"}, {"path", chromium.string()}}},
  };
  // The repeated download above has added events of its own, so the list is longer than these
  // four. The size must be checked before four elements are taken from it.
  ASSERT_GE(events.list.size(), expected_start.size());
  EXPECT_EQ(std::vector(events.list.begin(), events.list.begin() + 4), expected_start);
  EXPECT_EQ(events.list[0].second.dump(), R"({"kind":"morvane","percent":50,"phase":"downloading"})")
      << "keys in their order";
}

// Runs the command with a fixed answer from ensure_binary and checks the returned path or error,
// the events sent, and that the kind is free afterwards however the call ended.
TEST(DownloadBrowser, OutcomesAndTheKindReleased) {
  testsupport::TempDir dir;
  const auto good = dir / "v" / "vorlix-browser";
  make_file(good);
  const auto not_executable = dir / "w" / "vorlix-browser";
  make_file(not_executable, false);
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    bl::DownloadResult<fs::path> ensured;
    std::string error;  // empty: success
    // The id that ensure_binary receives, which is also the key that must have left the active
    // set.
    std::string kind_seen;
    bl::DownloadErrc cause = bl::DownloadErrc::other;
  };
  // Kind text is matched exactly: "Morvane" with a capital is unknown and falls back to
  // vorlix_browser, as a missing kind does. The last case has the downloader succeed, and the
  // command's own check then turns the unusable file into an error with the cause `unpack`.
  const Case cases[] = {
      {"no kind: vorlix_browser", std::nullopt, good, "", "vorlix_browser"},
      {"an unknown kind text: vorlix_browser", std::string("Morvane"), good, "", "vorlix_browser"},
      {"download failure passes its text and cause", std::string("vorlix_browser"),
       bl::download_fail(bl::DownloadErrc::no_connection, "下载 vorlix_browser v1 中断(x)"),
       "下载 vorlix_browser v1 中断(x)", "vorlix_browser", bl::DownloadErrc::no_connection},
      {"a path that is no executable", std::nullopt, not_executable,
       "浏览器下载完成但二进制不可用：" + not_executable.string(), "vorlix_browser", bl::DownloadErrc::unpack},
  };
  for (const auto& c : cases) {
    ActiveDownloads active;
    Events events;
    std::string seen;
    DownloadDeps deps;
    deps.active = &active;
    deps.app_data_dir = [&]() -> Result<fs::path> { return dir.path(); };
    deps.emit = [&](std::string_view e, Json p) { events.add(e, std::move(p)); };
    deps.ensure_binary = [&](bl::BrowserKind kind, const fs::path&, const cloud_client::Endpoint&, const std::string&,
                             const bl::DownloadProgress& progress) -> bl::DownloadResult<fs::path> {
      seen = kind.id();
      // A total of 0 gives no percent, so a success is expected to leave exactly one event.
      progress(10, 0);  // a server without a length
      return c.ensured;
    };
    auto path = download_browser_blocking({"http://127.0.0.1:1", "t", c.kind}, deps);
    EXPECT_EQ(seen, c.kind_seen) << c.name;
    // Checked for failures as well: a kind left behind would have later attempts refused as
    // already downloading.
    EXPECT_FALSE(active.contains(c.kind_seen)) << c.name;
    std::lock_guard g(events.m);
    if (c.error.empty()) {
      EXPECT_TRUE(path) << c.name;
      ASSERT_EQ(events.list.size(), 1u) << c.name << ": no progress without a length, one completion";
      EXPECT_EQ(events.list[0].first, kDownloadCompleteEvent) << c.name;
    } else {
      ASSERT_FALSE(path) << c.name;
      EXPECT_EQ(path.error().message, c.error) << c.name;
      EXPECT_EQ(path.error().kind, c.cause) << c.name;
      // A failure sends no event; the caller learns of it from the returned error alone.
      EXPECT_TRUE(events.list.empty()) << c.name;
    }
  }
  // The app data directory cannot be resolved.
  ActiveDownloads active;
  DownloadDeps deps;
  deps.active = &active;
  // The lookup fails with plain text; the command keeps that text, gives it the cause `disk`, and
  // must still release the kind.
  deps.app_data_dir = []() -> Result<fs::path> { return fail("Failed to resolve app data dir: no home"); };
  auto path = download_browser_blocking({"b", "t", std::nullopt}, deps);
  EXPECT_EQ(path.error().message, "Failed to resolve app data dir: no home");
  EXPECT_EQ(path.error().kind, bl::DownloadErrc::disk);
  EXPECT_FALSE(active.contains("vorlix_browser"));
}

TEST(ProbableBinary, NamesAndModes) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    bl::BrowserKind kind;
    std::string file;
    bool executable;
    std::string content;
    bool expected;
  };
  // One byte of content is enough, so the check rests on name, mode and size, not on what the file
  // holds. The execute bit is waived for lightpanda and inside a mac bundle. Each case has its own
  // directory, so equal file names do not collide.
  const Case cases[] = {
      {"vorlix mixed case, executable", bl::BrowserKind::vorlix_browser, "a/Vorlix-Browser", true, "x", true},
      {"vorlix with a space", bl::BrowserKind::vorlix_browser, "b/vorlix browser", true, "x", true},
      {"no execute bit", bl::BrowserKind::vorlix_browser, "c/vorlix-browser", false, "x", false},
      {"no execute bit in a mac bundle", bl::BrowserKind::vorlix_browser,
       "d/X.app/Contents/MacOS/vorlix-browser", false, "x", true},
      {"empty file", bl::BrowserKind::vorlix_browser, "e/vorlix-browser", true, "", false},
      {"lightpanda without execute bit", bl::BrowserKind::lightpanda, "f/lightpanda", false, "x", true},
      {"another kind's name", bl::BrowserKind::lightpanda, "g/chromium", true, "x", false},
      {"morvane as chromium", bl::BrowserKind::morvane, "h/chromium", true, "x", true},
      {"morvane in the download layout", bl::BrowserKind::morvane, "i/linux-x64/chromium/chrome", true, "x", true},
  };
  for (const auto& c : cases) {
    make_file(dir / c.file, c.executable, c.content);
    EXPECT_EQ(bl::is_probable_browser_binary(c.kind, dir / c.file), c.expected) << c.name;
  }
  // A directory with the right name usually has execute bits too, so it has to be refused for not
  // being a file.
  fs::create_directories(dir / "j" / "vorlix-browser");
  EXPECT_FALSE(bl::is_probable_browser_binary(bl::BrowserKind::vorlix_browser, dir / "j" / "vorlix-browser"));
}

// The scan looks inside the version directories below the kind's directory. A ".download.part"
// marker rules out the directory that holds it and what lies below, but not a sibling version.
TEST(BrowserInstalled, CacheLayouts) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below browser-binaries/vorlix_browser
    std::optional<std::string> found;
  };
  // In the last case 1.0 is passed over for its marker and the search goes on to 2.0. In the
  // marker case 3.0/a is given up although a/b holds an executable.
  const Case cases[] = {
      {"empty cache", {}, std::nullopt},
      {"an unfinished version only", {"1.0/.download.part", "1.0/vorlix-browser/vorlix-browser"}, std::nullopt},
      {"executable several directories deep", {"2.0/a/b/c/vorlix-browser"}, "2.0/a/b/c/vorlix-browser"},
      {"a part marker met before the executable", {"3.0/a/.download.part", "3.0/a/b/vorlix-browser"}, std::nullopt},
      {"files directly in the kind's directory are ignored", {"vorlix-browser"}, std::nullopt},
      {"an unfinished version beside a finished one", {"1.0/.download.part", "2.0/x/vorlix-browser"},
       "2.0/x/vorlix-browser"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir app;
    const auto cache = app / "browser-binaries" / "vorlix_browser";
    // With no files listed the cache directory is never created, so the empty case also covers a
    // missing directory. Files are made executable by default, so the mode cannot be why one is
    // not found.
    for (const auto& f : c.files) make_file(cache / f);
    auto out = browser_installed(bl::BrowserKind::vorlix_browser, app.path());
    Json expected = Json::object();
    expected["cacheDir"] = cache.string();
    expected["installed"] = c.found.has_value();
    expected["kind"] = "vorlix_browser";
    expected["localPath"] = c.found ? Json((cache / *c.found).string()) : Json(nullptr);
    expected["reason"] = c.found ? Json(nullptr) : Json("missing_or_incomplete");
    // Compared as text, so the nulls and the order of the members count as well as their values.
    EXPECT_EQ(out.dump(), expected.dump()) << c.name;
  }
}

// Debian's chromium packed the way the cloud ships the vorlix_browser kind for Linux
// (vorlix-browser/vorlix-browser beside its resources), served from the loopback cloud,
// downloaded, verified and unpacked by the command; the result must start and answer.
TEST(DownloadBrowser, RealArchiveFromTheLoopbackCloudLaunches) {
  const fs::path real_dir = "/usr/lib/chromium";
  // Without an installed chromium there is nothing to pack, so the test is skipped and does not
  // fail.
  if (::access((real_dir / "chromium").c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testsupport::TempHome home;
  testsupport::TempDir work;
  ::unsetenv("VORLIX_BROWSER_PATH");

  // The layout as links, dereferenced by tar into real files.
  const auto stage = work / "stage" / "vorlix-browser";
  fs::create_directories(stage);
  for (const auto& entry : fs::directory_iterator(real_dir)) {
    const auto name = entry.path().filename().string();
    if (name == "libVkLayer_khronos_validation.so") continue;  // a debugging layer, not needed to run
    // The executable alone is renamed, because the check for this kind looks for that name; its
    // resources keep theirs and stay beside it.
    fs::create_symlink(entry.path(), stage / (name == "chromium" ? std::string("vorlix-browser") : name));
  }
  const auto archive = work / "vorlix-browser.tar.gz";
  // With -C the members start at "vorlix-browser/", which gives the path expected after unpacking.
  // The lowest gzip level keeps packing a large browser quick.
  auto packed = process::command("tar")
                    .args({"-chf", archive.string(), "--use-compress-program=gzip -1", "-C",
                           (work / "stage").string(), "vorlix-browser"})
                    .output(64 << 20, std::chrono::minutes(10));
  ASSERT_TRUE(packed && packed->success()) << (packed ? packed->stderr_text : packed.error().message);
  auto sum = process::command("sha256sum").arg(archive.string()).stdout_(process::Stdio::piped).output(64 << 20, std::chrono::minutes(10));
  ASSERT_TRUE(sum && sum->success());
  // sha256sum prints 64 hex digits and then the file name; only the digits belong in the manifest.
  const auto sha = sum->stdout_text.substr(0, 64);
  // Read whole: a character at a time, the checked build spends seconds on 300 MB.
  auto read = files::read_all(archive);
  ASSERT_TRUE(read) << read.error().message;
  // Shared so that the reply handler can be copied without copying the archive.
  auto body = std::make_shared<std::string>(std::move(*read));

  testsupport::FakeCloud cloud;
  const auto api = cloud.base() + "/api/v1";
  // The checksum and size are taken from the very bytes served below, so a change to the archive
  // has to reach the manifest too. The download URL is absolute and lies outside the API prefix.
  cloud.on("GET", "/api/v1/platform/browser-binaries/vorlix_browser/ubuntu/manifest",
           testsupport::Reply::json(200, Json{{"kind", "vorlix_browser"},
                                              {"platform", "ubuntu"},
                                              {"version", "1.0"},
                                              {"downloadUrl", cloud.base() + "/files/vorlix-browser.tar.gz"},
                                              {"sha256", sha},
                                              {"sizeBytes", body->size()},
                                              {"archiveType", "tar.gz"}}
                                             .dump()));
  cloud.on("GET", "/files/vorlix-browser.tar.gz", [body](const testsupport::Recorded& r) {
    auto reply = testsupport::Reply::ranged(r, *body);
    reply.headers.emplace_back("content-type", "application/octet-stream");
    return reply;
  });

  ActiveDownloads active;
  Events events;
  // ensure_binary is not replaced here, unlike in the tests above, so the download, checksum and
  // unpacking are the real ones.
  DownloadDeps deps;
  deps.active = &active;
  deps.app_data_dir = [&]() -> Result<fs::path> { return work / "app"; };
  deps.emit = [&](std::string_view e, Json p) { events.add(e, std::move(p)); };
  auto path = download_browser_blocking({api, "token-1", std::nullopt}, deps);
  ASSERT_TRUE(path) << path.error().message;
  // Below the app data directory come the kind, the version from the manifest, the archive's top
  // directory and the executable.
  EXPECT_EQ(*path, work / "app" / "browser-binaries" / "vorlix_browser" / "1.0" / "vorlix-browser" / "vorlix-browser");
  {
    std::lock_guard g(events.m);
    // At least one progress event and the completion; the loop and back() below rely on it.
    ASSERT_GE(events.list.size(), 2u);
    // Below any percent, so a first value of 0 still counts as a rise.
    std::int64_t last = -1;
    // Stops before the last event, which is the completion and has no percent.
    for (std::size_t i = 0; i + 1 < events.list.size(); ++i) {
      ASSERT_EQ(events.list[i].first, kDownloadProgressEvent);
      const auto percent = events.list[i].second["percent"].get<std::int64_t>();
      EXPECT_GT(percent, last) << "progress only rises";
      last = percent;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(events.list.back().first, kDownloadCompleteEvent);
  }
  // The installation check must find the same file the download returned, which ties the two to
  // one cache layout.
  auto installed = browser_installed(bl::BrowserKind::vorlix_browser, work / "app");
  EXPECT_EQ(installed["localPath"], path->string());

  // The downloaded binary starts and answers on its DevTools port.
  ::setenv("VORLIX_BROWSER_PATH", path->c_str(), 1);
  {
    // The inner scope ends the browser before the variable is cleared and the directory with its
    // binary is removed.
    testsupport::Chromium browser;
    EXPECT_TRUE(browser.ok()) << browser.error();
  }
  ::unsetenv("VORLIX_BROWSER_PATH");
}

// The page words each cause its own way: the command's rejection carries the cause's id
// beside the text.
TEST(DownloadBrowser, TheCommandRejectsWithTheCauseBesideTheText) {
  testsupport::TempHome home;
  const char* saved = std::getenv("VORLIX_BROWSER_PATH");
  // Copied at once: the pointer from getenv may no longer be valid after the variable is changed
  // below.
  const std::optional<std::string> override_path = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("VORLIX_BROWSER_PATH");
  testsupport::FakeCloud cloud;
  // No "/api/v1" here, because the case passes the cloud's bare base as its API base.
  cloud.on("GET", "/platform/browser-binaries/vorlix_browser/ubuntu/manifest",
           testsupport::Reply::json(404, R"({"error":"not found"})"));
  struct Case {
    const char* name;
    std::string base;
    const char* cause;
    const char* message_start;
  };
  const Case cases[] = {
      {"the cloud has no browser for this platform", cloud.base(), "not_published", "vorlix_browser 暂未发布到 ubuntu 平台"},
      {"the cloud does not answer", "http://127.0.0.1:1", "no_connection", "无法连接到 vorlix-core"},
  };
  // Goes through the dispatcher as the page does, since the rejection's shape is made there and
  // not in the blocking function the other tests call.
  testing::Caller caller;
  for (const auto& c : cases) {
    // No kind is given, so the default vorlix_browser applies, as the path and the first message
    // expect.
    auto answer = caller.call("download_browser", Json{{"params", {{"apiBase", c.base}, {"apiToken", "t"}}}});
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_FALSE(answer->ok) << c.name;
    // answer_of reduces a rejection of just a code and a message to its text. The extra `cause`
    // member keeps this one whole.
    ASSERT_TRUE(answer->value.is_object()) << c.name << ": " << answer->value.dump();
    EXPECT_EQ(answer->value["cause"], c.cause) << c.name;
    // Only the start is fixed, leaving the rest of the text free to carry details.
    EXPECT_TRUE(answer->value["message"].get<std::string>().starts_with(c.message_start)) << answer->value.dump();
  }
  // Nothing to put back if it was not set before: the test has already cleared it.
  if (override_path) ::setenv("VORLIX_BROWSER_PATH", override_path->c_str(), 1);
}

}  // namespace
}  // namespace vorlix::desktop
