/*
 * Tests the syncing of a profile's extensions against local fake servers: what is downloaded,
 * reused, skipped or refused, and which progress events are sent. A SyncRun holds an empty data
 * directory, the transfer settings, a clock and the collected events; a test registers replies on
 * a FakeCloud, builds items with item() and calls sync(). The results come back in item order, and
 * the tests compare them with the events, the files on disk and the requests the server saw.
 * Settings and clock are copied into the environment by sync(), so changes to them must come
 * before that call.
 */
#include "vorlix/extensions/install.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vorlix/files/files.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "zip_fixture.h"

namespace vorlix::extensions {
namespace {

using testsupport::FakeCloud;
using testsupport::Reply;

// When an item carries this id, its install directory is named after it and not after
// extension_id; see the "good" item in the first test.
const std::string kChromiumId(32, 'b');

std::string package_bytes() { return testing::crx3(testing::make_zip(testing::minimal_extension())); }

// Gives lower-case hex with two digits per byte, 64 characters in all. The zero padding matters:
// byte 0x0a must become "0a", not "a".
std::string sha_of(std::string_view bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

Reply octets(std::string body) { return Reply{200, std::move(body), {{"Content-Type", "application/octet-stream"}}}; }

// Fields not set here keep their defaults, so an item has no expected hash, version or browser id
// unless the test adds one. The name is built from m.extension_id because id has already been
// moved from.
ExtensionManifest item(std::string id, std::string url, std::string source = "upload") {
  ExtensionManifest m;
  m.extension_id = std::move(id);
  m.name = "ext " + m.extension_id;
  m.download_url = std::move(url);
  m.package_source = std::move(source);
  return m;
}

// One run against the fake cloud with its own app data directory, collecting events.
struct SyncRun {
  testsupport::TempDir data;
  // Guards events while the progress callback appends to it, so the callback may run on another
  // thread than the test. The tests read events after sync() has returned.
  std::mutex m;
  std::vector<ProgressEvent> events;
  TransferSettings settings;
  // Tests that depend on timing replace this function before calling sync().
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // The fake server's certificate is signed by no public authority, so its CA file has to be given
  // for the TLS check to pass.
  explicit SyncRun(const FakeCloud& cloud) { settings.cloud.ca_file = cloud.ca_file(); }

  // A run that fails as a whole is reported here and gives an empty list, so callers check the
  // size before they index into the results. A single failed item is no such failure: it comes
  // back as a result with an error.
  std::vector<SyncExtensionResult> sync(SyncExtensionsParams params, std::optional<fs::path> udd = std::nullopt) {
    InstallEnv env{data.path(), [this](const ProgressEvent& e) {
                     std::lock_guard g(m);
                     events.push_back(e);
                   },
                   settings, now};
    auto out = testsupport::block_on(
        sync_profile_extensions_in_environment(testsupport::run_time(), std::move(env), std::move(params), udd));
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : std::vector<SyncExtensionResult>{};
  }
  fs::path dir(const std::string& name) const { return extensions_dir(data.path(), "p1") / name; }
  // Writes each event as action#current, with a "+" when it carries a byte count. The event for
  // the first bytes of item 2 becomes "downloading#2+", the one before any bytes "downloading#2".
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.action + "#" + std::to_string(e.current) + (e.bytes_done ? "+" : ""));
    return out;
  }
};

TEST(SyncExtensions, EveryItemKindInOneRun) {
  FakeCloud cloud({.tls = true});
  const auto pkg = package_bytes();
  cloud.on("GET", "/api/v1/ext/good.crx", octets(pkg));
  cloud.on("GET", "/api/v1/ext/upper.crx", octets(pkg));
  SyncRun run(cloud);
  // A reusable copy: valid and marked.
  ASSERT_TRUE(files::create_dirs(run.dir("cached")));
  ASSERT_TRUE(files::write_in_place(run.dir("cached") / "manifest.json", testing::manifest_json()));
  ASSERT_TRUE(files::write_in_place(run.dir("cached") / "bg.js", "x"));
  ASSERT_TRUE(files::write_in_place(run.dir("cached") / ".vorlix-meta.json", "{}"));

  auto good = item("good", "/ext/good.crx");
  good.chromium_extension_id = kChromiumId;
  good.manifest_sha256 = sha_of(pkg);
  good.version = "1.2";
  auto upper = item("upper", "/ext/upper.crx");
  upper.manifest_sha256 = sha_of(pkg);
  // The digest has the right value but upper-case letters, and the comparison is by exact text, so
  // this item is expected to fail. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (auto& c : *upper.manifest_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SyncExtensionsParams params{"p1", cloud.base() + "/api/v1//", "tok", {}};
  // The position in this list, counted from 1, is the `current` number in the events, so
  // reordering the items changes the expected sequence below.
  params.extensions = {item("store", "https://store.example/x", "external-link"), good, item("cached", "/nope"),
                       item("missing", "/ext/missing.crx"), upper, item("../escape", "/ext/good.crx")};
  const auto results = run.sync(params);
  ASSERT_EQ(results.size(), 6u);

  struct Expect {
    std::string action;
    bool has_path;
    std::string error_prefix;
  };
  const Expect expected[] = {
      {"skipped-external-link", false, std::string(kExternalLinkMessage)},
      {"downloaded", true, ""},
      {"skipped", true, ""},
      {"failed", false, "下载 HTTP 404 Not Found: " + cloud.base() + "/api/v1/ext/missing.crx"},
      {"failed", false, "SHA-256 不匹配：expected=" + *upper.manifest_sha256 + " actual=" + sha_of(pkg)},
      {"failed", false, "扩展目录名不安全: ../escape"},
  };
  // The expected rows stand in the order of the items. Despite its name, error_prefix is compared
  // with the whole message, and an absent error counts as an empty one.
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].action, expected[i].action) << i;
    EXPECT_EQ(results[i].local_path.has_value(), expected[i].has_path) << i;
    EXPECT_EQ(results[i].error.value_or(""), expected[i].error_prefix) << i;
  }
  EXPECT_EQ(results[1].local_path, run.dir(kChromiumId).string());
  EXPECT_TRUE(valid_extension(run.dir(kChromiumId)));
  // The hash is checked before anything is installed, so a package with a wrong digest leaves no
  // directory behind.
  EXPECT_FALSE(fs::exists(run.dir("upper")));
  EXPECT_FALSE(fs::exists(run.data.path() / "profiles" / "p1" / "escape"));
  EXPECT_EQ(results[0].to_json().dump(),
            R"({"extensionId":"store","chromiumExtensionId":null,"localPath":null,"action":"skipped-external-link","error":")" +
                std::string(kExternalLinkMessage) + "\"}");

  // The plan counts all but the store-page item; five expect a download except the cached one.
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events[0].to_json().dump(),
            R"({"profileId":"p1","current":0,"total":5,"extensionName":"","action":"plan","error":null,"toDownload":4})");
  // Item 1, the store link, sends no event. Item 4 has no "+" because a 404 reports no package
  // bytes, while item 5 arrives in full and fails at the hash. Item 6 goes straight to its error,
  // since its directory name is refused before any download begins.
  const std::vector<std::string> sequence = {"plan#0",        "downloading#2", "downloading#2+", "done#2",
                                             "cached#3",      "downloading#4", "error#4",        "downloading#5",
                                             "downloading#5+", "error#5",      "error#6"};
  EXPECT_EQ(run.actions(), sequence);
  for (const auto& e : run.events) {
    if (e.current > 0) {
      // Item events count against the full list of 6, unlike the plan event, whose total of 5
      // leaves the store link out.
      EXPECT_EQ(e.total, 6u);
    }
  }
  // The relative URL went to the API base with both trailing slashes removed, with the token.
  const auto fetched = cloud.requests_to("/api/v1/ext/good.crx");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].headers.at("authorization"), "Bearer tok");
  const auto meta = files::read_all(run.dir(kChromiumId) / ".vorlix-meta.json");
  ASSERT_TRUE(meta);
  // The item's version is stored as version_id, and the URL is stored as the item gave it, not in
  // its resolved form.
  EXPECT_NE(meta->find(R"("version_id": "1.2")"), std::string::npos);
  EXPECT_NE(meta->find(R"("download_url": "/ext/good.crx")"), std::string::npos);
}

