#include "extension_eval.h"

#include <fmt/format.h>

#include <utility>

#include "vorlix/json/member.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;
using cdp::CdpErrc;
using cdp::CdpError;
using json::Json;

bool url_has(const Json& entry, std::string_view part) {
  return json::text_member(entry, "url").value_or("").find(part) != std::string::npos;
}

bool mentions(const Json& entry, const std::optional<std::string>& extension_id) {
  return !extension_id || url_has(entry, *extension_id);
}

// The extension's service worker first; failing that, any page of the extension.
const Json* choose_target(const Json& targets, const std::optional<std::string>& extension_id) {
  for (const auto& entry : targets) {
    if (json::text_member(entry, "type") == "service_worker" && mentions(entry, extension_id)) return &entry;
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

// The command's own words for a failure of the DevTools client.
std::string text_of(const CdpError& error, std::uint16_t cdp_port) {
  switch (error.kind) {
    case CdpErrc::lookup:
    case CdpErrc::client_setup:
      return fmt::format("CDP 连接失败（端口 {}）: {}", cdp_port, error.detail);
    case CdpErrc::not_json:
      return "CDP targets 解析失败: " + error.detail;
    case CdpErrc::not_a_list:
      return "CDP targets 格式错误";
    case CdpErrc::connect:
      return "CDP WebSocket 连接失败: " + error.detail;
    case CdpErrc::send:
      return "CDP 发送失败: " + error.detail;
    case CdpErrc::timeout:
      return "CDP evaluate 超时（10s）";
    case CdpErrc::closed:
    case CdpErrc::dropped:
      return "CDP 连接关闭，未收到响应";
    case CdpErrc::remote:
      return "CDP 执行错误: " + error.detail;
    default:
      return error.message();
  }
}

// The WebSocket URL of the chosen target in the browser's listing.
Result<std::string> target_url_in(const Json& targets, const std::optional<std::string>& extension_id) {
  const Json* target = choose_target(targets, extension_id);
  if (!target) {
    return fail(fmt::format("未找到 Extension target（extensionId={}）。请确认 Extension 已安装并在运行",
                            debug_form(extension_id)));
  }
  auto ws_url = json::text_member(*target, "webSocketDebuggerUrl");
  if (!ws_url) return fail("target 缺少 webSocketDebuggerUrl");
  return *ws_url;
}

// The evaluation's value out of the reply's result; a script that threw is a failure.
Result<Json> value_of(const Json& result) {
  if (!result.is_object()) return Json{{"ok", true}};
  if (auto details = result.find("exceptionDetails"); details != result.end()) {
    return fail("JS 执行异常: " + json::dump_sorted(*details));
  }
  auto inner = result.find("result");
  if (inner == result.end() || !inner->is_object()) return Json{{"ok", true}};
  auto value = inner->find("value");
  if (value == inner->end()) return Json{{"ok", true}};
  return *value;
}

}  // namespace

asio::awaitable<Result<Json>> evaluate_in_extension(asio::any_io_executor blocking, std::uint16_t cdp_port,
                                                    std::optional<std::string> extension_id, std::string expression,
                                                    ExtensionEvalLimits limits) {
  // A loopback lookup: never through a proxy, and bounded.
  auto targets = co_await cdp::list_targets(blocking, fmt::format("127.0.0.1:{}", cdp_port), limits.lookup);
  if (!targets) co_return fail(text_of(targets.error(), cdp_port));
  auto ws_url = target_url_in(*targets, extension_id);
  if (!ws_url) co_return std::unexpected(ws_url.error());

  // Text that is not JSON is passed over while the reply is awaited, as are events.
  cdp::Limits session_limits{
      .lookup = limits.lookup, .reply = limits.reply, .socket = limits.socket, .skip_unreadable_frames = true};
  auto session = co_await cdp::open_session(std::move(blocking), std::move(*ws_url), session_limits);
  if (!session) co_return fail(text_of(session.error(), cdp_port));
  // A fresh session's first request carries id 1. No evaluation time limit goes to
  // the browser: the reply limit is this side's.
  Json params = {{"expression", std::move(expression)}, {"awaitPromise", true}, {"returnByValue", true}};
  auto reply = co_await cdp::send_recv(*session, "Runtime.evaluate", std::move(params));
  if (!reply) co_return fail(text_of(reply.error(), cdp_port));
  auto value = value_of(*reply);
  // On a failure the session is dropped without a close frame.
  if (value) co_await cdp::close(std::move(*session));
  co_return value;
}

TaskBody cdp_evaluate_in_extension(ExtensionEvalLimits limits) {
  return [limits](CallContext ctx) -> asio::awaitable<Outcome> {
    auto port = static_cast<std::uint16_t>(ctx.args.unsigned_int("cdpPort"));
    auto value = co_await evaluate_in_extension(ctx.rt.blocking, port, ctx.args.opt_text("extensionId"),
                                                ctx.args.text("expression"), limits);
    co_return value ? Outcome::resolve(std::move(*value)) : Outcome::reject({FailureCode::failed, value.error().message});
  };
}

}  // namespace vorlix::desktop
