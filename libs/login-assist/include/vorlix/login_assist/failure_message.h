#pragma once
// The one text the user sees when a login-assistant run fails: a failure that carries
// a JSON `code` the cloud defines gets that code's text; any other failure is judged
// by its words.

#include <string>
#include <string_view>

namespace vorlix::login_assist {

inline constexpr char kAssistStartFailed[] = "登录辅助启动失败，请核对授权和保存的登录信息后重试";

std::string assist_failure_message(std::string_view text);

}  // namespace vorlix::login_assist
