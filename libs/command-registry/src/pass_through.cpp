// The pass-through request itself: base, credential, URL, method, exchange, reply.
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "vorlix/browser_registry/config.h"
#include "vorlix/command_registry/api_http.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/http/client.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/refresh.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/percent.h"
#include "vorlix/text/utf8.h"
#include "vorlix/url/url.h"

namespace vorlix::command_registry::api_http {
namespace {

// RFC 9110 token characters.
bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const bool tchar = text::is_ascii_alpha(c) || text::is_ascii_digit(c) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// A server may decode a path more than once (a proxy, then the application): "%252e" is
// "%2e" to the first and "." to the second. Decoding stops once nothing changes; a path
// still changing after this many rounds is nothing a client writes by hand.
constexpr int kMaxDecodeRounds = 8;

enum class PathCheck { ok, dot_segment, encoded_too_deep };

// Whether the path holds a "." or ".." segment, as some server on the way could read it: plainly,
// percent-encoded ("%2e", "%252e", alone or mixed with dots), with a ";" parameter that servers
// such as Tomcat strip before they resolve dot segments ("..;/", "..;x=1/"), or one a far side
// makes by decoding "%2F" or reading a backslash as "/". Such a segment would take the request,
// bearer and all, outside the API prefix. The query is not part of the path.
PathCheck check_path(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded(path);
  for (int round = 0;; ++round) {
    std::string next = text::percent_decode(decoded);
    if (next == decoded) break;
    if (round == kMaxDecodeRounds) return PathCheck::encoded_too_deep;
    decoded = std::move(next);
  }
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment = std::string_view(decoded).substr(start, end - start);
    segment = segment.substr(0, segment.find(';'));
    if (segment == "." || segment == "..") return PathCheck::dot_segment;
    start = end + 1;
  }
  return PathCheck::ok;
}

// Plain HTTP to another machine: anything on the way could read a bearer token.
bool plain_http_to_remote(const std::string& base) {
  const auto parsed = url::parse_absolute(base);
  return parsed && parsed->scheme == "http" && !url::is_loopback(*parsed);
}

// Whether the user named `base` (an API base): among the caller's bases, config.json's
// apiBase or VORLIX_CORE_BASE. Blocking (reads the configuration file).
bool user_configured(const std::string& base, std::vector<std::string> bases) {
  if (auto configured = browser_registry::load_cli_config().api_base) bases.push_back(*configured);
  if (const char* env = std::getenv(kCoreBaseEnv)) bases.emplace_back(env);
  for (const auto& configured : bases) {
    if (normalize_base(configured) == base) return true;
  }
  return false;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string declared_charset(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const std::string lower = text::ascii_lower(*content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  if (auto end = value.find(';'); end != std::string::npos) value.resize(end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// The reply body as text in the charset it declares (UTF-8 when none, or when the
// charset is unknown); sequences that cannot be decoded become U+FFFD.
std::string reply_text(const std::string& body, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::utf8_lossy(body);
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(body);
  std::string out;
  std::string in_copy = body;
  char* in = in_copy.data();
  std::size_t in_left = in_copy.size();
  char buffer[4096];
  while (in_left > 0) {
    char* outp = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t done = ::iconv(cd, &in, &in_left, &outp, &out_left);
    out.append(buffer, static_cast<std::size_t>(outp - buffer));
    if (done != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An undecodable byte, or a sequence cut off at the end.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
  }
  ::iconv_close(cd);
  return out;
}

// The reply value: the text as JSON, else {"raw": text}.
json::Json reply_value(const std::string& text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::last_wins});
  return parsed ? std::move(*parsed) : json::Json{{"raw", text}};
}

std::optional<CommandError> path_refusal(const std::string& path) {
  switch (check_path(path)) {
    case PathCheck::ok: return std::nullopt;
    case PathCheck::dot_segment:
      return command_error(CommandErrc::bad_args, fmt::format(
          "透传路径不能含 \".\" 或 \"..\" 段(包括 %2e 等编码形式): {} —— 请写出 /api/v1 之下的完整路径", path)).error();
    case PathCheck::encoded_too_deep:
      return command_error(CommandErrc::bad_args, fmt::format(
          "透传路径的百分号编码嵌套过深: {} —— 请写出 /api/v1 之下的完整路径,每个字符最多编码一次", path)).error();
  }
  return std::nullopt;
}

// Credentials, given or stored, go only where they are safe.
asio::awaitable<std::optional<CommandError>> credentials_refusal(const std::string& base, const Settings& settings,
                                                                 const runtime::RunTime& rt) {
  if (plain_http_to_remote(base)) {
    co_return command_error(CommandErrc::refused, fmt::format("拒绝经明文 HTTP 向非本机地址发送登录凭证: {}", base)).error();
  }
  if (base == normalize_base(settings.default_core_base)) {
    auto configured = [base, bases = settings.configured_bases] { return user_configured(base, bases); };
    if (!co_await runtime::on_blocking(rt.blocking, std::move(configured))) {
      co_return command_error(CommandErrc::refused, fmt::format("未配置云端地址,默认地址 {} 不接收登录凭证", base)).error();
    }
  }
  co_return std::nullopt;
}

// The token given with the call, else the signed-in user's, refreshed when due.
asio::awaitable<std::expected<std::string, CommandError>> token_for(std::string given, const std::string& base,
                                                                    const Settings& settings,
                                                                    const runtime::RunTime& rt) {
  if (!given.empty()) co_return given;
  auto lookup = [cloud = settings.cloud.at(base)] { return session::refresh::get_valid_token("cli", cloud); };
  std::optional<session::SessionResult<std::string>> stored;
  try {
    stored = co_await runtime::on_blocking(rt.blocking, std::move(lookup));
  } catch (const std::exception& e) {
    co_return command_error(CommandErrc::failed, fmt::format("token 任务失败: {}", e.what()));
  }
  if (!*stored) {
    // A store that cannot be read is a local failure; every other kind asks for a sign-in.
    const auto kind = stored->error().kind() == session::SessionError::Kind::io ? CommandErrc::failed : CommandErrc::credentials;
    co_return command_error(kind, stored->error().message());
  }
  co_return std::move(**stored);
}

// A refusal the cloud answered with a status carries it and the cloud's reply; any
// other failure says what happened on the way.
CommandError call_failure(const cloud_client::CloudError& error, const std::string& url) {
  switch (error.kind) {
    case cloud_client::CloudErrc::unauthorized:
    case cloud_client::CloudErrc::throttled:
    case cloud_client::CloudErrc::server:
    case cloud_client::CloudErrc::rejected:
      if (error.status != 0) {
        return command_error(CommandErrc::cloud,
                             fmt::format("HTTP {}: {}", http::status_text(error.status),
                                         json::dump_sorted(reply_value(text::utf8_lossy(error.detail)))),
                             error.status)
            .error();
      }
      break;
    case cloud_client::CloudErrc::network:
    case cloud_client::CloudErrc::timeout:
    case cloud_client::CloudErrc::cancelled:
    case cloud_client::CloudErrc::bad_reply:
    case cloud_client::CloudErrc::too_large:
    case cloud_client::CloudErrc::invalid_request: break;
  }
  return command_error(CommandErrc::cloud, fmt::format("HTTP 失败 [{}]: {}", url, error.detail)).error();
}

}  // namespace

asio::awaitable<CommandResult> http(CallRequest request, Settings settings, runtime::RunTime rt) {
  if (auto refused = path_refusal(request.path)) co_return std::unexpected(std::move(*refused));
  const std::string base =
      normalize_base(request.core_base.empty() ? settings.default_core_base : request.core_base);
  if (auto refused = co_await credentials_refusal(base, settings, rt)) co_return std::unexpected(std::move(*refused));
  auto token = co_await token_for(std::move(request.token), base, settings, rt);
  if (!token) co_return std::unexpected(std::move(token.error()));

  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string url = fmt::format("{}/{}", base, path);

  if (!valid_method(request.method)) {
    co_return command_error(CommandErrc::bad_args, fmt::format("非法 HTTP method: {}", request.method));
  }

  cloud_client::Call call;
  call.method = request.method;
  call.url = url;
  if (!token->empty()) call.bearer = std::move(*token);
  if (!request.body.is_null()) call.with_json_text(json::dump_compact(request.body));
  call.limit = settings.time_limit;
  call.max_body = settings.max_body;
  // A proxy never sees a call to this machine; other calls go the user's way.
  call.proxy = url::is_loopback_url(url) ? cloud_client::ProxyRule::off : cloud_client::ProxyRule::system;
  auto exchange = cloud_client::async_send(settings.cloud.at(base), std::move(call));
  auto reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(call_failure(reply.error(), url));
  co_return reply_value(reply_text(reply->body, declared_charset(reply->header("content-type"))));
}

}  // namespace vorlix::command_registry::api_http
