/*
 * Turns a typed failure into a fixed text for the user: the kind picks it, and a preflight failure
 * is looked up further by its code. The failure's own message is not read here.
 */
#include "vorlix/login_assistant/failure_message.h"

#include <array>
#include <string_view>
#include <utility>

namespace vorlix::login_assistant {
namespace {

using failure_codes::FailureCode;

constexpr std::array<std::pair<FailureCode, std::string_view>, 8> kByCode = {{
    {FailureCode::auth_expired, "客户端登录已过期或身份已变化，请重新登录后重试"},
    {FailureCode::access_denied, "当前用户没有此账号的浏览器使用权限，请联系管理员授权"},
    {FailureCode::account_not_found, "账号或浏览器环境已不存在，请刷新账号列表"},
    {FailureCode::request_throttled, "登录服务暂时繁忙，请稍后重试"},
    {FailureCode::server_unavailable, "登录服务暂时不可用，重试后仍未恢复，请稍后重试"},
    {FailureCode::credentials_missing, "账号缺少有效登录邮箱或密码，请在账号设置中补充后重试"},
    {FailureCode::network_unavailable, "无法连接登录服务，重试后仍未恢复，请检查网络"},
    {FailureCode::login_configuration_invalid, "账号登录配置不完整，请检查站点和登录方式"},
}};

constexpr char kBrowserUnconfirmed[] = "浏览器归属无法确认，登录辅助已暂停，请检查当前账号浏览器";
constexpr char kSignInUnconfirmed[] = "客户端登录身份无法确认，请重新登录后重试";

}  // namespace

std::string assist_failure_message(const AssistFailure& failure) {
  switch (failure.kind) {
    case AssistErrc::preflight:
      for (const auto& [known, message] : kByCode) {
        // An absent code equals no entry, so a preflight failure without one ends at the general
        // text, as does a code outside the table.
        if (failure.code == known) return std::string(message);
      }
      return kAssistStartFailed;
    case AssistErrc::browser_unconfirmed: return kBrowserUnconfirmed;
    // The assist counters guard the sign-in: their failure reads as one.
    case AssistErrc::signed_out:
    case AssistErrc::lock_unavailable: return kSignInUnconfirmed;
    case AssistErrc::other: return kAssistStartFailed;
  }
  // The switch has no default, so compilers can warn about a kind left out; this return covers a
  // value outside the enumerators.
  return kAssistStartFailed;
}

}  // namespace vorlix::login_assistant
