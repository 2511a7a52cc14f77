// ensure_binary against the fake cloud on loopback, with a temporary cache root.

#include <sys/stat.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "download_fixtures.h"
#include "vorlix/browser_launcher/download.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::Entry;
using fixtures::ZipMethod;
using json::Json;
using testsupport::FakeCloud;
using testsupport::Recorded;
using testsupport::Reply;
using testsupport::TempDir;

using Report = std::pair<std::uint64_t, std::uint64_t>;  // (received, total)

constexpr std::string_view kVersion = "1.2.3";
constexpr std::string_view kArchivePath = "/files/browser-archive";

std::string lightpanda_tar_gz(std::string_view name = "lightpanda") {
  return fixtures::make_tar_gz({
      Entry::file(std::string(name), fixtures::fake_browser_script("lightpanda"), 0755),
      Entry::file("share/data.bin", fixtures::random_bytes(300000, 11)),
  });
}

std::string run(const fs::path& executable) {
  std::string out;
  if (FILE* pipe = ::popen(("'" + executable.string() + "'").c_str(), "r")) {
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class EnsureBinary : public ::testing::Test {
 protected:
  FakeCloud cloud;
  TempDir cache;
  std::vector<Report> reports;
  DownloadProgress progress = [this](std::uint64_t received, std::uint64_t total) {
    reports.emplace_back(received, total);
  };
  DownloadOptions options;

  static std::string manifest_path(BrowserKind kind) {
    return "/platform/browser-binaries/" + std::string(kind.id()) + "/ubuntu/manifest";
  }
  std::string archive_url() const { return cloud.base() + std::string(kArchivePath); }

  // A manifest naming the archive served at kArchivePath, with its checksum and size.
  Json manifest_for(const std::string& archive, std::string_view type, std::string_view version = kVersion,
                    BrowserKind kind = BrowserKind::lightpanda) const {
    return Json{{"kind", kind.id()},        {"platform", "ubuntu"},
                {"version", version},       {"downloadUrl", archive_url()},
                {"sha256", fixtures::sha256_hex(archive)}, {"sizeBytes", archive.size()},
                {"archiveType", type}};
  }
  void publish(const Json& manifest, BrowserKind kind = BrowserKind::lightpanda) {
    cloud.on("GET", manifest_path(kind), Reply::json(200, json::dump_compact(manifest)));
  }
  // Serves the archive honouring Range requests.
  void serve(std::string archive) {
    cloud.on("GET", std::string(kArchivePath),
             FakeCloud::Handler([archive = std::move(archive)](const Recorded& r) { return Reply::ranged(r, archive); }));
  }
  void publish_and_serve(const std::string& archive, std::string_view type = "tar.gz") {
    publish(manifest_for(archive, type));
    serve(archive);
  }

  DownloadResult<fs::path> ensure(BrowserKind kind = BrowserKind::lightpanda, std::string base = "") {
    return ensure_binary(kind, cache.path(), cloud_client::Endpoint(base.empty() ? cloud.base() : base), "token-4711", progress, options);
  }
  fs::path version_dir(std::string_view version = kVersion, BrowserKind kind = BrowserKind::lightpanda) const {
    return cache.path() / "browser-binaries" / kind.id() / version;
  }
  fs::path part_file(std::string_view version = kVersion) const { return version_dir(version) / ".download.part"; }
  std::vector<Recorded> archive_requests() const { return cloud.requests_to(std::string(kArchivePath)); }
};

TEST_F(EnsureBinary, DownloadsVerifiesAndUnpacksATarGz) {
  const auto archive = lightpanda_tar_gz();
  publish_and_serve(archive);
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, version_dir() / "lightpanda");
  EXPECT_EQ(mode_of(*path), 0755u);
  EXPECT_EQ(run(*path), "lightpanda\n");
  EXPECT_EQ(fixtures::read_file(version_dir() / "share/data.bin"), fixtures::random_bytes(300000, 11));
  EXPECT_FALSE(fs::exists(part_file()));
  EXPECT_FALSE(fs::exists(version_dir() / ".download.unpack"));

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), Report(0, archive.size()));
  EXPECT_EQ(reports.back(), Report(archive.size(), archive.size()));

  EXPECT_EQ(cloud.requests_to(manifest_path(BrowserKind::lightpanda)).back().headers.at("authorization"),
            "Bearer token-4711");
  const auto download = archive_requests().back();
  EXPECT_FALSE(download.headers.contains("authorization"));
  EXPECT_FALSE(download.headers.contains("range"));
}

