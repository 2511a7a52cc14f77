// The manifest record, the download command's params, and the manifest request.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "download_fixtures.h"
#include "vorlix/browser_launcher/download.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/refusing_port.h"

namespace vorlix::browser_launcher {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;
using testsupport::RefusingPort;
using testsupport::Reply;

constexpr std::string_view kManifestPath = "/platform/browser-binaries/lightpanda/ubuntu/manifest";

template <class T>
struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::optional<T> value;        // when it reads
  std::string_view error = "";   // the text's start when it does not
};

const ReadCase<BinaryManifest> kManifestCases[] = {
    {"object with every key",
     R"({"kind":"lightpanda","platform":"ubuntu","version":"1.2.3","downloadUrl":"https://cdn/x.zip",)"
     R"("sha256":"AB","sizeBytes":42,"archiveType":"zip"})",
     BinaryManifest{"lightpanda", "ubuntu", "1.2.3", "https://cdn/x.zip", "AB", 42, "zip"}},
    {"optional keys absent, unknown keys ignored",
     R"({"archiveType":"tgz","kind":"k","platform":"p","version":"v","downloadUrl":"u","extra":[1]})",
     BinaryManifest{"k", "p", "v", "u", std::nullopt, std::nullopt, "tgz"}},
    {"optional keys null", R"({"kind":"k","platform":"p","version":"v","downloadUrl":"u","sha256":null,"sizeBytes":null,"archiveType":"zip"})",
     BinaryManifest{"k", "p", "v", "u", std::nullopt, std::nullopt, "zip"}},
    {"array of the seven values", R"(["k","p","v","u",null,7,"zip"])",
     BinaryManifest{"k", "p", "v", "u", std::nullopt, 7, "zip"}},
    {"array too short", R"(["k","p","v","u",null,7])", std::nullopt,
     "invalid length 6, expected struct BinaryManifest with 7 elements"},
    {"missing archiveType", R"({"kind":"k","platform":"p","version":"v","downloadUrl":"u"})", std::nullopt,
     "missing field `archiveType`"},
    {"negative size", R"({"kind":"k","platform":"p","version":"v","downloadUrl":"u","sizeBytes":-1,"archiveType":"zip"})",
     std::nullopt, "invalid value: integer `-1`, expected u64"},
    {"first bad value in written order", R"({"version":1,"kind":2})", std::nullopt,
     "invalid type: integer `1`, expected a string"},
    {"repeated key", R"({"version":"a","version":"b"})", std::nullopt, "duplicate field `version`"},
    {"not a record", R"("x")", std::nullopt, "invalid type: string \"x\", expected struct BinaryManifest"},
    {"html page", "<html>gateway</html>", std::nullopt, "expected value at line 1 column 1"},
};

TEST(BinaryManifest, ReadsLikeTheCloudWritesIt) {
  for (const auto& c : kManifestCases) {
    auto read = BinaryManifest::from_json_text(c.text);
    if (c.value) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, *c.value) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << c.name << ": " << read.error().message;
    }
  }
}

const ReadCase<DownloadBrowserParams> kParamsCases[] = {
    {"object", R"({"browserKind":"morvane","apiBase":"https://api","apiToken":"t"})",
     DownloadBrowserParams{"morvane", "https://api", "t"}},
    {"kind absent", R"({"apiToken":"t","apiBase":"b"})", DownloadBrowserParams{std::nullopt, "b", "t"}},
    {"kind null", R"({"browserKind":null,"apiBase":"b","apiToken":"t","other":1})",
     DownloadBrowserParams{std::nullopt, "b", "t"}},
    {"array", R"(["lightpanda","b","t"])", DownloadBrowserParams{"lightpanda", "b", "t"}},
    {"array with null kind", R"([null,"b","t"])", DownloadBrowserParams{std::nullopt, "b", "t"}},
    {"both missing: apiBase first", R"({})", std::nullopt, "missing field `apiBase`"},
    {"token missing", R"({"apiBase":"b"})", std::nullopt, "missing field `apiToken`"},
    {"repeated key", R"({"apiBase":"b","apiBase":"c","apiToken":"t"})", std::nullopt, "duplicate field `apiBase`"},
    {"wrong type", R"({"apiBase":5,"apiToken":"t"})", std::nullopt, "invalid type: integer `5`, expected a string"},
    {"array too short", R"(["b","t"])", std::nullopt,
     "invalid length 2, expected struct DownloadBrowserParams with 3 elements"},
    {"other value", "5", std::nullopt, "invalid type: integer `5`, expected struct DownloadBrowserParams"},
};

TEST(DownloadBrowserParams, ReadsObjectsAndArrays) {
  for (const auto& c : kParamsCases) {
    auto read = DownloadBrowserParams::from_json_text(c.text);
    if (c.value) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, *c.value) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << c.name << ": " << read.error().message;
    }
  }
}

