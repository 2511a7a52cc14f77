#pragma once
// A signed-in user for tests: a session file (under the current HOME) whose tokens stay
// fresh for decades, bound to `user_key` (empty: stored as an empty key).

#include <string>

namespace vorlix::testsupport {

// True once the session file holds it.
bool store_signed_in_session(const std::string& user_key);

}  // namespace vorlix::testsupport