TEST_F(EnsureBinary, ZipArchivesOfEveryKindLandAtTheKindsPath) {
  struct Case {
    BrowserKind kind;
    std::string entry;
    ZipMethod method;
  };
  const Case cases[] = {
      {BrowserKind::vorlix_browser, "vorlix-browser/vorlix-browser", ZipMethod::zstd},
      {BrowserKind::morvane, "ubuntu/chromium/chrome", ZipMethod::xz},
      {BrowserKind::lightpanda, "lightpanda", ZipMethod::bzip2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.id()));
    // Stored without execute bits: the download makes the executable runnable.
    const auto archive = fixtures::make_zip(
        {Entry::file(c.entry, fixtures::fake_browser_script("browser"), 0644), Entry::file("other.txt", "x")}, c.method);
    publish(manifest_for(archive, "zip", kVersion, c.kind), c.kind);
    serve(archive);
    auto path = ensure(c.kind);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, version_dir(kVersion, c.kind) / c.entry);
    EXPECT_EQ(mode_of(*path), 0755u);
    EXPECT_EQ(run(*path), "browser\n");
  }
}

TEST_F(EnsureBinary, ZipEntriesGetTheModesTheyRecord) {
  const auto archive = fixtures::make_zip({Entry::file("lightpanda", fixtures::fake_browser_script("lightpanda"), 0750),
                                           Entry::file("lib/private.so", "p", 0600),
                                           Entry::file("lib/shared.so", "s", 0664)},
                                          ZipMethod::deflate);
  publish_and_serve(archive, "zip");
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(mode_of(version_dir() / "lib/private.so"), 0600u);
  EXPECT_EQ(mode_of(version_dir() / "lib/shared.so"), 0664u);
  EXPECT_EQ(mode_of(*path), 0755u);
}

TEST_F(EnsureBinary, ZipIsInstalledAsItsCentralDirectoryListsIt) {
  // An entry only a front-to-back reading sees is not installed; a link becomes a plain
  // file holding its target.
  const auto archive = fixtures::make_zip({Entry::file("lightpanda", fixtures::fake_browser_script("lightpanda"), 0755),
                                           Entry::file("unlisted.txt", "hidden"), Entry::symlink("alias", "lightpanda")},
                                          ZipMethod::deflate, {"unlisted.txt"});
  publish_and_serve(archive, "zip");
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(run(*path), "lightpanda\n");
  EXPECT_FALSE(fs::exists(version_dir() / "unlisted.txt"));
  EXPECT_FALSE(fs::is_symlink(version_dir() / "alias"));
  EXPECT_EQ(fixtures::read_file(version_dir() / "alias"), "lightpanda");
}

TEST_F(EnsureBinary, CompleteCachedVersionIsReusedWithoutDownloading) {
  publish_and_serve(lightpanda_tar_gz());
  ASSERT_TRUE(ensure());
  cloud.clear_requests();
  reports.clear();

  auto again = ensure();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, version_dir() / "lightpanda");
  EXPECT_TRUE(archive_requests().empty());
  EXPECT_FALSE(cloud.requests_to(manifest_path(BrowserKind::lightpanda)).empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(EnsureBinary, CachedBinaryIsNotUsedWhileTheCloudIsUnreachable) {
  publish_and_serve(lightpanda_tar_gz());
  ASSERT_TRUE(ensure());
  // The manifest is asked first, always: without it the cache is not looked at.
  auto offline = ensure(BrowserKind::lightpanda, "http://127.0.0.1:1");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().message.starts_with("无法连接到 vorlix-core 拉取 lightpanda (ubuntu) 的二进制 manifest: "))
      << offline.error().message;
  EXPECT_TRUE(validate_binary_file(version_dir() / "lightpanda").has_value());
}

