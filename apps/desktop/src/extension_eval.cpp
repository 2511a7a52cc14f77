#include "extension_eval.h"

#include <fmt/format.h>

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "vorlix/cdp/run.h"
#include "vorlix/http/client.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using json::Json;

const std::string* text_member(const Json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool url_has(const Json& entry, std::string_view part) {
  const std::string* url = text_member(entry, "url");
  return (url ? std::string_view(*url) : std::string_view()).find(part) != std::string_view::npos;
}

bool mentions(const Json& entry, const std::optional<std::string>& extension_id) {
  return !extension_id || url_has(entry, *extension_id);
}

// The extension's service worker first; failing that, any page of the extension.
const Json* choose_target(const Json& targets, const std::optional<std::string>& extension_id) {
  for (const auto& entry : targets) {
    const std::string* type = text_member(entry, "type");
    if (type && *type == "service_worker" && mentions(entry, extension_id)) return &entry;
  }
  for (const auto& entry : targets) {
    if (url_has(entry, "chrome-extension://") && mentions(entry, extension_id)) return &entry;
  }
  return nullptr;
}

// None, or Some("id") with quotes, backslashes and control characters escaped.
std::string debug_form(const std::optional<std::string>& id) {
  if (!id) return "None";
  std::string out = "Some(\"";
  for (const char c : *id) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\")";
}

// The target's WebSocket URL out of the listing reply.
Result<std::string> target_url_in(const Result<http::Response>& response, std::uint16_t cdp_port,
                                  const std::optional<std::string>& extension_id) {
  if (!response) return fail(fmt::format("CDP 连接失败（端口 {}）: {}", cdp_port, response.error().message));
  auto targets = json::parse(response->body, {.duplicates = json::Duplicates::last_wins});
  if (!targets) return fail("CDP targets 解析失败: " + targets.error().message);
  if (!targets->is_array()) return fail("CDP targets 格式错误");
  const Json* target = choose_target(*targets, extension_id);
  if (!target) {
    return fail(fmt::format("未找到 Extension target（extensionId={}）。请确认 Extension 已安装并在运行",
                            debug_form(extension_id)));
  }
  const std::string* ws_url = text_member(*target, "webSocketDebuggerUrl");
  if (!ws_url) return fail("target 缺少 webSocketDebuggerUrl");
  return *ws_url;
}

// The request, compact with sorted keys; no evaluation time limit goes to the browser.
std::string evaluate_request(std::string expression) {
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = "Runtime.evaluate";
  request["params"] = {{"expression", std::move(expression)}, {"awaitPromise", true}, {"returnByValue", true}};
  return json::dump_sorted(request);
}

bool answers_request_one(const Json& message) {
  if (!message.is_object()) return false;
  auto id = message.find("id");
  return id != message.end() && id->is_number_unsigned() && id->get<std::uint64_t>() == 1;
}

// The reply to request 1, or the text of why there is none.
asio::awaitable<Result<Json>> reply_to_request(cdp::WebSocket& ws, Clock::time_point deadline) {
  for (;;) {
    auto incoming = co_await ws.next(deadline);
    switch (incoming.kind) {
      case cdp::Incoming::Kind::text: {
        auto message = json::parse(incoming.payload, {.duplicates = json::Duplicates::last_wins});
        if (message && answers_request_one(*message)) co_return std::move(*message);
        continue;
      }
      case cdp::Incoming::Kind::binary:
        continue;
      case cdp::Incoming::Kind::timeout:
        co_return fail("CDP evaluate 超时（10s）");
      case cdp::Incoming::Kind::close:
      case cdp::Incoming::Kind::end:
      case cdp::Incoming::Kind::error:
        co_return fail("CDP 连接关闭，未收到响应");
    }
  }
}

// The evaluation's value out of the reply; a script that threw is a failure.
Result<Json> value_of(const Json& reply) {
  if (auto error = reply.find("error"); error != reply.end()) {
    return fail("CDP 执行错误: " + json::dump_sorted(*error));
  }
  auto outer = reply.find("result");
  if (outer == reply.end() || !outer->is_object()) return Json{{"ok", true}};
  if (auto details = outer->find("exceptionDetails"); details != outer->end()) {
    return fail("JS 执行异常: " + json::dump_sorted(*details));
  }
  auto inner = outer->find("result");
  if (inner == outer->end() || !inner->is_object()) return Json{{"ok", true}};
  auto value = inner->find("value");
  if (value == inner->end()) return Json{{"ok", true}};
  return *value;
}

// The WebSocket URL of the extension's target, from the browser's /json listing.
asio::awaitable<Result<std::string>> target_url(std::uint16_t cdp_port, std::optional<std::string> extension_id,
                                                std::chrono::milliseconds lookup_limit) {
  // A loopback lookup: never through a proxy, and bounded.
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/json", cdp_port);
  request.timeout = lookup_limit;
  request.proxy = http::Proxy::off;
  auto response = co_await cdp::send_off_thread(std::move(request));
  co_return target_url_in(response, cdp_port, extension_id);
}

// One request with id 1 on its own connection, and the value of its reply.
asio::awaitable<Result<Json>> evaluate_at(std::string ws_url, std::string expression, ExtensionEvalLimits limits) {
  auto ws = co_await cdp::WebSocket::connect(ws_url, limits.socket);
  if (!ws) co_return fail("CDP WebSocket 连接失败: " + ws.error().message);
  std::string request = evaluate_request(std::move(expression));
  if (auto sent = co_await ws->send_text(std::move(request)); !sent) {
    co_return fail("CDP 发送失败: " + sent.error().message);
  }
  // On any failure from here on the socket is dropped without a closing handshake.
  auto reply = co_await reply_to_request(*ws, Clock::now() + limits.reply);
  auto value = reply ? value_of(*reply) : std::unexpected(reply.error());
  if (value) co_await ws->close_handshake();
  co_return value;
}

}  // namespace

asio::awaitable<Result<Json>> evaluate_in_extension(std::uint16_t cdp_port, std::optional<std::string> extension_id,
                                                    std::string expression, ExtensionEvalLimits limits) {
  auto ws_url = co_await target_url(cdp_port, std::move(extension_id), limits.lookup);
  if (!ws_url) co_return std::unexpected(ws_url.error());
  co_return co_await evaluate_at(std::move(*ws_url), std::move(expression), limits);
}

TaskBody cdp_evaluate_in_extension(ExtensionEvalLimits limits) {
  return [limits](CallContext ctx) -> asio::awaitable<Outcome> {
    auto port = static_cast<std::uint16_t>(ctx.args.unsigned_int("cdpPort"));
    auto value = co_await evaluate_in_extension(port, ctx.args.opt_text("extensionId"), ctx.args.text("expression"),
                                                limits);
    co_return value ? Outcome::resolve(std::move(*value)) : Outcome::reject(value.error().message);
  };
}

}  // namespace vorlix::desktop
