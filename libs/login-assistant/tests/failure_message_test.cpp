/*
 * Checks the user-facing text that assist_failure_message gives for a failure, using one table of
 * failures and exact expected strings. A single loop passes each row's failure to the function and
 * compares the answer, so covering a new case takes only a new row. Rows share no state and their
 * order does not matter.
 */
#include "vorlix/login_assistant/failure_message.h"

#include <gtest/gtest.h>

namespace vorlix::login_assistant {
namespace {

// The login check's code decides first; any other failure is shown by its kind. A
// failure's own words never choose the text.
TEST(AssistFailureMessage, CodesFirstThenKinds) {
  using K = AssistErrc;
  using C = failure_codes::FailureCode;
  struct Case {
    // Printed only when the row's comparison fails; it takes no part in the check.
    const char* name;
    // Holds kind, optional code and words, in that order; the row with {} leaves them all at their
    // defaults.
    AssistFailure failure;
    std::string_view expected;
  };
  // Some rows carry misleading words on purpose: a preflight with std::nullopt and words about a
  // busy service must still give kAssistStartFailed, not the request_throttled text.
  const Case cases[] = {
      {"known code", {K::preflight, C::access_denied, "x"}, "当前用户没有此账号的浏览器使用权限，请联系管理员授权"},
      {"every code", {K::preflight, C::auth_expired, ""}, "客户端登录已过期或身份已变化，请重新登录后重试"},
      {"", {K::preflight, C::account_not_found, ""}, "账号或浏览器环境已不存在，请刷新账号列表"},
      {"", {K::preflight, C::request_throttled, ""}, "登录服务暂时繁忙，请稍后重试"},
      {"", {K::preflight, C::server_unavailable, ""}, "登录服务暂时不可用，重试后仍未恢复，请稍后重试"},
      {"", {K::preflight, C::credentials_missing, ""}, "账号缺少有效登录邮箱或密码，请在账号设置中补充后重试"},
      {"", {K::preflight, C::network_unavailable, ""}, "无法连接登录服务，重试后仍未恢复，请检查网络"},
      {"", {K::preflight, C::login_configuration_invalid, ""}, "账号登录配置不完整，请检查站点和登录方式"},
      {"a code wins over the words", {K::preflight, C::request_throttled, "浏览器实例归属"},
       "登录服务暂时繁忙，请稍后重试"},
      {"a check's code without a text of its own", {K::preflight, C::environment_mismatch, "账号或浏览器环境标识无效"},
       kAssistStartFailed},
      {"a preflight without its code", {K::preflight, std::nullopt, "登录服务暂时繁忙"}, kAssistStartFailed},
      {"the browser could not be confirmed", {K::browser_unconfirmed, std::nullopt, "账号浏览器实例未确认，请重新启动"},
       "浏览器归属无法确认，登录辅助已暂停，请检查当前账号浏览器"},
      {"the user could not be confirmed", {K::signed_out, std::nullopt, "登录已过期，辅助登录已暂停"},
       "客户端登录身份无法确认，请重新登录后重试"},
      {"the assist counters could not be read", {K::lock_unavailable, std::nullopt, "登录辅助锁不可用"},
       "客户端登录身份无法确认，请重新登录后重试"},
      {"words of another kind's text do not count", {K::other, std::nullopt, "账号归属不一致，登录失败"}, kAssistStartFailed},
      {"empty", {}, kAssistStartFailed},
      {"anything else", {K::other, std::nullopt, "connection reset"}, kAssistStartFailed},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every wrong
  // row.
  for (const auto& c : cases) EXPECT_EQ(assist_failure_message(c.failure), c.expected) << c.name;
}

}  // namespace
}  // namespace vorlix::login_assistant
