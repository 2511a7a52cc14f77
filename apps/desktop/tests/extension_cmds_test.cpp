// The extension commands through the dispatcher, against the fake cloud over HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "account_services.h"
#include "commands.h"
#include "command_caller.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

using testsupport::FakeCloud;
using testsupport::Recorded;
using testsupport::Reply;

using testing::Answer;

// The page's side: calls one command and waits for its answer.
class Page {
 public:
  // Members are built before this body runs, so testing::later holds the app back until use(),
  // after the variable is set. The last argument, 1, makes setenv replace a value already there.
  explicit Page(const FakeCloud& cloud) {
    ::setenv("VORLIX_EXTENSIONS_CA_FILE", cloud.ca_file().c_str(), 1);
    // The app reads its cloud settings when it starts: after the environment names them.
    caller.use({});
  }
  // Shuts the app down first, then clears the variable, which belongs to the whole process and
  // would otherwise reach the next test. After this body caller is destroyed before data, so the
  // directory outlives it.
  ~Page() {
    caller.shut_down();
    ::unsetenv("VORLIX_EXTENSIONS_CA_FILE");
  }
  Answer call(const std::string& name, json::Json params) {
    auto answer = caller.answer(name, json::Json{{"params", std::move(params)}});
    // Events reach the page through the main loop; let those posted before the answer land.
    caller.app.on_main([] {});
    return answer;
  }
  std::filesystem::path profile(const std::string& id) const { return data.path() / "profiles" / id; }

  // Must stay above caller, whose initializer calls data.path(): members are built in the order of
  // their declaration.
  testsupport::TempDir data;
  testing::Caller caller{testing::later, {.pools = {.io = 2, .blocking = 6},
                                          .app = testing::app_with_data(data.path()),
                                          .answer_limit = std::chrono::seconds(60)}};
};

// Creates missing parent directories first. ASSERT_TRUE returns only from this function: a failed
// write is recorded, and the calling test goes on.
void put(const std::filesystem::path& file, std::string_view bytes) {
  ASSERT_TRUE(files::create_dirs(file.parent_path()));
  ASSERT_TRUE(files::write_in_place(file, bytes));
}
std::string read(const std::filesystem::path& file) { return files::read_all(file).value_or("<missing>"); }

// Nine files: six CURRENT files of 6 bytes ("data 0" to "data 5"), then files of 9, 10 and 7
// bytes. The counts and sizes the tests expect come from here, and ext0 owns two of the files. No
// two contents are alike, so each makes a blob of its own.
void make_profile(const std::filesystem::path& p) {
  for (int i = 0; i < 6; ++i) put(p / fmt::format("Default/Local Extension Settings/ext{}/CURRENT", i), fmt::format("data {}", i));
  put(p / "Default/IndexedDB/chrome-extension_ext0_0.indexeddb.leveldb/000005.ldb", "opted out");
  put(p / "Default/Cookies", "cookie jar");
  put(p / "Default/Preferences", R"({"p":1})");
}

// The apiBase ends in two slashes while the routes set on the fake have single ones, so a command
// called with these params has to cope with the surplus.
json::Json params(const FakeCloud& cloud, std::string profile = "p1") {
  return json::Json{{"profileId", profile}, {"userId", "u1"}, {"apiBase", cloud.base() + "/api/v1//"}, {"apiToken", "tok"}};
}

// Blob store of the fake: PUT keeps the body (slowly, so uploads overlap), GET gives it back.
struct BlobStore {
  std::mutex m;
  std::map<std::string, std::string> blobs;
  std::optional<std::string> fail_put;  // this blob's PUT answers 500

