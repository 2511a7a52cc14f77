#pragma once
// A failed launch as the page is given it: the failure code beside the sentence the
// launch wrote. The page decides by the code (the codes and the page's own texts are
// kept in frontend/src/native/failure-codes.json); the sentence only travels along.

#include <string>
#include <string_view>

#include "dispatcher.h"
#include "vorlix/launch/launch_error.h"

namespace vorlix::desktop {

// The page's code for the failure: the preflight's own, a cloud code the page knows,
// else one chosen by the step's kind and cause. Never chosen from the message's words.
FailureCode launch_failure_code(const launch::LaunchError& error);

// The login preflight's rejection: {"code", "message", "retryable"}.
Outcome preflight_rejection(const launch::LoginPreflightFailure& failure);

// The rejection of the launch commands: {"code", "message"} (the preflight's own
// {"code", "message", "retryable"}).
Outcome launch_rejection(const launch::LaunchError& error);

}  // namespace vorlix::desktop