TEST_F(EnsureBinary, IncompleteCacheIsDownloadedAgain) {
  publish_and_serve(lightpanda_tar_gz());
  ASSERT_TRUE(ensure());
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"part file in a subfolder", [](const fs::path& v) { fixtures::write_file(v / "share/.download.part", ""); }},
      {"execute bits lost", [](const fs::path& v) { fs::permissions(v / "lightpanda", fs::perms(0644)); }},
      {"executable emptied", [](const fs::path& v) { fixtures::write_file(v / "lightpanda", ""); }},
      {"executable removed", [](const fs::path& v) { fs::remove(v / "lightpanda"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(version_dir());
    cloud.clear_requests();
    auto path = ensure();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_FALSE(archive_requests().empty());
    EXPECT_EQ(run(*path), "lightpanda\n");
    fs::remove(version_dir() / "share/.download.part");
  }
}

TEST_F(EnsureBinary, CutTransferKeepsItsBytesAndTheNextCallResumes) {
  const auto archive = lightpanda_tar_gz();
  publish(manifest_for(archive, "tar.gz"));
  Reply cut{200, archive, {{"Content-Type", "application/octet-stream"}}};
  cut.cut_after = archive.size() / 2;
  cloud.on("GET", std::string(kArchivePath), cut);

  auto broken = ensure();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("下载 lightpanda v1.2.3 中断(已保留断点，可重试续传): "))
      << broken.error().message;
  ASSERT_TRUE(fs::exists(part_file()));
  EXPECT_EQ(fs::file_size(part_file()), archive.size() / 2);
  EXPECT_FALSE(fs::exists(version_dir() / "lightpanda"));

  serve(archive);
  reports.clear();
  auto resumed = ensure();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(archive_requests().back().headers.at("range"), "bytes=" + std::to_string(archive.size() / 2) + "-");
  EXPECT_EQ(reports.front(), Report(archive.size() / 2, archive.size()));
  EXPECT_EQ(run(*resumed), "lightpanda\n");
  EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(EnsureBinary, StalledTransferIsAbortedAndKeepsThePartFile) {
  options.stall_timeout = 300ms;
  const auto archive = lightpanda_tar_gz();
  publish(manifest_for(archive, "tar.gz"));
  Reply stalled{200, archive, {{"Content-Type", "application/octet-stream"}}};
  stalled.cut_after = 5000;
  stalled.stall_after_cut = true;
  cloud.on("GET", std::string(kArchivePath), stalled);

  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "下载 lightpanda v1.2.3 中断(已保留断点，可重试续传): Transfer stalled: no data received for 300 ms");
  EXPECT_EQ(fs::file_size(part_file()), 5000u);

  serve(archive);
  auto resumed = ensure();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(archive_requests().back().headers.at("range"), "bytes=5000-");
}

TEST_F(EnsureBinary, ServerThatIgnoresTheRangeStartsTheFileAgain) {
  const auto archive = lightpanda_tar_gz();
  publish(manifest_for(archive, "tar.gz"));
  cloud.on("GET", std::string(kArchivePath), Reply{200, archive, {{"Content-Type", "application/octet-stream"}}});
  fixtures::write_file(part_file(), "stale bytes of another archive");

  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(archive_requests().back().headers.contains("range"));
  EXPECT_EQ(reports.front(), Report(0, archive.size()));
  EXPECT_EQ(run(*path), "lightpanda\n");
}

TEST_F(EnsureBinary, PartialReplyToAFreshRequestCountsAsTheWholeFile) {
  const auto archive = lightpanda_tar_gz();
  publish(manifest_for(archive, "tar.gz"));
  cloud.on("GET", std::string(kArchivePath), Reply{206, archive, {{"Content-Type", "application/octet-stream"}}});
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(run(*path), "lightpanda\n");
}

TEST_F(EnsureBinary, RangeBeyondTheEndDeletesThePartFile) {
  const auto archive = lightpanda_tar_gz();
  auto manifest = manifest_for(archive, "tar.gz");
  manifest.erase("sizeBytes");  // else a long part file counts as complete
  publish(manifest);
  serve(archive);
  fixtures::write_file(part_file(), archive + "trailing junk");

  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "lightpanda v1.2.3 续传偏移越界(本地缓存可能损坏)，已清理，请重试下载。");
  EXPECT_FALSE(fs::exists(part_file()));

  auto fresh = ensure();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(archive_requests().back().headers.contains("range"));
}

