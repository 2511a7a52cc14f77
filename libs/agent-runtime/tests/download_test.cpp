/*
 * Runs the whole runtime install against a local TLS server and a temporary home: manifest,
 * archive download, checksum, unpacking and the stamp that marks a finished install. The fixture
 * builds an archive in memory and derives the manifest's digest and size from it, so a test that
 * swaps the archive has to call `serve` again before installing. Tests then change one thing, such
 * as a reply, a file on disk or a limit, and look at the result, the reported stages, the requests
 * the server saw and what is left on disk.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorlix/agent_runtime/download.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/archives.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/refusing_port.h"
#include "vorlix/testsupport/temp_home.h"
#include "put_file.h"

namespace vorlix::agent_runtime {
namespace {

using testing::put;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Entry = testsupport::ArchiveEntry;
using testsupport::Recorded;
using testsupport::Reply;

constexpr char kManifestPath[] = "/api/v1/platform/openclaw-runtime/ubuntu/manifest";
constexpr char kArchivePath[] = "/files/runtime-1.2.3.tar.gz";

// Uses lstat, so a symbolic link is reported itself and not its target. The mask keeps the setuid,
// setgid and sticky bits next to the permissions; -1 means the path cannot be examined.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Members are built in the order declared, so `home` must stay above `root`: the install root is
// looked up while the temporary home is in place.
class RuntimeInstall : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  testsupport::FakeCloud cloud{testsupport::FakeCloudOptions{.tls = true}};
  fs::path root = openclaw_install_root().value();
  // Three different modes and a relative link that climbs one level but stays inside, so that a
  // lost mode or a rewritten link shows up.
  std::string archive = testsupport::make_tar_gz({
      Entry::dir("dist"),
      Entry::file("openclaw.mjs", "// gateway\n", 0644),
      Entry::file("node", "#!/bin/sh\n", 0755),
      Entry::file("dist/private.json", "{}", 0600),
      Entry::symlink("dist/entry.mjs", "../openclaw.mjs"),
  });
  // Collects every progress report of the test; cleared by hand before an install whose stages are
  // checked by position.
  std::vector<std::string> stages;

  // A null override removes the key, except for sha256 and sizeBytes, which stay in the manifest
  // as JSON null. So {"sha256", nullptr} tests a present but null checksum, not an absent one.
  json::Json manifest(json::Json overrides = json::Json::object()) {
    json::Json m = {{"platform", "ubuntu"},
                    {"version", "1.2.3"},
                    {"downloadUrl", cloud.base() + kArchivePath},
                    {"sha256", testsupport::sha256_hex(archive)},
                    {"sizeBytes", archive.size()},
                    {"archiveType", "tar.gz"}};
    for (auto& [k, v] : overrides.items()) {
      if (v.is_null() && k != "sha256" && k != "sizeBytes") {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    return m;
  }
  // Registers both replies anew, replacing what an earlier call or a test's own `cloud.on` had set
  // for these paths.
  void serve(const json::Json& m) {
    cloud.on("GET", kManifestPath, Reply::json(200, m.dump()));
    // The cloud answers on its own thread, from its own copy: a test may set another
    // archive (and serve it) while the cloud still holds the last one.
    cloud.on("GET", kArchivePath, [body = archive](const Recorded& r) { return Reply::ranged(r, body); });
  }

  // An empty base means the fake cloud. Its own CA file is passed along so that the TLS connection
  // can be verified.
  InstallOptions options(std::string base = {}) {
    InstallOptions o;
    o.core = cloud_client::Endpoint(base.empty() ? cloud.base() : base, {.ca_file = cloud.ca_file()});
    o.jwt = "user-jwt";
    // A stage without a message is stored bare, as "done"; with one it becomes "done:text".
    // Capturing `this` works because `install` blocks until the work has finished.
    o.progress = [this](const InstallProgress& p) { stages.push_back(p.stage + (p.message ? ":" + *p.message : "")); };
    return o;
  }
  StepResult<InstalledRuntime> install(InstallOptions o) {
    return testsupport::block_on(ensure_installed_impl(testsupport::run_time(), std::move(o)));
  }
  StepResult<InstalledRuntime> install() { return install(options()); }
  // Counts from the start of the test, so after a reinstall the expected number is the running
  // total.
  std::size_t archive_requests() { return cloud.requests_to(kArchivePath).size(); }
  // Where an unfinished download lies; version and archive type are part of the name. Tests write
  // here to set up a resume.
  fs::path partial() { return root / "openclaw-1.2.3-tmp.tar.gz"; }
};

TEST_F(RuntimeInstall, DownloadsVerifiesAndUnpacksTheManifestsVersion) {
  serve(manifest());
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(installed->dir, root / "1.2.3");
  EXPECT_EQ(installed->version, "1.2.3");
  const auto v = root / "1.2.3";
  EXPECT_EQ(files::read_all(v / "openclaw.mjs").value(), "// gateway\n");
  EXPECT_EQ(mode_of(v / "node"), 0755) << "stored modes kept";
  EXPECT_EQ(mode_of(v / "dist" / "private.json"), 0600);
  // Compares the link's stored text, which must come out of the archive unchanged and not made
  // absolute.
  EXPECT_EQ(fs::read_symlink(v / "dist" / "entry.mjs"), "../openclaw.mjs");
  // The stamp holds the archive's digest alone and is what later calls compare with the manifest.
  EXPECT_EQ(files::read_all(v / ".sha256").value(), testsupport::sha256_hex(archive));
  EXPECT_FALSE(fs::exists(partial()));

  const auto asked = cloud.requests_to(kManifestPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer user-jwt");
  EXPECT_EQ(asked[0].target, std::string(kManifestPath) + "?compat=vorlix-desktop-2026.10");
  const auto fetched = cloud.requests_to(kArchivePath);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].headers.contains("authorization")) << "the archive is fetched without the user's token";
  EXPECT_FALSE(fetched[0].headers.contains("range"));
  EXPECT_EQ(stages, (std::vector<std::string>{"manifest:拉取 openclaw runtime manifest",
                                              "downloading:开始下载 openclaw runtime", "downloading:下载完成",
                                              "verifying:校验 sha256", "extracting:解压", "done"}));

  // Installed: reused without a download, also with a line feed after the stamp.
  put(v / ".sha256", testsupport::sha256_hex(archive) + "\n");
  stages.clear();
  ASSERT_TRUE(install());
  // Still the one request from the first install.
  EXPECT_EQ(archive_requests(), 1u);
  EXPECT_EQ(stages.back(), "done:已命中本地缓存");

  // A stamp that differs (upper case counts as different): removed and installed again.
  std::string upper = testsupport::sha256_hex(archive);
  // The cast matters because toupper is undefined for negative char values; only the letters a to
  // f change here.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(v / ".sha256", upper);
  // A leftover that no archive contains: it disappears only if the directory is removed rather
  // than unpacked over.
  put(v / "stale-file", "x");
  ASSERT_TRUE(install());
  EXPECT_EQ(archive_requests(), 2u);
  EXPECT_FALSE(fs::exists(v / "stale-file"));
}

TEST_F(RuntimeInstall, ABaseEndingInApiV1AsksTheSameManifest) {
  serve(manifest());
  // With the base simply joined to the path, the request would go to "/api/v1/api/v1/..." and miss
  // the registered reply.
  ASSERT_TRUE(install(options(cloud.base() + "/api/v1/")));
  ASSERT_EQ(cloud.requests_to(kManifestPath).size(), 1u);
}

TEST_F(RuntimeInstall, ManifestsThatCannotBeTrustedAreRefusedBeforeAnyDownload) {
  struct Case {
    std::string name;
    json::Json overrides;
    std::string text;
  };
  // Version and archive type both become part of paths on disk, which is why values with
  // separators or dots appear for each. The texts are compared in full, including the quotes
  // around a version.
  const Case cases[] = {
      {"no checksum", {{"sha256", nullptr}}, "manifest has no sha256: the runtime cannot be verified"},
      {"checksum not hex", {{"sha256", "abc"}}, "manifest sha256 is not 64 hex digits: abc"},
      {"version climbing out", {{"version", "../evil"}}, "manifest version not usable as a directory name: \"../evil\""},
      {"version with a separator", {{"version", "a/b"}}, "manifest version not usable as a directory name: \"a/b\""},
      {"version dot", {{"version", "."}}, "manifest version not usable as a directory name: \".\""},
      {"empty version", {{"version", ""}}, "manifest version not usable as a directory name: \"\""},
      {"unknown archive type", {{"archiveType", "rar"}}, "unsupported archive type: rar"},
      {"archive type naming a path", {{"archiveType", "tar.gz/../../x"}}, "unsupported archive type: tar.gz/../../x"},
      {"plain http", {{"downloadUrl", "http://127.0.0.1:1/runtime.tar.gz"}},
       "runtime download must use https: http://127.0.0.1:1/runtime.tar.gz"},
  };
  for (const auto& c : cases) {
    serve(manifest(c.overrides));
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, StepErrc::refused) << c.name;
    EXPECT_EQ(r.error().full(), c.text) << c.name;
  }
  // Holds for all cases together, since the count is never reset.
  EXPECT_EQ(archive_requests(), 0u);
  EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
  // Where the version "../evil" would have landed, one level above the install root.
  EXPECT_FALSE(fs::exists(home.path() / ".vorlix" / "evil"));
}

TEST_F(RuntimeInstall, WithoutAManifestTheNewestInstalledRuntimeIsUsed) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string text;
  };
  testsupport::RefusingPort closed;
  // The scripts only run inside the loop below, each replacing the manifest reply of the one
  // before. No runtime is installed yet, so every failure has to surface as an error.
  const Case cases[] = {
      {"server error", [&] { cloud.on("GET", kManifestPath, Reply::json(500, "boom")); },
       "manifest GET → 500 Internal Server Error: boom"},
      {"not JSON", [&] { cloud.on("GET", kManifestPath, Reply::json(200, "{nope")); }, "parse manifest: "},
      {"missing key", [&] { cloud.on("GET", kManifestPath, Reply::json(200, R"({"platform":"ubuntu"})")); },
       "parse manifest: missing field `version`"},
  };
  for (const auto& c : cases) {
    c.script();
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    // Only the beginning is compared, because the JSON parser's own wording may follow.
    EXPECT_TRUE(r.error().full().starts_with(c.text)) << c.name << ": " << r.error().full();
  }
  auto unreachable = install(options(closed.base()));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().full().starts_with("manifest GET failed: ")) << unreachable.error().full();

  // Two runtimes on disk (and one directory that is none): the one modified last wins.
  put(root / "1.0.0" / "openclaw.mjs", "");
  put(root / "1.1.0" / "openclaw.mjs", "");
  put(root / "9.9.9" / "README", "");
  // Times are set after the files are written, since creating a file changes its directory's time.
  // 1.0.0 is an hour newer than 1.1.0, so choosing by version number would give the wrong one;
  // 9.9.9 is newest of all but has no openclaw.mjs.
  fs::last_write_time(root / "1.0.0", fs::file_time_type::clock::now());
  fs::last_write_time(root / "1.1.0", fs::file_time_type::clock::now() - 1h);
  fs::last_write_time(root / "9.9.9", fs::file_time_type::clock::now() + 1h);
  cloud.on("GET", kManifestPath, Reply::json(500, "boom"));
  stages.clear();
  auto fallback = install();
  ASSERT_TRUE(fallback) << fallback.error().full();
  EXPECT_EQ(fallback->dir, root / "1.0.0");
  EXPECT_EQ(fallback->version, "1.0.0");
  EXPECT_EQ(stages.back(), "done:manifest 不可达,回退已安装版本 1.0.0(自愈)");
}

TEST_F(RuntimeInstall, ResumesOnlyWhereThePartialReplyReallyStarts) {
  // The manifest's digest covers the whole archive, so an install from this half succeeds only if
  // the rest is joined at the right byte.
  const auto head = archive.substr(0, archive.size() / 2);
  // 206 from the right offset: appended.
  serve(manifest());
  put(partial(), head);
  stages.clear();
  ASSERT_TRUE(install());
  auto asked = cloud.requests_to(kArchivePath);
  ASSERT_EQ(asked.size(), 1u);
  // With 300 bytes on disk the request would read "bytes=300-": the first missing byte, open
  // ended.
  EXPECT_EQ(asked[0].headers.at("range"), "bytes=" + std::to_string(head.size()) + "-");
  EXPECT_EQ(stages[1], "downloading:续传 openclaw runtime");

  // 200 to a resume: the file is written from the start.
  fs::remove_all(root / "1.2.3");
  put(partial(), head);
  // Ignores the range and sends everything. Appended to the half on disk this would be one and a
  // half archives and fail the checksum, so success shows the file was rewritten.
  cloud.on("GET", kArchivePath, Reply{200, archive});
  ASSERT_TRUE(install());

  // 206 claiming another offset (or none): the partial file is dropped, nothing is appended.
  for (const std::string range : {"bytes 0-99/200", ""}) {
    // Without this the installed copy's matching stamp would end the call before any download.
    fs::remove_all(root / "1.2.3");
    put(partial(), head);
    Reply wrong{206, archive.substr(head.size())};
    if (!range.empty()) wrong.headers = {{"Content-Range", range}};
    cloud.on("GET", kArchivePath, wrong);
    auto r = install();
    ASSERT_FALSE(r) << range;
    EXPECT_EQ(r.error().kind, StepErrc::bad_reply) << r.error().full();
    EXPECT_FALSE(fs::exists(partial())) << range;
  }

  // 416: the file is dropped; the next call starts over.
  put(partial(), head);
  // 416 means the range starts beyond the end of what the server has.
  cloud.on("GET", kArchivePath, Reply{416, ""});
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "续传偏移越界，已清理本地缓存，请重试下载");
  EXPECT_FALSE(fs::exists(partial()));
  // Puts the normal replies back, so that the retry can succeed from an empty start.
  serve(manifest());
  ASSERT_TRUE(install());
}

TEST_F(RuntimeInstall, ACompleteArchiveOnDiskIsNotFetchedAgain) {
  serve(manifest());
  put(partial(), archive);
  stages.clear();
  ASSERT_TRUE(install());
  // The file is still checked and unpacked; only the request is saved.
  EXPECT_EQ(archive_requests(), 0u);
  EXPECT_EQ(stages[1], "downloading:命中本地缓存，跳过下载");
  EXPECT_TRUE(fs::exists(root / "1.2.3" / "openclaw.mjs"));
}

TEST_F(RuntimeInstall, AWrongChecksumDropsTheArchive) {
  // Well formed with its 64 hex digits, so it passes the manifest checks and fails only against
  // the downloaded bytes.
  serve(manifest({{"sha256", std::string(64, 'a')}}));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StepErrc::mismatch);
  EXPECT_EQ(r.error().full(), "sha mismatch: expected " + std::string(64, 'a') + " got " + testsupport::sha256_hex(archive));
  // If the file stayed, the next call would find the same bad bytes on disk again.
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(root / "1.2.3"));
}

TEST_F(RuntimeInstall, SizeIsCappedWhileTheArchiveArrives) {
  auto o = options();
  // One byte below the size the manifest declares.
  o.max_archive_bytes = archive.size() - 1;
  serve(manifest());
  auto declared = install(o);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, StepErrc::too_large);
  EXPECT_EQ(archive_requests(), 0u) << "a declared size over the cap is refused at once";

  // No declared size, and a body that keeps coming.
  serve(manifest({{"sizeBytes", nullptr}}));
  Reply endless;
  // Pieces of 64 KiB against a cap of 1 MiB: sixteen fit exactly and the next one goes over. As
  // the body never ends, the call can only return if the client counts while receiving.
  endless.pieces = {std::string(64 * 1024, 'x')};
  endless.endless = true;
  // Must follow `serve`, which would otherwise put the ordinary archive back on this path.
  cloud.on("GET", kArchivePath, endless);
  auto o2 = options();
  o2.max_archive_bytes = 1 << 20;
  auto streamed = install(o2);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, StepErrc::too_large) << streamed.error().full();
}

TEST_F(RuntimeInstall, ArchiveEntriesNeverLeaveTheirDirectory) {
  // Names that climb or are absolute, then links that point out. In the "out" case the link to
  // /etc is refused itself, so the file meant to go through it is never reached.
  const std::vector<std::vector<Entry>> hostile = {
      {Entry::file("../escaped", "x")},
      {Entry::file("/tmp/absolute-escape", "x")},
      {Entry::file("a/../../escaped", "x")},
      {Entry::symlink("out", "/etc"), Entry::file("out/escaped", "x")},
      {Entry::symlink("up", "../../escaped-link")},
      {Entry::symlink("abs", "/etc/passwd")},
      {Entry::hardlink("hard", "/etc/passwd")},
  };
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    archive = testsupport::make_tar_gz(hostile[i]);
    fs::remove_all(root);
    // Recomputes the digest for the new archive; with the old one the checksum would fail first
    // and unpacking would not be tested.
    serve(manifest());
    auto r = install();
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().full().starts_with("tar.gz unpack: entry leaves the directory")) << i << ": " << r.error().full();
    EXPECT_FALSE(fs::exists(root / "escaped")) << i;
    EXPECT_FALSE(fs::exists(root.parent_path() / "escaped")) << i;
    EXPECT_FALSE(fs::exists("/tmp/absolute-escape")) << i;
    // Without a stamp a later call cannot take the half-unpacked directory for a finished install.
    EXPECT_FALSE(fs::exists(root / "1.2.3" / ".sha256")) << "not marked as installed";
  }
  // The counterpart: "a/../b" contains ".." but comes down to "b", so it is unpacked there.
  archive = testsupport::make_tar_gz({Entry::file("openclaw.mjs", ""), Entry::file("a/../b", "inside")});
  fs::remove_all(root);
  serve(manifest());
  ASSERT_TRUE(install());
  EXPECT_EQ(files::read_all(root / "1.2.3" / "b").value(), "inside");
}

TEST_F(RuntimeInstall, AZipRuntimesNodeIsMadeExecutable) {
  archive = testsupport::make_zip({Entry::file("openclaw.mjs", ""), Entry::file("node", "#!/bin/sh\n", 0644)});
  // The download URL still ends in .tar.gz, so the format has to come from archiveType.
  serve(manifest({{"archiveType", "zip"}}));
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().full();
  // The entry is stored as 0644, so the execute bits must have been added after unpacking.
  EXPECT_EQ(mode_of(installed->dir / "node") & 0777, 0755);
}

TEST_F(RuntimeInstall, ADeveloperCheckoutIsUsedAsItIs) {
  testsupport::TempDir checkout;
  ::setenv(kDevPathEnv, checkout.path().c_str(), 1);
  // A set variable with no openclaw.mjs behind it is an error, not a reason to turn to the cloud.
  auto missing = install();
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StepErrc::dev_checkout);
  EXPECT_TRUE(missing.error().full().starts_with("VORLIX_OPENCLAW_DEV_PATH=" + checkout.path().string() +
                                                 " 但找不到 upstream/openclaw/openclaw.mjs。\n"));
  put(checkout / "upstream" / "openclaw" / "openclaw.mjs", "");
  auto dev = install();
  ::unsetenv(kDevPathEnv);
  // Asserted after the variable is unset: a failing ASSERT_TRUE returns at once and would leave it
  // set for later tests in this process.
  ASSERT_TRUE(dev);
  // The checkout's top directory is returned, not the upstream/openclaw directory where the file
  // was found.
  EXPECT_EQ(dev->dir, checkout.path());
  EXPECT_EQ(dev->version, "dev");
  // Covers both calls: neither asked even for the manifest.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace vorlix::agent_runtime
