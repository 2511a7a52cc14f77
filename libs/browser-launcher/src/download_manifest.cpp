// The binary manifest: where it is asked for, how its reply reads, and the argument
// record of the download command.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "download_internal.h"
#include "vorlix/browser_launcher/download.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/json/record.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"

namespace vorlix::browser_launcher {
namespace {

using json::Json;

// A manifest is a few hundred bytes; an error page is only quoted by its start.
constexpr std::size_t kManifestBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kErrorQuoteChars = 200;

// The charset parameter of a Content-Type, lower-cased; empty when none is given.
std::string charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const auto type = vorlix::text::ascii_lower(*content_type);
  const auto at = type.find("charset=");
  if (at == std::string::npos) return {};
  auto value = std::string_view(type).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == '"' || value.front() == ' ')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == ' ')) value.remove_suffix(1);
  return std::string(value);
}

// The first `limit` characters of an error body as UTF-8. Latin-1 bodies are widened;
// everything else is read as UTF-8 with each broken sequence shown as U+FFFD.
std::string quote_body(std::string_view body, const std::string& charset, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  const bool latin1 = charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
                      charset == "windows-1252";
  std::size_t i = 0;
  while (i < body.size() && chars < limit) {
    const auto byte = static_cast<unsigned char>(body[i]);
    if (latin1 || byte < 0x80) {
      vorlix::text::append_utf8(out, byte);
      ++i;
    } else if (auto decoded = vorlix::text::decode_utf8(body.substr(i))) {
      out.append(body.substr(i, decoded->length));
      i += decoded->length;
    } else {
      vorlix::text::append_utf8(out, U'\uFFFD');
      ++i;
    }
    ++chars;
  }
  return out;
}

std::string connection_message(BrowserKind kind, Platform platform, std::string_view error, std::string_view url) {
  return "无法连接到 vorlix-core 拉取 " + std::string(kind.id()) + " (" + std::string(platform_id(platform)) +
         ") 的二进制 manifest: " + std::string(error) + "\n  URL: " + std::string(url);
}

std::string format_message(std::string_view error, std::string_view url) {
  return "manifest 响应不是合法 JSON（可能 API 网关返回了错误页）: " + std::string(error) + "\n  URL: " +
         std::string(url);
}

// Both records as a derived deserializer reads them from the text: members as written,
// the first bad one reported, then the first missing required field; an array gives
// every field by position.
using M = BinaryManifest;
constexpr std::array<json::FieldSpec<M>, 7> kManifestFields = {{
    {"kind", json::read_member<&M::kind, M>, true},
    {"platform", json::read_member<&M::platform, M>, true},
    {"version", json::read_member<&M::version, M>, true},
    {"downloadUrl", json::read_member<&M::download_url, M>, true},
    {"sha256", json::read_member<&M::sha256, M>},
    {"sizeBytes", json::read_member<&M::size_bytes, M>},
    {"archiveType", json::read_member<&M::archive_type, M>, true},
}};

using D = DownloadBrowserParams;
constexpr std::array<json::FieldSpec<D>, 3> kParamsFields = {{
    {"browserKind", json::read_member<&D::browser_kind, D>},
    {"apiBase", json::read_member<&D::api_base, D>, true},
    {"apiToken", json::read_member<&D::api_token, D>, true},
}};

}  // namespace

Result<BinaryManifest> BinaryManifest::from_json(const Json& value) {
  return json::read_record(value, "BinaryManifest", kManifestFields);
}

Result<BinaryManifest> BinaryManifest::from_json_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

Result<DownloadBrowserParams> DownloadBrowserParams::from_json(const Json& value) {
  return json::read_record(value, "DownloadBrowserParams", kParamsFields);
}

Result<DownloadBrowserParams> DownloadBrowserParams::from_json_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