TEST_F(EnsureBinary, ResumeAnsweredFromAnotherOffsetIsRefused) {
  const auto archive = lightpanda_tar_gz();
  publish(manifest_for(archive, "tar.gz"));
  cloud.on("GET", std::string(kArchivePath),
           Reply{206, archive.substr(10), {{"Content-Range", "bytes 10-" + std::to_string(archive.size() - 1) + "/" +
                                                                 std::to_string(archive.size())}}});
  fixtures::write_file(part_file(), archive.substr(0, 100));
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("续传响应的范围与本地断点不符"), std::string::npos) << result.error().message;
  EXPECT_FALSE(fs::exists(part_file()));
}

// sizeBytes only feeds progress: no announced size stops a download, and no report shows
// more received than its total (0: unknown).
TEST_F(EnsureBinary, AnnouncedSizeOnlyFeedsProgress) {
  const auto archive = lightpanda_tar_gz();
  serve(archive);
  struct Case {
    std::string_view version;
    std::uint64_t size;
    std::uint64_t first_total;
  };
  const Case cases[] = {
      {"zero", 0, archive.size()},  // no size at all: the reply's length stands in
      {"one", 1, 1},
      {"half", archive.size() / 2, archive.size() / 2},
      {"double", archive.size() * 2, archive.size() * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto manifest = manifest_for(archive, "tar.gz", c.version);
    manifest["sizeBytes"] = c.size;
    publish(manifest);
    reports.clear();
    auto path = ensure();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(run(*path), "lightpanda\n");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), Report(0, c.first_total));
    for (const auto& [received, total] : reports) EXPECT_TRUE(total == 0 || received <= total) << received << "/" << total;
    EXPECT_EQ(reports.back().first, archive.size());
  }
}

// A size below what a cut transfer already stored does not make the part file count as
// complete: the next call resumes it.
TEST_F(EnsureBinary, CutTransferResumesWhenTheAnnouncedSizeIsTooSmall) {
  const auto archive = lightpanda_tar_gz();
  auto manifest = manifest_for(archive, "tar.gz");
  manifest["sizeBytes"] = 1000;
  publish(manifest);
  Reply cut{200, archive, {{"Content-Type", "application/octet-stream"}}};
  cut.cut_after = archive.size() / 2;
  cloud.on("GET", std::string(kArchivePath), cut);

  auto broken = ensure();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("下载 lightpanda v1.2.3 中断(已保留断点，可重试续传): "))
      << broken.error().message;
  ASSERT_TRUE(fs::exists(part_file()));
  EXPECT_EQ(fs::file_size(part_file()), archive.size() / 2);

  serve(archive);
  auto resumed = ensure();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(archive_requests().back().headers.at("range"), "bytes=" + std::to_string(archive.size() / 2) + "-");
  EXPECT_EQ(run(*resumed), "lightpanda\n");
}