  // Both handlers capture this, so the object must stay in place and alive for as long as the fake
  // can serve. A blob's name is what follows the prefix in the path.
  void serve(FakeCloud& cloud) {
    cloud.on_prefix("PUT", "/api/v1/storage/blobs/", [this](const Recorded& r) {
      const auto name = r.path.substr(std::string("/api/v1/storage/blobs/").size());
      std::lock_guard g(m);
      Reply reply;
      // The wait travels in the reply instead of being slept here, so the lock is released on
      // return and does not queue up the uploads.
      reply.delay = std::chrono::milliseconds(300);
      if (fail_put && *fail_put == name) {
        reply.status = 500;
        reply.body = "{}";
        return reply;
      }
      // Has to be asked before the body is stored; afterwards every name would look like a
      // duplicate.
      const bool dedup = blobs.contains(name);
      blobs[name] = r.body;
      reply.body = fmt::format(R"({{"dedupHit":{},"sizeBytes":{}}})", dedup, r.body.size());
      return reply;
    });
    cloud.on_prefix("GET", "/api/v1/storage/blobs/", [this](const Recorded& r) {
      std::lock_guard g(m);
      const auto it = blobs.find(r.path.substr(std::string("/api/v1/storage/blobs/").size()));
      if (it == blobs.end()) return Reply{404, "{}"};
      return Reply{200, it->second, {{"Content-Type", "application/octet-stream"}}};
    });
  }
};

TEST(ExtensionCommands, CasArchiveAndRestore) {
  // The store outlives the cloud: a download the command abandoned may still be served.
  BlobStore store;
  FakeCloud cloud({.tls = true});
  store.serve(cloud);
  cloud.on("PUT", "/api/v1/browser-profiles/p1/extension-manifest", Reply{200, "{}"});
  Page page(cloud);
  make_profile(page.profile("p1"));

  auto p = params(cloud);
  // Drops both files of ext0, its settings and its IndexedDB, which leaves 9 - 2 = 7 entries.
  p["optoutExtIds"] = {"ext0"};
  const auto archived = page.call("archive_profile_extensions_cas_cmd", p);
  ASSERT_TRUE(archived.ok) << archived.value;
  EXPECT_EQ(archived.value["entryCount"], 7u);
  EXPECT_EQ(archived.value["blobCount"], 7u);
  EXPECT_EQ(archived.value["dedupHits"], 0u);
  // Seven uploads held for 300ms each pile up to the limit: a lower peak would mean too little
  // overlap, a higher one that the cap of four does not hold.
  EXPECT_EQ(cloud.peak_in_flight(), 4u);
  {
    std::lock_guard g(store.m);
    EXPECT_EQ(store.blobs.size(), 7u);
  }
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok") << r.path;
  const auto sent = cloud.requests_to("/api/v1/browser-profiles/p1/extension-manifest");
  ASSERT_EQ(sent.size(), 1u);
  const std::string manifest_body = sent[0].body;
  ASSERT_FALSE(manifest_body.empty());
  EXPECT_EQ(manifest_body.find("ext0"), std::string::npos) << "opted-out data stays local";

  // Restore into the wiped profile.
  cloud.on("GET", "/api/v1/browser-profiles/p1/extension-manifest", Reply{200, manifest_body});
  std::filesystem::remove_all(page.profile("p1") / "Default");
  // A directory that the archive never held. The restore has to clear it away, not just write its
  // own files over the profile.
  put(page.profile("p1") / "Default/Extension State/stale", "replaced");
  const auto restored = page.call("restore_profile_extensions_cas_cmd", params(cloud));
  ASSERT_TRUE(restored.ok) << restored.value;
  EXPECT_EQ(restored.value, 7u);
  EXPECT_EQ(read(page.profile("p1") / "Default/Cookies"), "cookie jar");
  EXPECT_EQ(read(page.profile("p1") / "Default/Local Extension Settings/ext3/CURRENT"), "data 3");
  EXPECT_FALSE(std::filesystem::exists(page.profile("p1") / "Default/Extension State"));

  // A blob that is gone: nothing of the profile is touched.
  put(page.profile("p1") / "Default/Cookies", "newer jar");
  {
    std::lock_guard g(store.m);
    store.blobs.erase(store.blobs.rbegin()->first);
  }
  const auto broken = page.call("restore_profile_extensions_cas_cmd", params(cloud));
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value, "blob GET HTTP 404 Not Found");
  // Cookies was rewritten after the first restore: "cookie jar" here would mean that files were
  // replaced before all blobs had arrived.
  EXPECT_EQ(read(page.profile("p1") / "Default/Cookies"), "newer jar");

  // A manifest made for another profile is not restored here.
  cloud.on("GET", "/api/v1/browser-profiles/p2/extension-manifest", Reply{200, manifest_body});
  // The request says p2 but the manifest served says p1; the error names the manifest's id, and
  // not even the directory of p2 is created.
  const auto foreign = page.call("restore_profile_extensions_cas_cmd", params(cloud, "p2"));
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.value, "manifest profileId 与请求不符: p1");
  EXPECT_FALSE(std::filesystem::exists(page.profile("p2")));

  // None stored: 0, for a 404 as for a null body.
  for (auto reply : {Reply{404, "{}"}, Reply{200, "null"}, Reply{200, ""}}) {
    // A profile without a manifest is a success with 0 files, not an error; the empty 200 body is
    // the third form of it.
    cloud.on("GET", "/api/v1/browser-profiles/p3/extension-manifest", reply);
    const auto none = page.call("restore_profile_extensions_cas_cmd", params(cloud, "p3"));
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.value, 0u);
  }
}