// How many times the file was opened while `body` ran.
template <class Body>
int opens_of(const fs::path& file, Body body) {
  // Non-blocking mode is what ends the read loop below: once the queue is empty, read() returns -1
  // where it would otherwise wait for ever.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The watch is set on the file itself, which must therefore exist, and before body() runs, so
  // that no open is missed. Opens by any thread or process are counted.
  EXPECT_GE(::inotify_add_watch(fd, file.c_str(), IN_OPEN), 0);
  body();
  int opens = 0;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens;
      // Records vary in length: a fixed header followed by len bytes of name. Stepping by the
      // header size alone would land inside a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return opens;
}

// A reused copy's manifest is read once per run, not once for the plan and again for
// the item; a download into a directory makes the next item look again.
TEST(SyncExtensions, EachManifestIsReadOncePerRun) {
  FakeCloud cloud({.tls = true});
  cloud.on("GET", "/api/v1/ext/same.crx", octets(package_bytes()));
  SyncRun run(cloud);
  ASSERT_TRUE(files::create_dirs(run.dir("cached")));
  ASSERT_TRUE(files::write_in_place(run.dir("cached") / "manifest.json", testing::manifest_json()));
  ASSERT_TRUE(files::write_in_place(run.dir("cached") / "bg.js", "x"));
  ASSERT_TRUE(files::write_in_place(run.dir("cached") / ".vorlix-meta.json", "{}"));

  SyncExtensionsParams params{"p1", cloud.base() + "/api/v1", "tok", {}};
  // The two "same" items share one install directory, so the second can be reused only if the
  // first one's download is noticed during the run.
  params.extensions = {item("cached", "/nope"), item("same", "/ext/same.crx"), item("same", "/ext/same.crx")};
  std::vector<SyncExtensionResult> results;
  const int opens = opens_of(run.dir("cached") / "manifest.json", [&] { results = run.sync(params); });
  // The plan and the item both need to know whether the copy is valid; one open shows that they
  // share a single reading.
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].action, "skipped");
  EXPECT_EQ(results[1].action, "downloaded");
  EXPECT_EQ(results[2].action, "skipped");
  // A single request confirms that the third item was served from the copy the second one had just
  // installed.
  EXPECT_EQ(cloud.requests_to("/api/v1/ext/same.crx").size(), 1u);
}