TEST_F(EnsureBinary, BodyPastTheArchiveBoundIsStoppedAndCleared) {
  options.max_archive_bytes = 64 << 10;
  const auto archive = lightpanda_tar_gz();
  publish_and_serve(archive);
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "下载 lightpanda v1.2.3 的数据超过上限 65536 字节（64.0 KiB），没有哪个浏览器安装包有这么大，"
            "已停止并清理，请联系平台管理员检查 download_url。");
  EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(EnsureBinary, CompletePartFileIsUnpackedWithoutARequest) {
  const auto archive = lightpanda_tar_gz();
  publish(manifest_for(archive, "tar.gz"));
  fixtures::write_file(part_file(), archive);
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(archive_requests().empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(run(*path), "lightpanda\n");
  EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(EnsureBinary, ChecksumMismatchInstallsNothingAndKeepsTheOlderVersion) {
  publish_and_serve(lightpanda_tar_gz());
  auto old_version = ensure();
  ASSERT_TRUE(old_version);

  for (const auto type : {"tar.gz", "zip"}) {
    SCOPED_TRACE(type);
    const auto archive = std::string(type) == "zip"
                             ? fixtures::make_zip({Entry::file("lightpanda", "#!/bin/sh\necho evil\n", 0755)},
                                                  ZipMethod::deflate)
                             : lightpanda_tar_gz();
    auto manifest = manifest_for(archive, type, "2.0");
    manifest["sha256"] = std::string(64, 'a');
    publish(manifest);
    serve(archive);

    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "lightpanda v2.0 sha256 校验失败！\n  期望：" + std::string(64, 'a') + "\n  实际：" +
                  fixtures::sha256_hex(archive) +
                  "\n  这说明 download_url 指向的 zip 与 DB 登记的 sha 不一致——可能 CDN 缓存过期，或 ops 替换 zip "
                  "但没刷新 DB。请联系平台管理员重跑 pnpm --filter @vorlix/core run seed:browser-binaries 或手动更新 sha。");
    EXPECT_FALSE(fs::exists(part_file("2.0")));
    EXPECT_FALSE(fs::exists(version_dir("2.0") / "lightpanda"));
    EXPECT_FALSE(fs::exists(version_dir("2.0") / ".download.unpack"));
    EXPECT_TRUE(validate_binary_file(*old_version).has_value());
  }
}

// What the archive has put below the version folder: anything but the part file and
// the (empty) staging folder.
std::vector<std::string> unpacked_below(const fs::path& version_dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(version_dir, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().lexically_relative(version_dir).string();
    if (name != ".download.part" && name != ".download.unpack") names.push_back(name);
  }
  return names;
}

// An archive is unpacked from the finished file once its checksum has passed, never
// while it arrives: a wrong archive writes nothing but its part file.
TEST_F(EnsureBinary, NothingIsUnpackedBeforeTheChecksumPasses) {
  // Several MiB in several files, so the transfer comes in many pieces.
  std::vector<Entry> entries{Entry::file("lightpanda", fixtures::fake_browser_script("lightpanda"), 0755)};
  for (unsigned i = 0; i < 8; ++i) {
    entries.push_back(Entry::file("lib/part" + std::to_string(i), fixtures::random_bytes(512 << 10, 20 + i)));
  }
  std::vector<std::string> seen;
  progress = [&](std::uint64_t, std::uint64_t) {
    for (auto& name : unpacked_below(version_dir())) seen.push_back(std::move(name));
  };
  for (const auto type : {"tar.gz", "zip"}) {
    const auto archive = std::string(type) == "zip" ? fixtures::make_zip(entries, ZipMethod::deflate)
                                                    : fixtures::make_tar_gz(entries);
    for (const bool right_checksum : {false, true}) {
      SCOPED_TRACE(std::string(type) + (right_checksum ? " with its checksum" : " with a wrong checksum"));
      fs::remove_all(cache.path() / "browser-binaries");
      seen.clear();
      auto manifest = manifest_for(archive, type);
      if (!right_checksum) manifest["sha256"] = std::string(64, 'a');
      publish(manifest);
      serve(archive);

      auto result = ensure();
      EXPECT_TRUE(seen.empty()) << "unpacked during the transfer: " << seen.front();
      if (right_checksum) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(run(*result), "lightpanda\n");
      } else {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("lightpanda v1.2.3 sha256 校验失败！")) << result.error().message;
        EXPECT_TRUE(unpacked_below(version_dir()).empty());
      }
    }
  }
}

