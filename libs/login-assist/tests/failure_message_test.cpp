/*
 * Checks the mapping from a raw failure text to the user's message, with one table of inputs and
 * the exact output expected for each.
 */
#include "vorlix/login_assist/failure_message.h"

#include <gtest/gtest.h>

namespace vorlix::login_assist {
namespace {

TEST(AssistFailureMessage, CodesFirstThenWords) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  };
  // The rows fix the precedence: REQUEST_THROTTLED beside words about the browser instance still
  // gives the throttled text, while the unknown NOPE with such words gives the browser text.
  // Lower-case access_denied counts as unknown too, so its message decides.
  const Case cases[] = {
      {"known code", R"({"code":"ACCESS_DENIED","message":"x","retryable":false})",
       "当前用户没有此账号的浏览器使用权限，请联系管理员授权"},
      {"every code", R"({"code":"AUTH_EXPIRED"})", "客户端登录已过期或身份已变化，请重新登录后重试"},
      {"", R"({"code":"ACCOUNT_NOT_FOUND"})", "账号或浏览器环境已不存在，请刷新账号列表"},
      {"", R"({"code":"REQUEST_THROTTLED"})", "登录服务暂时繁忙，请稍后重试"},
      {"", R"({"code":"SERVER_UNAVAILABLE"})", "登录服务暂时不可用，重试后仍未恢复，请稍后重试"},
      {"", R"({"code":"CREDENTIALS_MISSING"})", "账号缺少有效登录邮箱或密码，请在账号设置中补充后重试"},
      {"", R"({"code":"NETWORK_UNAVAILABLE"})", "无法连接登录服务，重试后仍未恢复，请检查网络"},
      {"", R"({"code":"LOGIN_CONFIGURATION_INVALID"})", "账号登录配置不完整，请检查站点和登录方式"},
      {"a code wins over the words", R"({"code":"REQUEST_THROTTLED","message":"浏览器实例归属"})",
       "登录服务暂时繁忙，请稍后重试"},
      {"unknown code, words about the instance", R"({"code":"NOPE","message":"浏览器实例不匹配"})",
       "浏览器归属无法确认，登录辅助已暂停，请检查当前账号浏览器"},
      {"codes compare with case", R"({"code":"access_denied","message":"登录失败"})",
       "客户端登录身份无法确认，请重新登录后重试"},
      {"a code that is no text", R"({"code":403})", kAssistStartFailed},
      {"plain text about ownership", "账号归属不一致", "浏览器归属无法确认，登录辅助已暂停，请检查当前账号浏览器"},
      {"plain text about signing in", "登录已过期，辅助登录已暂停", "客户端登录身份无法确认，请重新登录后重试"},
      {"a JSON string holding a code", R"("{\"code\":\"ACCESS_DENIED\"}")", kAssistStartFailed},
      {"empty", "", kAssistStartFailed},
      {"anything else", "connection reset", kAssistStartFailed},
  };
  // EXPECT_EQ lets the loop go on after a mismatch. The input is printed beside the name because
  // several rows have an empty one.
  for (const auto& c : cases) EXPECT_EQ(assist_failure_message(c.text), c.expected) << c.name << " " << c.text;
}

}  // namespace
}  // namespace vorlix::login_assist