// Every file of the profile, by relative path.
std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  // Keys are relative paths with forward slashes, so two trees can be compared after the profile
  // was rebuilt. Directories are skipped: an empty one makes no difference. The iterator throws if
  // dir does not exist.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).generic_string()] = read(e.path());
  }
  return out;
}

TEST(ExtensionCommands, CasRoundTripThroughScratchFilesLeavesNoneBehind) {
  // The store outlives the cloud: a download the command abandoned may still be served.
  BlobStore store;
  FakeCloud cloud({.tls = true});
  store.serve(cloud);
  cloud.on("PUT", "/api/v1/browser-profiles/p1/extension-manifest", Reply{200, "{}"});
  Page page(cloud);
  make_profile(page.profile("p1"));
  // Several buffers long, so blobs are written, sent and read back in pieces.
  std::string big(5 * 1024 * 1024 + 123, '\0');
  // Fills the file with bytes that change from one to the next (0, 187, 119, ...); with zeros
  // alone, pieces joined in the wrong order would look the same.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  put(page.profile("p1") / "Default/IndexedDB/chrome-extension_ext2_0.indexeddb.leveldb/000009.ldb", big);
  const auto before = tree(page.profile("p1"));

  const auto archived = page.call("archive_profile_extensions_cas_cmd", params(cloud));
  ASSERT_TRUE(archived.ok) << archived.value;
  EXPECT_EQ(archived.value["entryCount"], 10u);
  // The small files make 36 + 9 + 10 + 7 = 62 bytes and the big one 5,243,003, together 5,243,065.
  EXPECT_EQ(archived.value["plainTotalBytes"], 6 * 6 + 9 + 10 + 7 + big.size());
  {
    std::lock_guard g(store.m);
    std::uint64_t stored = 0;
    for (const auto& [name, body] : store.blobs) stored += body.size();
    EXPECT_EQ(stored, archived.value["uploadedBytes"]);
    // Each of the ten blobs is 16 bytes longer than its plain content: 5,243,065 + 160 =
    // 5,243,225. The sum holds only if no two files share a blob.
    EXPECT_EQ(stored, archived.value["plainTotalBytes"].get<std::uint64_t>() + 16 * 10);
  }
  const auto scratch = page.data.path() / "tmp";
  // Existence comes first: is_empty throws on a missing path, and a directory that was never made
  // would say nothing about cleaning up.
  ASSERT_TRUE(std::filesystem::exists(scratch));
  EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "encrypted blobs are removed after the upload";

  // Restore into an emptied profile: every file comes back as it was.
  const auto manifest_body = cloud.requests_to("/api/v1/browser-profiles/p1/extension-manifest").at(0).body;
  cloud.on("GET", "/api/v1/browser-profiles/p1/extension-manifest", Reply{200, manifest_body});
  std::filesystem::remove_all(page.profile("p1"));
  std::filesystem::create_directories(page.profile("p1"));
  const auto restored = page.call("restore_profile_extensions_cas_cmd", params(cloud));
  ASSERT_TRUE(restored.ok) << restored.value;
  EXPECT_EQ(restored.value, 10u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps on a mismatch, megabytes
  // of binary included.
  EXPECT_TRUE(tree(page.profile("p1")) == before);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));

  // A blob the cloud sends longer than announced is cut off at the announced size and
  // the profile keeps its data.
  {
    std::lock_guard g(store.m);
    for (auto& [name, body] : store.blobs) {
      // Picks out the big file's blob alone: with its 16 extra bytes it is longer than big, while
      // the small ones reach 26 bytes at the most.
      if (body.size() > big.size()) body += "extra";
    }
  }
  const auto longer = page.call("restore_profile_extensions_cas_cmd", params(cloud));
  EXPECT_FALSE(longer.ok);
  EXPECT_NE(longer.value.get<std::string>().find("大小不一致"), std::string::npos) << longer.value;
  EXPECT_TRUE(tree(page.profile("p1")) == before);
}