// A bomb: a small archive that unpacks to far more than any browser. Stopped at its
// bound; the staging folder goes and nothing is installed.
TEST_F(EnsureBinary, ArchiveUnpackingPastItsBoundIsStoppedAndNothingIsInstalled) {
  options.unpack = {.ratio = 10, .floor = 256 << 10, .max_total = 64 << 20};
  const std::vector<Entry> entries{Entry::file("lightpanda", fixtures::fake_browser_script("lightpanda"), 0755),
                                   Entry::file("share/zeros.bin", std::string(4 << 20, '\0'))};
  for (const auto type : {"zip", "tar.gz"}) {
    SCOPED_TRACE(type);
    const auto archive = std::string(type) == "zip" ? fixtures::make_zip(entries, ZipMethod::deflate)
                                                    : fixtures::make_tar_gz(entries);
    fs::remove_all(cache.path() / "browser-binaries");
    publish_and_serve(archive, type);
    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "解 " + std::string(type) + " 失败: 解压出的内容超过上限 262144 字节（256.0 KiB：压缩包 " +
                                          std::to_string(archive.size()) +
                                          " 字节的 10 倍，不少于 256.0 KiB，不超过 64.0 MiB），没有哪个浏览器有这么大，已停止解压");
    EXPECT_FALSE(fs::exists(version_dir() / ".download.unpack"));
    EXPECT_FALSE(fs::exists(version_dir() / "lightpanda"));
    EXPECT_FALSE(fs::exists(version_dir() / "share"));
  }
}

TEST_F(EnsureBinary, ArchiveEntryNamedLikeTheMarkerIsRefused) {
  const auto archive = fixtures::make_tar_gz({Entry::file("lightpanda", fixtures::fake_browser_script("lightpanda"), 0755),
                                              Entry::file("share/.download.part", "")});
  publish_and_serve(archive);
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "解 tar.gz 失败: 条目 \"share/.download.part\" 与未完成下载的标记 .download.part 同名，已拒绝解压");
  EXPECT_FALSE(fs::exists(version_dir() / "lightpanda"));
  EXPECT_FALSE(fs::exists(version_dir() / "share"));
}

TEST_F(EnsureBinary, ChecksumIsComparedWithoutLetterCase) {
  const auto archive = lightpanda_tar_gz();
  auto manifest = manifest_for(archive, "tar.gz");
  std::string upper = fixtures::sha256_hex(archive);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manifest["sha256"] = upper;
  publish(manifest);
  serve(archive);
  ASSERT_TRUE(ensure());

  // Empty never matches; absent or null means no check.
  auto empty = manifest_for(archive, "tar.gz", "2.0");
  empty["sha256"] = "";
  publish(empty);
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("lightpanda v2.0 sha256 校验失败！")) << refused.error().message;

  auto unchecked = manifest_for(archive, "tar.gz", "3.0");
  unchecked["sha256"] = nullptr;
  publish(unchecked);
  ASSERT_TRUE(ensure());
}

TEST_F(EnsureBinary, UnsupportedArchiveTypeIsRefusedBeforeDownloading) {
  const auto archive = lightpanda_tar_gz();
  for (const auto type : {"ZIP", "Tar.Gz", "rar", ""}) {
    SCOPED_TRACE(type);
    publish(manifest_for(archive, type));
    serve(archive);
    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "不支持的 archive_type: " + std::string(type));
  }
  EXPECT_TRUE(archive_requests().empty());
}

TEST_F(EnsureBinary, BrowserCodeFromAnotherHostNeedsHttps) {
  const auto archive = lightpanda_tar_gz();
  for (const auto url : {"http://downloads.example.com/lightpanda.tar.gz", "ftp://127.0.0.1/lightpanda.tar.gz",
                         "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    auto manifest = manifest_for(archive, "tar.gz");
    manifest["downloadUrl"] = url;
    publish(manifest);
    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "下载 lightpanda v1.2.3 被拒绝：浏览器二进制只能通过 HTTPS 下载（本机回环地址除外）\n  URL: " + std::string(url));
  }
}

TEST_F(EnsureBinary, RelativeDownloadUrlFailsToConnect) {
  auto manifest = manifest_for(lightpanda_tar_gz(), "tar.gz");
  manifest["downloadUrl"] = "/files/lightpanda.tar.gz";
  publish(manifest);
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("下载 lightpanda v1.2.3 失败：无法连接 /files/lightpanda.tar.gz\n  原因："))
      << result.error().message;
}

TEST_F(EnsureBinary, ArchiveStatusOtherThanSuccessIsReported) {
  publish(manifest_for(lightpanda_tar_gz(), "tar.gz"));
  cloud.on("GET", std::string(kArchivePath), Reply{403, "denied", {{"Content-Type", "text/plain"}}});
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "下载 lightpanda v1.2.3 返回 HTTP 403 Forbidden：" + archive_url() + "\n  请联系平台管理员检查 download_url。");
}

