#pragma once
// One failed login preflight: a fixed code, a fixed text for the user, and whether
// the same request may pass later without the user changing anything.

#include <string>
#include <string_view>

#include "vorlix/failure_codes/failure_code.h"
#include "vorlix/json/json.h"
#include "vorlix/login_work/login_package.h"

namespace vorlix::launch {

struct LoginPreflightFailure {
  // A code of the launch's table: the page shows that code's fixed words.
  failure_codes::FailureCode code = failure_codes::FailureCode::browser_start_failed;
  std::string message;
  bool retryable = false;

  // {"code", "message", "retryable"} in this order: the rejection of the preflight command.
  json::Json to_json() const;
  // The same object as compact text, non-ASCII written as UTF-8: the launch command's error text.
  std::string to_text() const;

  bool operator==(const LoginPreflightFailure&) const = default;
};

// Every failure the preflight gives, by the case that raises it.
namespace preflight_failure {
LoginPreflightFailure environment_mismatch();  // a shop or profile id is not [A-Za-z0-9_-]+
LoginPreflightFailure base_invalid();          // the API base is not the production base
LoginPreflightFailure no_usable_token();       // the token rule refused
LoginPreflightFailure owner_unknown();         // no owner key in the token in use
LoginPreflightFailure client_unavailable();    // the HTTP client could not be set up
LoginPreflightFailure no_response();           // connection failure or time-out before the reply
LoginPreflightFailure for_status(int status);  // a reply outside 200..299
LoginPreflightFailure unreadable_reply();      // a 2xx reply whose body is no JSON
LoginPreflightFailure username_missing();
LoginPreflightFailure password_missing();
LoginPreflightFailure playbook_incomplete();
// The failure of a login package check or read, by its kind.
LoginPreflightFailure of(const login_work::PackageFailure& failure);
}  // namespace preflight_failure

}  // namespace vorlix::launch
