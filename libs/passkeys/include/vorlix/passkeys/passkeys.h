#pragma once
// Passkeys of a seller account, used inside its running browser. The cloud keeps the
// account's passkeys; the machine holds one only inside a temporary virtual
// authenticator while one operation runs, after the person at the machine confirmed
// their presence to the operating system. The browser build that enforces managed
// passkeys hands a page's pending WebAuthn request to that authenticator only when
// the operation allows it.
//
//   auto reply = co_await manage_account_passkey(rt, {"shop1", target, "register"}, deps);
//
// Every failure is one text for the user (below); texts of the DevTools client and of
// `local_account` pass through unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlix/browser_registry/state.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::passkeys {

// The account's entry (local_account).
inline constexpr char kAccountIdInvalid[] = "账号标识无效";
inline constexpr char kStartBrowserFirst[] = "请先启动此账号浏览器";
inline constexpr char kTemporaryBrowser[] = "临时浏览器不支持保存 Passkey";
inline constexpr char kSessionNotReady[] = "浏览器会话未就绪";

// The operation.
inline constexpr char kBusy[] = "已有 Passkey 操作进行中，请先完成或取消";
inline constexpr char kPurposeInvalid[] = "Passkey 操作无效";
inline constexpr char kPidInvalid[] = "浏览器进程标识无效";
inline constexpr char kHttpUnavailable[] = "HTTP不可用";
inline constexpr char kPortInvalid[] = "端口无效";
inline constexpr char kBrowserUnreachable[] = "浏览器不可达";
inline constexpr char kTargetListInvalid[] = "标签页列表无效";
inline constexpr char kChooseMarketplaceTab[] = "请选择此账号中的亚马逊标签页";
inline constexpr char kNoDebugChannel[] = "调试通道不可用";
inline constexpr char kSiteNotSupported[] = "当前网站不支持托管 Passkey";
inline constexpr char kBrowserUnsupported[] = "此浏览器不支持托管 Passkey，请先更新浏览器";
inline constexpr char kBindingVersion[] = "请更新浏览器以支持单次 Passkey 授权";
inline constexpr char kPresenceIncomplete[] = "系统身份确认未完成";
inline constexpr char kPresenceDenied[] = "系统身份确认已取消、超时或不可用";
inline constexpr char kMovedDuringPresence[] = "身份确认期间页面已跳转，请重试";
inline constexpr char kSignInExpired[] = "登录已过期";
inline constexpr char kCloudUnreachable[] = "Passkey 请求未完成，请检查网络";
inline constexpr char kCloudRefused[] = "Passkey 操作被拒绝 ({})";
inline constexpr char kCloudReplyInvalid[] = "Passkey 响应无效";
inline constexpr char kProfileMismatch[] = "账号与浏览器环境不一致";
inline constexpr char kSiteBindingInvalid[] = "Passkey 网站绑定无效";
inline constexpr char kSignCountInvalid[] = "Passkey 计数无效";
inline constexpr char kOriginChangedPoll[] = "网页来源已改变，Passkey 操作已终止";
inline constexpr char kOriginChanged[] = "网页来源已改变";
inline constexpr char kStateInvalid[] = "Passkey 状态无效";
inline constexpr char kForeignCredential[] = "网页请求了未授权的网站凭证";
inline constexpr char kNoRequest[] = "未收到网站的 Passkey 请求，请点击网站上的添加或使用 Passkey 后重试";
inline constexpr char kCleanupStopped[] = "Passkey 临时认证器清理失败，此账号浏览器已关闭";
inline constexpr char kStopOwnerChanged[] = "浏览器归属已变化，无法确认清理";
inline constexpr char kStopProcessChanged[] = "浏览器进程已变化，无法确认清理";
inline constexpr char kStopUnconfirmed[] = "无法确认此账号浏览器已关闭，请手动关闭";

