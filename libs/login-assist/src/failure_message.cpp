/*
 * Turns the text of a failure into one sentence for the user. A JSON object with a known string
 * `code` is answered from a table; otherwise words in the raw text decide, with a general sentence
 * as the last resort.
 */
#include "vorlix/login_assist/failure_message.h"

#include <array>
#include <utility>

#include "vorlix/json/json.h"

namespace vorlix::login_assist {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kByCode = {{
    {"AUTH_EXPIRED", "客户端登录已过期或身份已变化，请重新登录后重试"},
    {"ACCESS_DENIED", "当前用户没有此账号的浏览器使用权限，请联系管理员授权"},
    {"ACCOUNT_NOT_FOUND", "账号或浏览器环境已不存在，请刷新账号列表"},
    {"REQUEST_THROTTLED", "登录服务暂时繁忙，请稍后重试"},
    {"SERVER_UNAVAILABLE", "登录服务暂时不可用，重试后仍未恢复，请稍后重试"},
    {"CREDENTIALS_MISSING", "账号缺少有效登录邮箱或密码，请在账号设置中补充后重试"},
    {"NETWORK_UNAVAILABLE", "无法连接登录服务，重试后仍未恢复，请检查网络"},
    {"LOGIN_CONFIGURATION_INVALID", "账号登录配置不完整，请检查站点和登录方式"},
}};

}  // namespace

std::string assist_failure_message(std::string_view text) {
  // A structured failure (the preflight's record as text) is judged by its code alone.
  if (auto value = json::parse(text, {.duplicates = json::Duplicates::last_wins}); value && value->is_object()) {
    // The type check comes before get_ref, which throws on a mismatch; {"code":404} therefore goes
    // on to the word search.
    if (auto code = value->find("code"); code != value->end() && code->is_string()) {
      const auto& name = code->get_ref<const std::string&>();
      for (const auto& [known, message] : kByCode) {
        if (name == known) return std::string(message);
      }
    }
  }
  // Checked before "登录" because a text may hold both: "实例未登录" gets the ownership message. JSON
  // with an unknown code also arrives here.
  if (text.find("实例") != std::string_view::npos || text.find("归属") != std::string_view::npos) {
    return "浏览器归属无法确认，登录辅助已暂停，请检查当前账号浏览器";
  }
  if (text.find("登录") != std::string_view::npos) return "客户端登录身份无法确认，请重新登录后重试";
  return kAssistStartFailed;
}

}  // namespace vorlix::login_assist
