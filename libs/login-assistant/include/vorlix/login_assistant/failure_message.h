#pragma once
// The one text the user sees when a login-assistant run fails, written from what kind of
// failure ended it: a refused login check by its code, anything else by its kind.

#include <optional>
#include <string>

#include "vorlix/failure_codes/failure_code.h"

namespace vorlix::login_assistant {

inline constexpr char kAssistStartFailed[] = "登录辅助启动失败，请核对授权和保存的登录信息后重试";

enum class AssistErrc {
  preflight,            // the login check refused; `code` is its code
  browser_unconfirmed,  // the account's browser, its instance or ownership could not be confirmed
  signed_out,           // the signed-in user could not be confirmed
  lock_unavailable,     // the shop's assist counters could not be read
  other,                // anything else (a package without user name, a failure on the way)
};

struct AssistFailure {
  AssistErrc kind = AssistErrc::other;
  std::optional<failure_codes::FailureCode> code;  // preflight: the check's code
  std::string message;  // the failure in its source's own words
};

std::string assist_failure_message(const AssistFailure& failure);

}  // namespace vorlix::login_assistant
