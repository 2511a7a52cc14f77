// The pass-through request itself: base, credential, URL, method, exchange, reply.
#include <iconv.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "vorlix/command_registry/api_http.h"
#include "vorlix/http/client.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/refresh.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"
#include "vorlix/url/url.h"

namespace vorlix::command_registry::api_http {
namespace {

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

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

enum class Credential { allowed, plain_http_remote, unconfigured_default };

// Whether a bearer token (given or stored) may go to the API base `base`.
Credential credential_rule(const std::string& base, const Settings& settings) {
  const auto parsed = url::parse_absolute(base);
  if (parsed && parsed->scheme == "http" && !(parsed->host && is_loopback_host(*parsed->host))) {
    return Credential::plain_http_remote;
  }
  if (base == normalize_base(settings.default_core_base)) {
    for (const auto& configured : settings.configured_bases) {
      if (normalize_base(configured) == base) return Credential::allowed;
    }
    return Credential::unconfigured_default;
  }
  return Credential::allowed;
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

struct Exchanged {
  int status = 0;
  std::string text;
};

// One blocking exchange; the transport's own text on failure.
Result<Exchanged> exchange(const std::string& url, const std::string& method, const std::string& token,
                           const json::Json& body, const Settings& settings) {
  http::Request request;
  if (!body.is_null()) request = http::Request::json(method, url, body);
  request.method = method;
  request.url = url;
  if (!token.empty()) request.bearer = token;
  request.timeout = settings.time_limit;
  const auto parsed = url::parse_absolute(url);
  const bool loopback = parsed && parsed->host && is_loopback_host(*parsed->host);
  request.proxy = loopback ? http::Proxy::off : http::Proxy::system;
  auto reply = http::send(request);
  if (!reply) return std::unexpected(reply.error());
  return Exchanged{reply->status, reply_text(reply->body, declared_charset(reply->header("content-type")))};
}

}  // namespace

asio::awaitable<CommandResult> http(CallRequest request, Settings settings, runtime::RunTime rt) {
  const std::string base =
      normalize_base(request.core_base.empty() ? settings.default_core_base : request.core_base);

  switch (credential_rule(base, settings)) {
    case Credential::allowed: break;
    case Credential::plain_http_remote:
      co_return std::unexpected(fmt::format("拒绝经明文 HTTP 向非本机地址发送登录凭证: {}", base));
    case Credential::unconfigured_default:
      co_return std::unexpected(fmt::format("未配置云端地址,默认地址 {} 不接收登录凭证", base));
  }

  std::string token = std::move(request.token);
  if (token.empty()) {
    auto lookup = [base] { return session::refresh::get_valid_token("cli", base); };
    std::optional<session::SessionResult<std::string>> stored;
    try {
      stored = co_await runtime::on_blocking(rt.blocking, std::move(lookup));
    } catch (const std::exception& e) {
      co_return std::unexpected(fmt::format("token 任务失败: {}", e.what()));
    }
    if (!*stored) co_return std::unexpected(stored->error().message());
    token = std::move(**stored);
  }

  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string url = fmt::format("{}/{}", base, path);

  if (!valid_method(request.method)) co_return std::unexpected(fmt::format("非法 HTTP method: {}", request.method));

  auto send = [url, method = request.method, token, body = std::move(request.body), settings] {
    return exchange(url, method, token, body, settings);
  };
  auto reply = co_await runtime::on_blocking(rt.blocking, std::move(send));
  if (!reply) co_return std::unexpected(fmt::format("HTTP 失败 [{}]: {}", url, reply.error().message));

  auto parsed = json::parse(reply->text, {.duplicates = json::Duplicates::last_wins});
  json::Json value = parsed ? std::move(*parsed) : json::Json{{"raw", reply->text}};
  if (reply->status >= 200 && reply->status < 300) co_return value;
  co_return std::unexpected(fmt::format("HTTP {}: {}", http::status_text(reply->status), json::dump_sorted(value)));
}

}  // namespace vorlix::command_registry::api_http
