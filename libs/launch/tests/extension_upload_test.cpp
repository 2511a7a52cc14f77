// The extension archive upload at browser exit against a recording fake cloud, with a
// blocking pool larger than the upload's own limit so that only the upload keeps it.

#include "vorlix/launch/extension_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vorlix/extensions/archive.h"
#include "vorlix/extensions/scratch.h"
#include "vorlix/json/json.h"
#include "vorlix/paths/paths.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeCloud;
using testsupport::Recorded;
using testsupport::Reply;

// Both ids have the shape Chromium gives an extension id, 32 letters from a to p, and neither is a
// prefix of the other, so a path check for one cannot match the other's files.
const std::string kOptedOut(32, 'a');
const std::string kKept(32, 'b');

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete on disk before the caller goes on.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A profile with two extensions' settings and IndexedDB data, and enough other files
// that more than four blob uploads could be under way at once.
void make_profile(const fs::path& dir) {
  // Both extensions get the same files in the same places, so a difference between them in the
  // result can come only from the opt-out list. The id is written into the content as well as the
  // path, which keeps the two extensions' files from having equal bytes.
  for (const auto& id : {kOptedOut, kKept}) {
    write_file(dir / "Default/Local Extension Settings" / id / "000003.ldb", "settings of " + id);
    write_file(dir / "Default/IndexedDB" / ("chrome-extension_" + id + "_0.indexeddb.leveldb") / "000005.ldb",
               "indexeddb of " + id);
  }
  // The number goes into each content because blobs are named by hash: equal files could share one
  // name, which would upset the count of uploads.
  for (int i = 0; i < 12; ++i) {
    write_file(dir / "Default/Local Storage/leveldb" / (std::to_string(i) + ".ldb"), "local storage " + std::to_string(i));
  }
  write_file(dir / "Default/Preferences", "{}");
}

// The settings path is closed with a slash, but the IndexedDB one stops after "_0", so it covers
// any directory of that extension whatever suffix follows, such as ".indexeddb.leveldb".
bool belongs_to(const std::string& rel_path, const std::string& id) {
  return rel_path.starts_with("Default/Local Extension Settings/" + id + "/") ||
         rel_path.starts_with("Default/IndexedDB/chrome-extension_" + id + "_0");
}

class ExtensionUploadTest : public ::testing::Test {
 protected:
  ExtensionUploadTest() : pools(runtime::PoolSizes{.io = 2, .blocking = 16}) {}

  // An empty base stands for the fake cloud. The slash added to its address must not be doubled
  // when a path is joined on, because the tests compare recorded paths that begin with a single
  // slash.
  Status run(std::string profile_id, fs::path dir, ExtensionSyncConfig config, std::string base = {},
             ExtensionUploadSettings settings = {}) {
    if (base.empty()) base = cloud.base() + "/";
    return testsupport::block_on(run_extension_archive(pools.executors().blocking, cloud_client::Endpoint(base), "api-token-9",
                                                       std::move(profile_id), std::move(dir), std::move(config),
                                                       std::move(settings)));
  }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the pools start and is removed only after the cloud and the pools are gone.
  testsupport::TempHome home;  // the encrypted files are made below the app data directory
  runtime::Pools pools;
  FakeCloud cloud;
  testsupport::TempDir temp;
};

