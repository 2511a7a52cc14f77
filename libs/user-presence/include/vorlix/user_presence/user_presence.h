#pragma once
// The person at the machine proves to the operating system that they are its user,
// before a passkey is registered or used. On Linux this is polkit: an action of the
// app's own whose default asks the active user for their own password (auth_self),
// checked with user interaction allowed so that the desktop's authentication agent
// shows its dialog. The app never checks a password itself.
//
// Blocks its thread for up to the limit; callers run it on the blocking pool.

#include <chrono>
#include <string>

// 1 when the user was confirmed, 0 otherwise (refused, cancelled, 60 s passed, no
// polkit daemon or no authentication agent: then at once and without a dialog).
extern "C" int vorlix_verify_user_presence(const char* reason);

namespace vorlix::user_presence {

// The app's polkit action (its file is installed by the set-up).
inline constexpr char kActionId[] = "com.vorlix.seller.verify-presence";

struct Check {
  std::string action_id = kActionId;
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
};

// The same check with its action and limit given.
bool confirm_presence(const std::string& reason, const Check& check = {});

}  // namespace vorlix::user_presence