TEST(ManifestUrl, HasExactlyOneSlashBeforeThePlatformPath) {
  for (const auto base : {"https://api.example", "https://api.example/", "https://api.example///"}) {
    EXPECT_EQ(manifest_url(cloud_client::Endpoint(base), BrowserKind::morvane, Platform::ubuntu),
              "https://api.example/platform/browser-binaries/morvane/ubuntu/manifest")
        << base;
  }
  EXPECT_EQ(manifest_url(cloud_client::Endpoint("http://h/api/v1/"), BrowserKind::vorlix_browser, Platform::mac_arm),
            "http://h/api/v1/platform/browser-binaries/vorlix_browser/mac_arm/manifest");
}

const std::string kManifestJson =
    R"({"kind":"lightpanda","platform":"ubuntu","version":"1.0","downloadUrl":"https://cdn/x","archiveType":"zip"})";

TEST(FetchManifest, AsksWithTheBearerTokenAndNoProxy) {
  FakeCloud cloud;
  cloud.on("GET", std::string(kManifestPath), Reply::json(200, kManifestJson));
  // A proxy in the environment must not be used: this one refuses every connection.
  RefusingPort proxy;
  fixtures::ScopedEnv http_proxy("http_proxy", proxy.base());
  fixtures::ScopedEnv all_proxy("ALL_PROXY", proxy.base());
  auto manifest = fetch_manifest(BrowserKind::lightpanda, Platform::ubuntu, cloud_client::Endpoint(cloud.base() + "//"), "tok-1");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->version, "1.0");
  const auto requests = cloud.requests_to(std::string(kManifestPath));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer tok-1");
}

TEST(FetchManifest, FailuresSayWhatWentWrong) {
  FakeCloud cloud;
  const auto url = cloud.base() + std::string(kManifestPath);
  const std::string long_page = "<html>" + std::string(300, 'x') + "</html>";
  struct Case {
    std::string_view name;
    Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {"not published", Reply::json(404, "{}"),
       "lightpanda 暂未发布到 ubuntu 平台。请联系平台管理员上传二进制，或在账号设置切换到其他可用内核（如 morvane）。\n"
       "平台管理员管理入口：/platform/browser-binaries（需 platform:admin scope）"},
      {"server error page", Reply{500, long_page, {{"Content-Type", "text/html"}}},
       "拉取 lightpanda (ubuntu) 二进制 manifest 失败：HTTP 500 Internal Server Error。响应体：" + long_page.substr(0, 200) +
           "\n  URL: " + url},
      {"error page in Latin-1", Reply{502, "caf\xe9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}},
       "拉取 lightpanda (ubuntu) 二进制 manifest 失败：HTTP 502 Bad Gateway。响应体：café\n  URL: " + url},
      // Each byte of a broken sequence shows as U+FFFD, also a lead byte UTF-8 never uses.
      {"error page with broken UTF-8",
       Reply{502, "ok \xF8\x80\x80 \xE4\xB8\xAD \xC0", {{"Content-Type", "text/plain; charset=utf-8"}}},
       "拉取 lightpanda (ubuntu) 二进制 manifest 失败：HTTP 502 Bad Gateway。响应体：ok \uFFFD\uFFFD\uFFFD 中 \uFFFD\n  URL: " +
           url},
      {"gateway page with 200", Reply{200, "<html>login</html>", {{"Content-Type", "text/html"}}},
       "manifest 响应不是合法 JSON（可能 API 网关返回了错误页）: expected value at line 1 column 1\n  URL: " + url},
      {"record missing a key", Reply::json(200, R"({"kind":"lightpanda"})"),
       "manifest 响应不是合法 JSON（可能 API 网关返回了错误页）: missing field `platform`\n  URL: " + url},
  };
  for (const auto& c : cases) {
    cloud.on("GET", std::string(kManifestPath), c.reply);
    auto manifest = fetch_manifest(BrowserKind::lightpanda, Platform::ubuntu, cloud_client::Endpoint(cloud.base()), "t");
    ASSERT_FALSE(manifest) << c.name;
    EXPECT_EQ(manifest.error().message, c.message) << c.name;
  }
}

TEST(FetchManifest, UnreachableCloudGivesTheConnectionMessage) {
  RefusingPort refusing;
  auto manifest = fetch_manifest(BrowserKind::morvane, Platform::ubuntu, cloud_client::Endpoint(refusing.base()), "t");
  ASSERT_FALSE(manifest);
  const auto& message = manifest.error().message;
  EXPECT_TRUE(message.starts_with("无法连接到 vorlix-core 拉取 morvane (ubuntu) 的二进制 manifest: ")) << message;
  EXPECT_TRUE(message.ends_with("\n  URL: " + refusing.base() + "/platform/browser-binaries/morvane/ubuntu/manifest"))
      << message;
}

TEST(FetchManifest, SilentCloudIsGivenUpAfterTheStallTime) {
  FakeCloud cloud;
  Reply hang;
  hang.hang = true;
  cloud.on("GET", std::string(kManifestPath), hang);
  auto manifest =
      fetch_manifest(BrowserKind::lightpanda, Platform::ubuntu, cloud_client::Endpoint(cloud.base()), "token-1", DownloadOptions{.stall_timeout = 200ms});
  ASSERT_FALSE(manifest);
  EXPECT_NE(manifest.error().message.find("Transfer stalled"), std::string::npos) << manifest.error().message;
}

}  // namespace
}  // namespace vorlix::browser_launcher