// Runs one content-addressed upload in which two blobs fail, then reads the recorded requests
// back: the manifest tells which files were included, and the blob paths tell what was really
// sent.
TEST_F(ExtensionUploadTest, ContentAddressedLeavesOptedOutDataOutAndSendsTheManifestAfterFailedBlobs) {
  make_profile(temp.path());
  // The first two blobs fail (an error status, then no answer); the rest take a moment.
  auto blob_calls = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the handler, which the cloud keeps beyond this scope, and it is
  // atomic because several blobs can be in flight. It counts arrivals, so which two files fail may
  // differ from run to run.
  cloud.on_prefix("PUT", "/storage/blobs/", [blob_calls](const Recorded&) {
    const int n = (*blob_calls)++;
    if (n == 0) return Reply::json(500, "{}");
    if (n == 1) return Reply{.drop = true};
    Reply r = Reply::json(200, R"({"dedupHit":false,"sizeBytes":1})");
    // Holding each answer back makes uploads overlap. With instant replies the peak could stay low
    // even if nothing limited it.
    r.delay = 50ms;
    return r;
  });
  cloud.on("PUT", "/browser-profiles/prof-1/extension-manifest", Reply::json(200, "{}"));

  const auto done = run("prof-1", temp.path(), {"cas", "user-1", {kOptedOut}});
  // The run succeeds although two blobs failed: a blob's failure is not passed on, and the answer
  // to the manifest decides the outcome.
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_LE(cloud.peak_in_flight(), 4u);

  const auto requests = cloud.requests();
  ASSERT_FALSE(requests.empty());
  // Sent last, once every blob upload had finished, failed ones included.
  const auto& manifest_put = requests.back();
  ASSERT_EQ(manifest_put.path, "/browser-profiles/prof-1/extension-manifest");
  EXPECT_EQ(manifest_put.headers.at("content-type"), "application/json");
  EXPECT_EQ(manifest_put.headers.at("authorization"), "Bearer api-token-9");
  auto manifest = extensions::Manifest::from_json(*json::parse(manifest_put.body));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->profile_id, "prof-1");

  std::set<std::string> named;
  // These flags show that the loop really met the files that should stay. Without them an empty
  // manifest would pass the opt-out check, which only looks at entries that are there.
  bool kept_settings = false, kept_indexeddb = false, kept_preferences = false;
  for (const auto& entry : manifest->entries) {
    EXPECT_FALSE(belongs_to(entry.rel_path, kOptedOut)) << entry.rel_path;
    kept_settings |= entry.rel_path.starts_with("Default/Local Extension Settings/" + kKept + "/");
    kept_indexeddb |= entry.rel_path.starts_with("Default/IndexedDB/chrome-extension_" + kKept + "_0");
    kept_preferences |= entry.rel_path == "Default/Preferences";
    named.insert(entry.sha256);
  }
  EXPECT_TRUE(kept_settings && kept_indexeddb && kept_preferences);

  // Exactly the named blobs went up, each once: the opted-out ones not at all.
  std::multiset<std::string> uploaded;
  for (const auto& r : requests) {
    if (!r.path.starts_with("/storage/blobs/")) continue;
    uploaded.insert(r.path.substr(std::string("/storage/blobs/").size()));
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer api-token-9");
  }
  // The set holds each hash once while the multiset keeps repeats, so a blob sent twice would
  // break the equality. The two failed blobs are in both: they were requested once, not tried
  // again, and the manifest still names them.
  EXPECT_EQ(uploaded, std::multiset<std::string>(named.begin(), named.end()));
}

// The monolithic format does not apply the opt-out list, so one extension is listed here and the
// count header must still say 2.
TEST_F(ExtensionUploadTest, MonolithicArchiveHoldsEveryExtensionWhateverTheOptOutList) {
  make_profile(temp.path());
  cloud.on("PUT", "/browser-profiles/prof-1/extension-archive", Reply::json(200, "{}"));

  const auto done = run("prof-1", temp.path(), {"monolithic", "user-1", {kOptedOut}});
  ASSERT_TRUE(done) << done.error().message;
  const auto sent = cloud.requests_to("/browser-profiles/prof-1/extension-archive");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].headers.at("x-ext-count"), "2");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer api-token-9");

  // What went up restores, with the opted-out extension's data in it.
  testsupport::TempDir restored;
  // The recorded body goes back through the library's own restore with the same user and profile
  // ids as the upload, which checks the archive by its effect and not by its bytes.
  const auto back = extensions::restore_monolithic_at_path(restored.path(), "user-1", "prof-1", sent[0].body);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(fs::exists(restored / "Default/Local Extension Settings" / kOptedOut / "000003.ldb"));
  EXPECT_TRUE(fs::exists(restored / "Default/Local Extension Settings" / kKept / "000003.ldb"));
}