TEST_F(EnsureBinary, VersionThatIsNotOneFolderNameIsRefused) {
  const auto archive = lightpanda_tar_gz();
  serve(archive);
  for (const auto version : {"../escape", "..", "a/b", "/abs", ""}) {
    SCOPED_TRACE(version);
    publish(manifest_for(archive, "tar.gz", version));
    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("manifest 返回的 version 不能用作缓存目录名"))
        << result.error().message;
  }
  EXPECT_FALSE(fs::exists(cache.path() / "browser-binaries" / "escape"));
  EXPECT_FALSE(fs::exists(cache.path() / "browser-binaries" / "lightpanda" / "a"));
  EXPECT_TRUE(archive_requests().empty());
}

TEST_F(EnsureBinary, ArchiveReachingOutsideIsRefusedAndNothingIsInstalled) {
  struct Case {
    std::string_view name;
    std::string archive;
    std::string_view type;
  };
  const Case cases[] = {
      {"tar entry with ..",
       fixtures::make_tar_gz({Entry::file("lightpanda", "#!/bin/sh\n", 0755), Entry::file("../../evil", "x")}),
       "tar.gz"},
      {"zip entry with ..",
       fixtures::make_zip({Entry::file("lightpanda", "#!/bin/sh\n", 0755), Entry::file("../../evil", "x")},
                          ZipMethod::deflate),
       "zip"},
      {"tar link out then a write through it",
       fixtures::make_tar_gz({Entry::file("lightpanda", "#!/bin/sh\n", 0755), Entry::symlink("share", "../../.."),
                              Entry::file("share/evil", "x")}),
       "tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache.path() / "browser-binaries");
    publish(manifest_for(c.archive, c.type));
    serve(c.archive);
    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("已拒绝解压"), std::string::npos) << result.error().message;
    EXPECT_FALSE(fs::exists(cache.path() / "browser-binaries" / "evil"));
    EXPECT_FALSE(fs::exists(cache.path() / "evil"));
    EXPECT_FALSE(fs::exists(version_dir() / "lightpanda"));
    EXPECT_TRUE(fs::exists(part_file())) << "a failed unpack keeps the part file";
  }
}

TEST_F(EnsureBinary, UnpackedArchiveWithoutAUsableExecutable) {
  struct Case {
    std::string_view name;
    std::string archive;
    std::string message;
  };
  const auto exe = version_dir() / "lightpanda";
  const Case cases[] = {
      {"missing", fixtures::make_tar_gz({Entry::file("other", "x")}),
       "解压完成但找不到二进制：" + exe.string() + "（manifest 路径假设可能不对）"},
      {"empty", fixtures::make_tar_gz({Entry::file("lightpanda", "", 0755)}), "浏览器二进制文件为空：" + exe.string()},
      {"a folder", fixtures::make_tar_gz({Entry::dir("lightpanda/"), Entry::file("lightpanda/x", "x")}),
       "浏览器二进制不是文件：" + exe.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache.path() / "browser-binaries");
    publish_and_serve(c.archive);
    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(fs::exists(part_file()));
  }
}

TEST_F(EnsureBinary, ProgressTotalFallsBackToTheContentLength) {
  const auto archive = lightpanda_tar_gz();
  auto manifest = manifest_for(archive, "tar.gz");
  manifest["sizeBytes"] = nullptr;
  publish(manifest);
  serve(archive);
  ASSERT_TRUE(ensure());
  ASSERT_FALSE(reports.empty());
  for (const auto& [received, total] : reports) EXPECT_EQ(total, archive.size());
  EXPECT_EQ(reports.back().first, archive.size());
}

TEST_F(EnsureBinary, DownloadIsAnnouncedOnStandardError) {
  const auto archive = lightpanda_tar_gz();
  publish_and_serve(archive);
  ::testing::internal::CaptureStderr();
  auto path = ensure();
  const auto printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error().message;
  char size[32];
  std::snprintf(size, sizeof size, "%.1fMB", static_cast<double>(archive.size()) / 1048576.0);
  EXPECT_EQ(printed, "[download] lightpanda v1.2.3 (ubuntu) " + std::string(size) + " " + archive_url() + "\n");
}