TEST(ExtensionCommands, CasUploadFailureStopsBeforeTheManifest) {
  // The store outlives the cloud: a download the command abandoned may still be served.
  BlobStore store;
  FakeCloud cloud({.tls = true});
  store.serve(cloud);
  cloud.on("PUT", "/api/v1/browser-profiles/p1/extension-manifest", Reply{200, "{}"});
  Page page(cloud);
  put(page.profile("p1") / "Default/Cookies", "only file");
  cloud.on_prefix("PUT", "/api/v1/storage/blobs/", [](const Recorded&) { return Reply{500, "{}"}; });
  const auto archived = page.call("archive_profile_extensions_cas_cmd", params(cloud));
  EXPECT_FALSE(archived.ok);
  EXPECT_EQ(archived.value, "blob PUT HTTP 500 Internal Server Error");
  // A manifest sent after the failure would list a blob that the cloud does not have.
  EXPECT_TRUE(cloud.requests_to("/api/v1/browser-profiles/p1/extension-manifest").empty());

  // Bad params are refused with the reader's text before anything runs.
  const auto bad = page.call("archive_profile_extensions_cas_cmd", json::Json{{"profileId", "p1"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("missing field `userId`"), std::string::npos) << bad.value;
}

TEST(ExtensionCommands, MonolithicArchiveAndRestore) {
  FakeCloud cloud({.tls = true});
  cloud.on("PUT", "/api/v1/browser-profiles/p1/extension-archive", Reply{200, "{}"});
  Page page(cloud);
  make_profile(page.profile("p1"));
  const auto archived = page.call("archive_profile_extensions_monolithic_cmd", params(cloud));
  ASSERT_TRUE(archived.ok) << archived.value;
  const auto sent = cloud.requests_to("/api/v1/browser-profiles/p1/extension-archive");
  ASSERT_EQ(sent.size(), 1u);
  // Counts extensions, not files: ext0 to ext5, though ext0 has two files.
  EXPECT_EQ(sent[0].headers.at("x-ext-count"), "6");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/octet-stream");
  const std::string uploaded = sent[0].body;
  EXPECT_EQ(archived.value["uploadedBytes"], uploaded.size());
  EXPECT_EQ(archived.value["extCount"], 6u);
  // The body is 28 bytes longer than the plain size reported. Adding on the left keeps the
  // unsigned numbers from wrapping if the upload were too short.
  EXPECT_EQ(archived.value["plainSize"].get<std::uint64_t>() + 28, uploaded.size());

  cloud.on("GET", "/api/v1/browser-profiles/p1/extension-archive/blob",
           Reply{200, uploaded, {{"Content-Type", "application/octet-stream"}}});
  std::filesystem::remove_all(page.profile("p1") / "Default");
  const auto restored = page.call("restore_profile_extensions_monolithic_cmd", params(cloud));
  ASSERT_TRUE(restored.ok) << restored.value;
  EXPECT_EQ(restored.value, true);
  EXPECT_EQ(read(page.profile("p1") / "Default/Preferences"), R"({"p":1})");
  EXPECT_EQ(read(page.profile("p1") / "Default/Local Extension Settings/ext5/CURRENT"), "data 5");
  for (const auto& e : std::filesystem::directory_iterator(page.data.path() / "profiles")) {
    EXPECT_EQ(e.path().filename(), "p1") << "no temporary file stays behind";
  }

  cloud.on("GET", "/api/v1/browser-profiles/p2/extension-archive/blob", Reply{404, "{}"});
  EXPECT_EQ(page.call("restore_profile_extensions_monolithic_cmd", params(cloud, "p2")).value, false);
  // Unlike the 404 before it, which means that no archive is stored, a 500 is a failure, so a
  // troubled server is not taken for an empty one.
  cloud.on("GET", "/api/v1/browser-profiles/p3/extension-archive/blob", Reply{500, "{}"});
  const auto failed = page.call("restore_profile_extensions_monolithic_cmd", params(cloud, "p3"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "下载 HTTP 500 Internal Server Error");
}

TEST(ExtensionCommands, SyncInstallsAndReportsProgress) {
  FakeCloud cloud({.tls = true});
  Page page(cloud);
  // A minimal extension zip made with the system's own zip writer (python's zipfile).
  const auto dir = page.data.path() / "pkg";
  put(dir / "manifest.json", R"({"manifest_version":3,"name":"Demo","version":"1.0"})");
  // The cd puts manifest.json at the root of the zip, with no directory in its name. The && makes
  // the command return 0 only if both steps worked; python3 has to be on the PATH.
  ASSERT_EQ(std::system(fmt::format("cd '{}' && python3 -c \"import zipfile; z=zipfile.ZipFile('demo.zip','w'); "
                                    "z.write('manifest.json'); z.close()\"",
                                    dir.string())
                            .c_str()),
            0);
  cloud.on("GET", "/api/v1/ext/demo.zip",
           Reply{200, read(dir / "demo.zip"), {{"Content-Type", "application/octet-stream"}}});
  // The downloadUrl is relative: joined to apiBase it gives /api/v1/ext/demo.zip, the route set
  // above.
  json::Json p{{"profileId", "p1"},
               {"apiBase", cloud.base() + "/api/v1"},
               {"apiToken", "tok"},
               {"extensions", json::Json::array({json::Json{{"extensionId", "demo"},
                                                            {"name", "Demo"},
                                                            {"downloadUrl", "/ext/demo.zip"},
                                                            {"packageSource", "upload"}}})}};
  const auto answer = page.call("sync_profile_extensions_cmd", p);
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(answer.value.size(), 1u);
  EXPECT_EQ(answer.value[0]["action"], "downloaded");
  EXPECT_EQ(answer.value[0]["localPath"], (page.profile("p1") / "extensions" / "demo").string());
  std::vector<std::string> actions;
  // By now call() has let the events posted before the answer land. Events of other names are
  // passed over.
  for (const auto& e : page.caller.app.emitted()) {
    if (e.event == "extension-sync-progress") actions.push_back(e.payload["action"]);
  }
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(actions.front(), "plan");
  EXPECT_EQ(actions.back(), "done");
}

}  // namespace
}  // namespace vorlix::desktop