// Uploads the same profile once in each format with a salt set, then restores each result twice:
// without the salt, which must fail, and with it, which must succeed.
TEST_F(ExtensionUploadTest, TheSaltSettingKeysBothFormatsAndNoEncryptedFileStaysBehind) {
  make_profile(temp.path());
  cloud.on("PUT", "/browser-profiles/prof-1/extension-archive", Reply::json(200, "{}"));
  cloud.on_prefix("PUT", "/storage/blobs/",
                  [](const Recorded&) { return Reply::json(200, R"({"dedupHit":false,"sizeBytes":1})"); });
  cloud.on("PUT", "/browser-profiles/prof-1/extension-manifest", Reply::json(200, "{}"));
  ExtensionUploadSettings settings;
  settings.archive_salt = "this installation's own salt";

  ASSERT_TRUE(run("prof-1", temp.path(), {"monolithic", "user-1", {}}, {}, settings));
  const auto sent = cloud.requests_to("/browser-profiles/prof-1/extension-archive");
  ASSERT_EQ(sent.size(), 1u);
  // Each attempt has its own empty directory, so a file found after the second restore cannot have
  // been left by the first.
  testsupport::TempDir with_default, with_setting;
  EXPECT_FALSE(extensions::restore_monolithic_at_path(with_default.path(), "user-1", "prof-1", sent[0].body));
  const auto back = extensions::restore_monolithic_at_path(with_setting.path(), "user-1", "prof-1", sent[0].body,
                                                           settings.archive_salt);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(fs::exists(with_setting / "Default/Local Extension Settings" / kKept / "000003.ldb"));

  // A blob of the content-addressed upload opens only with the same salt.
  ASSERT_TRUE(run("prof-1", temp.path(), {"cas", "user-1", {}}, {}, settings));
  const auto manifests = cloud.requests_to("/browser-profiles/prof-1/extension-manifest");
  ASSERT_EQ(manifests.size(), 1u);
  auto manifest = extensions::Manifest::from_json(*json::parse(manifests[0].body));
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Plays the cloud's download side: a blob's content is the body recorded from its PUT, found by
  // the hash in the manifest entry. A hash that was never uploaded gives an error, so a gap
  // between manifest and blobs fails the restore.
  const auto fetch = [this](const extensions::ManifestEntry& entry) -> Result<std::string> {
    const auto puts = cloud.requests_to("/storage/blobs/" + entry.sha256);
    if (puts.empty()) return fail("not uploaded: " + entry.sha256);
    return puts[0].body;
  };
  testsupport::TempDir cas_default, cas_setting;
  EXPECT_FALSE(extensions::restore_cas_apply(cas_default.path(), "user-1", *manifest, fetch));
  const auto files =
      extensions::restore_cas_apply(cas_setting.path(), "user-1", *manifest, fetch, settings.archive_salt);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_TRUE(fs::exists(cas_setting / "Default/Local Extension Settings" / kKept / "000003.ldb"));

  // Both uploads encrypted through files that are gone once they were sent.
  const auto data = paths::app_data_dir();
  ASSERT_TRUE(data);
  const auto scratch = extensions::scratch_parent(*data);
  std::error_code ec;
  // The parent directory may be absent or remain, as long as nothing is left inside it.
  EXPECT_TRUE(!fs::exists(scratch, ec) || fs::is_empty(scratch, ec)) << scratch;
}