// Replies.
inline constexpr char kStoredMessage[] = "Passkey 已加密保存，请确认网站已完成添加";
inline constexpr char kAssertedMessage[] = "Passkey 已完成签名，登录结果请以网站显示为准";
inline constexpr char kDefaultName[] = "Vorlix Passkey";
// Shown by the operating system's confirmation dialog.
inline constexpr char kPresenceReason[] = "确认在 Vorlix 中使用此账号的 Passkey";

inline constexpr int kMaxPolls = 100;

// The account's state.json entry, when it can carry a passkey operation: the id is 1 to
// 21 ASCII letters, digits, '_' or '-'; the entry exists, is not a temporary browser,
// and has a text sessionId and a non-negative integer cdpPort.
Result<browser_registry::BrowserState> local_account(std::string_view account_id);

// The URL's origin when it is exactly one of the marketplace's three US origins
// (storefront with and without www, seller console) over HTTPS on the default port,
// without user name or password.
std::optional<std::string> allowed_origin(std::string_view url);

// A target of type "page" whose url has an allowed origin.
bool is_passkey_page(const json::Json& target);
// {id, origin, title} of a target (id and title copied, null when absent).
json::Json target_summary(const json::Json& target);

// Lets one passkey operation run at a time among those that share it: the confirmation
// the person gave is for exactly one operation, and two would race for the page's one
// pending request. The app keeps one for all its operations.
class OperationSlot {
 public:
  // False when an operation holds the slot; true and held until `release` otherwise.
  bool try_take() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
  }
  void release() { running_.store(false); }

 private:
  std::atomic<bool> running_{false};
};

// What an operation works with; the app passes its own.
struct Deps {
  // The one-at-a-time slot the operation takes; the app shares one among all of them.
  std::shared_ptr<OperationSlot> slot = std::make_shared<OperationSlot>();
  cloud_client::Endpoint cloud;  // the production API, ".../api/v1"
  // Blocking, run on the long-wait pool: true only when the person at the machine
  // confirmed their presence (the operating system's own dialog).
  std::function<bool()> confirm_presence;
  // The launch engine's verified close of the account's own browser with that pid.
  // Its outcome is not looked at: the forced stop checks the process itself.
  std::function<boost::asio::awaitable<void>(std::string account_id, std::uint32_t pid, cloud_client::Endpoint cloud,
                                             std::string token)>
      close_browser;
  std::function<bool(std::uint32_t pid)> is_alive;
  // The pauses between polls and between liveness checks.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds listing_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds cloud_timeout{std::chrono::seconds(10)};
  cdp::Limits cdp_limits;
};

// Liveness by signal 0 and a real timer.
Deps default_deps();

struct OperationRequest {
  std::string account_id;
  std::string target_id;
  std::string purpose;  // "register" or "use"
  std::optional<std::string> passkey_id;
  std::optional<std::string> name;
};

// The passkey pages of the account's running browser, as target summaries.
boost::asio::awaitable<Result<json::Json>> account_passkey_targets(runtime::RunTime rt, std::string account_id,
                                                                   Deps deps);

// One passkey operation; one at a time per slot (the app has one), a second one is
// refused at once. Register: {state "stored", id, message}; use: {state "asserted", message}.
boost::asio::awaitable<Result<json::Json>> manage_account_passkey(runtime::RunTime rt, OperationRequest request,
                                                                  Deps deps);

// Closes the account's browser through its verified close and confirms its process is
// gone (10 checks 100 ms apart). A process already gone needs nothing.
boost::asio::awaitable<Status> stop_owned_browser(runtime::RunTime rt, std::string account_id, std::uint32_t pid,
                                                  Deps deps);

// The person's confirmation, on the long-wait pool: the system's dialog may stay open
// for a minute.
boost::asio::awaitable<Status> verify_passkey_presence(runtime::RunTime rt, std::function<bool()> confirm);

}  // namespace vorlix::passkeys