TEST(SyncExtensions, TokenGoesOnlyToTheApiOrigin) {
  FakeCloud api({.tls = true});
  FakeCloud other({.tls = true});
  const auto pkg = package_bytes();
  api.on("GET", "/ext/a.crx", octets(pkg));
  other.on("GET", "/ext/b.crx", octets(pkg));
  // A redirect from the API to another host: libcurl must not carry the header along.
  api.on("GET", "/ext/moved.crx", Reply{302, "", {{"Location", other.base() + "/ext/b.crx"}}});
  // A redirect to plain http is not followed.
  api.on("GET", "/ext/downgrade.crx", Reply{302, "", {{"Location", "http://127.0.0.1:1/ext/b.crx"}}});
  SyncRun run(api);
  // Both servers' certificates: one file holding both.
  const auto bundle = run.data / "ca.pem";
  // The settings take one CA file, while this run talks to two servers with different
  // certificates, so both PEM texts are joined.
  ASSERT_TRUE(files::write_in_place(bundle, files::read_all(api.ca_file()).value() + files::read_all(other.ca_file()).value()));
  run.settings.cloud.ca_file = bundle.string();

  SyncExtensionsParams params{"p1", api.base(), "secret-token", {}};
  // Four ways to a package: on the API origin, on another origin by absolute URL, on another
  // origin by redirect, and by redirect to plain http.
  params.extensions = {item("a", "/ext/a.crx"), item("b", other.base() + "/ext/b.crx"), item("moved", "/ext/moved.crx"),
                       item("down", "/ext/downgrade.crx")};
  const auto results = run.sync(params);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].action, "downloaded");
  EXPECT_EQ(results[1].action, "downloaded");
  EXPECT_EQ(results[2].action, "downloaded");
  EXPECT_EQ(results[3].action, "failed");
  EXPECT_EQ(api.requests_to("/ext/a.crx").at(0).headers.count("authorization"), 1u);
  const auto at_other = other.requests_to("/ext/b.crx");
  // One request comes from the direct item "b" and one from the redirected "moved"; neither may
  // carry the token.
  ASSERT_EQ(at_other.size(), 2u);
  for (const auto& r : at_other) EXPECT_EQ(r.headers.count("authorization"), 0u);

  // Without a token no header is sent at all.
  SyncRun anonymous(api);
  // Clearing the log makes at(0) below the request of the anonymous run. That run has its own data
  // directory, so the copy installed before can't be reused and a request really goes out.
  api.clear_requests();
  anonymous.sync({"p1", api.base(), "", {item("a", "/ext/a.crx")}});
  EXPECT_EQ(api.requests_to("/ext/a.crx").at(0).headers.count("authorization"), 0u);
}