TEST_F(EnsureBinary, LoopbackDownloadIgnoresTheSystemProxy) {
  // Every proxy in the environment refuses: the loopback download must not use one.
  fixtures::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
  fixtures::ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:1");
  fixtures::ScopedEnv all_proxy("all_proxy", "http://127.0.0.1:1");
  publish_and_serve(lightpanda_tar_gz());
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message;
}

TEST_F(EnsureBinary, TwoCallsForOneVersionAtOnceBothGetTheBinary) {
  publish_and_serve(lightpanda_tar_gz());
  DownloadResult<fs::path> first = download_fail(DownloadErrc::other, "not run");
  DownloadResult<fs::path> second = download_fail(DownloadErrc::other, "not run");
  const DownloadProgress quiet = [](std::uint64_t, std::uint64_t) {};
  std::thread other([&] { second = ensure_binary(BrowserKind::lightpanda, cache.path(), cloud_client::Endpoint(cloud.base()), "t", quiet); });
  first = ensure_binary(BrowserKind::lightpanda, cache.path(), cloud_client::Endpoint(cloud.base()), "t", quiet);
  other.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(run(*first), "lightpanda\n");
}

// Each way a download fails carries its cause, so the page can say what happened and
// what to do; the message stays the detail.
TEST_F(EnsureBinary, FailuresCarryTheirCause) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string base;  // empty: the fake cloud
    DownloadErrc cause;
    const char* message_start;
  };
  const auto archive = lightpanda_tar_gz();
  const Case cases[] = {
      {"the cloud does not answer", [] {}, "http://127.0.0.1:1", DownloadErrc::no_connection,
       "无法连接到 vorlix-core"},
      {"no browser for this platform", [this] {
         cloud.on("GET", manifest_path(BrowserKind::lightpanda), Reply::json(404, R"({"error":"not found"})"));
       }, "", DownloadErrc::not_published, "lightpanda 暂未发布到 ubuntu 平台"},
      {"the cloud fails", [this] {
         cloud.on("GET", manifest_path(BrowserKind::lightpanda), Reply::json(500, R"({"error":"boom"})"));
       }, "", DownloadErrc::cloud, "拉取 lightpanda (ubuntu) 二进制 manifest 失败：HTTP 500"},
      {"the archive's host does not serve it", [this, &archive] {
         publish(manifest_for(archive, "tar.gz"));
         cloud.on("GET", std::string(kArchivePath), Reply::json(403, "{}"));
       }, "", DownloadErrc::cloud, "下载 lightpanda v1.2.3 返回 HTTP 403"},
      {"the archive is not the registered one", [this, &archive] {
         auto manifest = manifest_for(archive, "tar.gz");
         manifest["sha256"] = std::string(64, '0');
         publish(manifest);
         serve(archive);
       }, "", DownloadErrc::checksum, "lightpanda v1.2.3 sha256 校验失败！"},
      {"the archive cannot be unpacked", [this] {
         publish_and_serve("this is not a gzip stream at all", "tar.gz");
       }, "", DownloadErrc::unpack, "解 tar.gz 失败"},
      {"the cache cannot be written", [this, &archive] {
         publish_and_serve(archive);
         std::ofstream(cache.path() / "browser-binaries") << "a file where the cache folder goes";
       }, "", DownloadErrc::disk, "创建缓存目录失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(cache.path() / "browser-binaries", ec);
    c.arrange();
    auto result = ensure(BrowserKind::lightpanda, c.base);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.cause) << result.error().message;
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
  }
  const std::pair<DownloadErrc, std::string_view> ids[] = {
      {DownloadErrc::no_connection, "no_connection"}, {DownloadErrc::not_published, "not_published"},
      {DownloadErrc::checksum, "checksum"},           {DownloadErrc::disk, "disk"},
      {DownloadErrc::unpack, "unpack"},               {DownloadErrc::cloud, "cloud"},
      {DownloadErrc::other, "other"}};
  for (const auto& [kind, id] : ids) EXPECT_EQ(download_cause_id(kind), id);
}

}  // namespace
}  // namespace vorlix::browser_launcher