TEST_F(ExtensionUploadTest, OutcomesOfEachFormat) {
  make_profile(temp.path());
  testsupport::TempDir gone;
  // Lies inside a directory that exists but is itself never created, so the path is sure to be
  // missing.
  const auto missing = gone.path() / "no-such-profile";
  struct Case {
    std::string name;
    std::string strategy;
    fs::path dir;
    Reply reply;
    std::string error;  // empty: success; else the error's beginning
    std::string sent_to;  // the path the format writes to (nothing when empty)
  };
  // Only "monolithic" selects the single archive in these rows; "cas", an empty strategy and the
  // unknown "other" all end at the manifest. A missing profile directory counts as success in both
  // formats.
  const std::vector<Case> cases = {
      {"missing directory, nothing sent", "monolithic", missing, Reply::json(200, "{}"), "", ""},
      {"missing directory, content-addressed", "cas", missing, Reply::json(200, "{}"), "", ""},
      {"empty strategy is content-addressed", "", temp.path(), Reply::json(200, "{}"), "",
       "/browser-profiles/prof-1/extension-manifest"},
      {"manifest refused", "cas", temp.path(), Reply::json(500, "{}"), "manifest PUT HTTP 500 Internal Server Error",
       "/browser-profiles/prof-1/extension-manifest"},
      {"manifest not answered", "other", temp.path(), Reply{.drop = true}, "manifest PUT: ",
       "/browser-profiles/prof-1/extension-manifest"},
      {"archive refused", "monolithic", temp.path(), Reply::json(403, "{}"), "monolithic PUT HTTP 403 Forbidden",
       "/browser-profiles/prof-1/extension-archive"},
      {"archive not answered", "monolithic", temp.path(), Reply{.drop = true}, "monolithic PUT: ",
       "/browser-profiles/prof-1/extension-archive"},
  };
  for (const auto& c : cases) {
    // The fixture's cloud serves every row, so the record is emptied first and the request counts
    // below belong to the current row alone.
    cloud.clear_requests();
    cloud.on_prefix("PUT", "/storage/blobs/", [](const Recorded&) { return Reply::json(200, "{}"); });
    // The row's reply is set for both targets, so the strategy alone decides which path receives
    // the request.
    cloud.on("PUT", "/browser-profiles/prof-1/extension-manifest", c.reply);
    cloud.on("PUT", "/browser-profiles/prof-1/extension-archive", c.reply);
    const auto done = run("prof-1", c.dir, {c.strategy, "user-1", {}});
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().message;
    } else {
      // This must stop the test and not just note the failure, because the next line reads an
      // error that a successful result does not have.
      ASSERT_FALSE(done) << c.name;
      // Only the beginning is compared: after "manifest PUT: " or "monolithic PUT: " comes the
      // transport's own wording.
      EXPECT_TRUE(done.error().message.starts_with(c.error)) << c.name << ": " << done.error().message;
    }
    if (c.sent_to.empty()) {
      EXPECT_TRUE(cloud.requests().empty()) << c.name;
    } else {
      // One request is expected for refused and unanswered rows too, so a retry would fail here.
      EXPECT_EQ(cloud.requests_to(c.sent_to).size(), 1u) << c.name;
    }
  }
}

// An id with path and query characters must not change where the request goes. In "../p 1?x" the
// slash becomes %2F, the space %20 and the question mark %3F, while the dots stay as they are.
TEST_F(ExtensionUploadTest, ProfileIdStaysOneEncodedPathSegment) {
  make_profile(temp.path());
  cloud.on_prefix("PUT", "/", [](const Recorded&) { return Reply::json(200, "{}"); });
  ASSERT_TRUE(run("../p 1?x", temp.path(), {"monolithic", "user-1", {}}));
  ASSERT_TRUE(run("../p 1?x", temp.path(), {"cas", "user-1", {}}));
  std::vector<std::string> profile_targets;
  for (const auto& r : cloud.requests()) {
    // The target is compared because it shows the percent-encoding; blob requests are left out, as
    // their paths do not hold the profile id.
    if (!r.target.starts_with("/storage/blobs/")) profile_targets.push_back(r.target);
  }
  EXPECT_EQ(profile_targets, (std::vector<std::string>{"/browser-profiles/..%2Fp%201%3Fx/extension-archive",
                                                       "/browser-profiles/..%2Fp%201%3Fx/extension-manifest"}));
  cloud.clear_requests();
  // Encoding cannot help with these: dots are left unencoded, so "." and ".." would still be path
  // steps, and an empty id would leave no segment. They are refused before any request is sent.
  for (const auto* id : {"", ".", ".."}) {
    const auto refused = run(id, temp.path(), {"cas", "user-1", {}});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, std::string("invalid profileId: ") + id);
  }
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace vorlix::launch