TEST(SyncExtensions, RefusedTransfers) {
  FakeCloud plain;  // no TLS
  FakeCloud tls({.tls = true});
  const auto pkg = package_bytes();
  plain.on("GET", "/ext/a.crx", octets(pkg));
  tls.on("GET", "/ext/big.crx", octets(std::string(4096, 'x')));
  auto longer = octets(pkg);
  longer.cut_after = 10;  // announced whole, cut after 10 bytes
  tls.on("GET", "/ext/cut.crx", longer);
  SyncRun run(tls);
  // The limit is below the 4096 bytes announced for big.crx, so that item fails on its size and
  // its content never matters.
  run.settings.max_package_bytes = 1024;
  const auto results = run.sync({"p1", tls.base(), "t",
                                 {item("plain", plain.base() + "/ext/a.crx"), item("big", "/ext/big.crx"),
                                  item("cut", "/ext/cut.crx")}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error.value_or(""), "下载失败: 只允许 HTTPS 下载地址: " + plain.base() + "/ext/a.crx");
  // The server saw nothing, so the plain http address was refused before a connection was used to
  // send a request.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(results[1].error.value_or(""), "下载失败: 扩展包大小 4096 字节超过上限 1024 字节");
  EXPECT_TRUE(results[2].error.value_or("").starts_with("读取 body 失败: ")) << results[2].error.value_or("");
  for (const auto& name : {"plain", "big", "cut"}) EXPECT_FALSE(fs::exists(run.dir(name))) << name;
}

TEST(SyncExtensions, ProgressIsThrottled) {
  FakeCloud cloud({.tls = true});
  const auto pkg = package_bytes();
  // 40 pieces, 2.5 % each, each sent after a pause so they arrive one by one.
  std::vector<std::string> pieces;
  // Rounds up so that there are at most 40 pieces: 1000 bytes give pieces of 25 and exactly 40 of
  // them, 1001 bytes give pieces of 26 and only 39, the last one shorter.
  const std::size_t size = (pkg.size() + 39) / 40;
  for (std::size_t at = 0; at < pkg.size(); at += size) pieces.push_back(pkg.substr(at, size));
  for (bool announce : {true, false}) {
    Reply paced;
    paced.pieces = pieces;
    paced.piece_gap = std::chrono::milliseconds(15);
    paced.announce_length = announce;
    cloud.on("GET", "/ext/paced.crx", paced);
    // A new data directory for each round; with the old one the second round would find the
    // package installed and download nothing.
    SyncRun run(cloud);
    // A frozen clock: only the first piece and 5-point jumps may produce an event.
    const auto frozen = Clock::now();
    run.now = [frozen] { return frozen; };
    const auto results = run.sync({"p1", cloud.base(), "", {item("paced", "/ext/paced.crx")}});
    ASSERT_EQ(results.at(0).action, "downloaded") << results.at(0).error.value_or("");
    std::vector<ProgressEvent> bytes;
    for (const auto& e : run.events) {
      if (e.bytes_done) bytes.push_back(e);
    }
    ASSERT_FALSE(bytes.empty());
    if (!announce) {
      EXPECT_EQ(bytes.size(), 1u) << "without a length only the first piece reports";
      EXPECT_FALSE(bytes[0].bytes_total.has_value());
      EXPECT_EQ(bytes[0].to_json().count("bytesTotal"), 0u);
      continue;
    }
    // The first event plus at most 20 steps of 5 points between 0 and 100 percent.
    EXPECT_LE(bytes.size(), 21u);
    for (std::size_t i = 1; i < bytes.size(); ++i) {
      // Uses whole percentages, rounded down: after an event at 12 the next may come at 17 but not
      // at 16. Reading bytes_total is fine here because this part is reached only when the length
      // was announced.
      const auto pct = [&](const ProgressEvent& e) { return *e.bytes_done * 100 / *e.bytes_total; };
      EXPECT_GE(pct(bytes[i]), pct(bytes[i - 1]) + 5) << i;
      EXPECT_EQ(*bytes[i].bytes_total, pkg.size());
    }
  }
}

TEST(SyncExtensions, EmptyListAndRecordForms) {
  FakeCloud cloud({.tls = true});
  SyncRun run(cloud);
  EXPECT_TRUE(run.sync({"p1", cloud.base(), "", {}}).empty());
  // Even with nothing to do the plan event is sent, with both counts at zero.
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].total, 0u);
  EXPECT_EQ(run.events[0].to_download, 0u);

  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // The parameters, and each item in them, may be an object or an array whose values stand in
  // field order. An item array needs all 9 values, with null for absent ones. The error texts are
  // compared exactly, so their wording is part of what is tested.
  const Case cases[] = {
      {"array form", R"(["p","b","t",[["e",null,"n",null,null,"/u",null,null,"upload"]]])", nullptr},
      {"array form out of order", R"(["p",[],"b","t"])", "invalid type: sequence, expected a string"},
      {"params as text", R"("p")", "invalid type: string \"p\", expected struct SyncExtensionsParams"},
      {"object form", R"({"profileId":"p","apiBase":"b","apiToken":"","extensions":[["e",null,"n",null,null,"/u",null,7,"upload"]]})", nullptr},
      {"short item array", R"({"profileId":"p","apiBase":"b","apiToken":"","extensions":[["e",null,"n"]]})",
       "invalid length 3, expected struct ExtensionManifest with 9 elements"},
      {"missing key", R"({"profileId":"p","apiBase":"b","extensions":[]})", "missing field `apiToken`"},
      {"negative size", R"({"profileId":"p","apiBase":"b","apiToken":"","extensions":[{"extensionId":"e","name":"n","downloadUrl":"/u","packageSource":"x","fileSizeBytes":-1}]})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto read = SyncExtensionsParams::from_json(json::parse(c.json).value());
    if (!c.error) {
      EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorlix::extensions