namespace {

cloud_client::Call manifest_call(BrowserKind kind, Platform platform) {
  return cloud_client::Call::get({"platform", "browser-binaries", kind.id(), platform_id(platform), "manifest"});
}

}  // namespace

std::string_view download_cause_id(DownloadErrc kind) {
  switch (kind) {
    case DownloadErrc::no_connection: return "no_connection";
    case DownloadErrc::not_published: return "not_published";
    case DownloadErrc::checksum: return "checksum";
    case DownloadErrc::disk: return "disk";
    case DownloadErrc::unpack: return "unpack";
    case DownloadErrc::cloud: return "cloud";
    case DownloadErrc::other: return "other";
  }
  return "other";
}

std::string manifest_url(const cloud_client::Endpoint& cloud, BrowserKind kind, Platform platform) {
  return cloud_client::url_of(cloud, manifest_call(kind, platform));
}

DownloadResult<BinaryManifest> fetch_manifest(BrowserKind kind, Platform platform, const cloud_client::Endpoint& cloud,
                                      std::string_view api_token, const DownloadOptions& options) {
  const auto url = manifest_url(cloud, kind, platform);
  auto call = manifest_call(kind, platform).with_bearer(std::string(api_token)).with_max_body(kManifestBodyLimit);
  call.proxy = cloud_client::ProxyRule::off;
  call.stall = options.stall_timeout;
  call.max_redirects = 10;
  call.redirect_protocols = "http,https";

  // The body is kept whole for a 2xx (it is the manifest) and only by its start otherwise.
  std::optional<cloud_client::Head> head;
  std::string body;
  bool body_too_large = false;
  const Error enough{"enough of the error page"};
  cloud_client::StreamHandlers handlers{
      .on_head = [&](const cloud_client::Head& h) -> Status {
        head = h;
        return {};
      },
      .on_body = [&](std::string_view piece) -> Status {
        const auto limit = head->ok() ? kManifestBodyLimit : kErrorBodyLimit;
        body.append(piece.substr(0, limit - std::min(limit, body.size())));
        if (body.size() < limit) return {};
        body_too_large = head->ok();
        return std::unexpected(enough);
      },
  };
  auto exchange = cloud_client::stream(cloud, call, handlers);
  std::optional<std::string> body_error;
  // A refusal is only `enough`: the body's start is all that is needed.
  if (!exchange && !exchange.error().refused) {
    if (!exchange.error().head_seen) {
      return download_fail(DownloadErrc::no_connection, connection_message(kind, platform, exchange.error().error.detail, url));
    }
    body_error = exchange.error().error.detail;
  }

  if (head->ok()) {
    if (body_error) return download_fail(DownloadErrc::cloud, format_message(*body_error, url));
    if (body_too_large) {
      return download_fail(DownloadErrc::cloud, format_message("body is larger than " + std::to_string(kManifestBodyLimit) + " bytes", url));
    }
    auto manifest = BinaryManifest::from_json_text(body);
    if (!manifest) return download_fail(DownloadErrc::cloud, format_message(manifest.error().message, url));
    return *std::move(manifest);
  }
  if (head->status == 404) {
    return download_fail(DownloadErrc::not_published, std::string(kind.id()) + " 暂未发布到 " + std::string(platform_id(platform)) +
                " 平台。请联系平台管理员上传二进制，或在账号设置切换到其他可用内核（如 morvane）。\n"
                "平台管理员管理入口：/platform/browser-binaries（需 platform:admin scope）");
  }
  // A body that broke off counts as empty.
  const auto quoted = body_error ? std::string() : quote_body(body, charset_of(head->header("content-type")), kErrorQuoteChars);
  return download_fail(DownloadErrc::cloud, "拉取 " + std::string(kind.id()) + " (" + std::string(platform_id(platform)) +
              ") 二进制 manifest 失败：HTTP " + cloud_client::status_text(head->status) + "。响应体：" + quoted + "\n  URL: " +
              url);
}

}  // namespace vorlix::browser_launcher
