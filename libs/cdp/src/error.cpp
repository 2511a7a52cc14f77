/*
 * Turns a CdpError into the text shown for it, one sentence per kind, and sorts out the kinds
 * meaning that the browser is not the expected one. The texts are built from the error's own
 * fields, so whoever makes an error decides what `detail` holds: a limit, a size, a count or a
 * reason.
 */
#include "vorlix/cdp/error.h"

#include <fmt/format.h>

namespace vorlix::cdp {

std::string CdpError::message() const {
  // There is no default case: a kind without a line here falls through to the generic text after
  // the switch.
  switch (kind) {
    case CdpErrc::bad_port:
      return fmt::format("CDP 端口无效 [{}]", detail);
    case CdpErrc::lookup:
      return "CDP /json request failed";
    case CdpErrc::client_setup:
      return "CDP HTTP client initialization failed";
    case CdpErrc::not_json:
      return "CDP /json response invalid";
    case CdpErrc::not_a_list:
      return "CDP /json 格式错误";
    case CdpErrc::listing_too_large:
      return fmt::format("CDP /json 响应超过大小上限（{}）", detail);
    case CdpErrc::no_page:
      return fmt::format("CDP: 没有找到 page 类型 target（共 {} 个 targets）", detail);
    case CdpErrc::no_ws_url:
      return "CDP target 缺少 webSocketDebuggerUrl";
    case CdpErrc::foreign_ws_url:
      return fmt::format("CDP target 的 webSocketDebuggerUrl 不属于所查询的地址 [{}]", detail);
    case CdpErrc::connect:
      // The one text that prints `url`; fail_with has no parameter for it, so an error built that
      // way would show empty brackets here.
      return fmt::format("CDP WebSocket 连接失败 [{}]: {}", url, detail);
    case CdpErrc::send:
      return fmt::format("CDP 发送失败 [{}]: {}", method, detail);
    case CdpErrc::timeout:
      // With detail "15s" (see limit_text) and method "Runtime.evaluate" this gives "CDP
      // 超时（15s）[Runtime.evaluate]".
      return fmt::format("CDP 超时（{}）[{}]", detail, method);
    case CdpErrc::closed:
      return "CDP 连接已关闭";
    case CdpErrc::dropped:
      return "CDP 连接意外断开";
    case CdpErrc::remote:
      return fmt::format("CDP 错误 [{}]: {}", method, detail);
    case CdpErrc::script:
      return "JS 执行异常: " + detail;
    case CdpErrc::bad_reply:
      return fmt::format("CDP 响应无法解析 [{}]: {}", method, detail);
    case CdpErrc::too_large:
      return fmt::format("CDP 消息超过大小上限（{}）[{}]", detail, method);
    case CdpErrc::browser_not_ready:
      // The transfer reason or HTTP status kept in `detail` is not part of this text; read the
      // field to get it.
      return "浏览器实例未就绪";
    case CdpErrc::browser_reply_invalid:
      return "浏览器实例响应无效";
    case CdpErrc::browser_reply_too_large:
      return fmt::format("浏览器实例响应超过大小上限（{}）", detail);
    case CdpErrc::browser_id_missing:
      return "浏览器实例标识缺失";
    case CdpErrc::browser_id_invalid:
      return "浏览器实例标识无效";
    case CdpErrc::base_invalid:
      return "浏览器地址无效";
    case CdpErrc::browser_replaced:
      return "浏览器实例已更换，请重新启动该账号浏览器";
    case CdpErrc::process_unknown:
      return "无法确认浏览器进程归属";
    case CdpErrc::process_foreign:
      return "浏览器调试端口属于其他进程，已停止账号启动";
    case CdpErrc::page_not_ready:
      return "浏览器页面尚未就绪";
    case CdpErrc::page_id_invalid:
      return "浏览器页面标识无效";
    case CdpErrc::uuid_invalid:
      return "浏览器实例 UUID 无效";
  }
  return "CDP error";
}

// process_unknown counts as well: a browser whose process could not be established is treated like
// a different one.
bool names_another_browser(CdpErrc kind) {
  return kind == CdpErrc::browser_replaced || kind == CdpErrc::process_unknown || kind == CdpErrc::process_foreign;
}

}  // namespace vorlix::cdp
