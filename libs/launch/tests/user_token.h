#pragma once

#include <string>

#include "vorlix/json/json.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::launch::test_support {

// A token of user `sub` in organisation "org", valid for two more hours.
inline std::string token_of(const std::string& sub) {
  const json::Json payload = {{"sub", sub}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}};
  return testsupport::unsigned_jwt(payload);
}

// The signed-in user "u1"'s token.
inline std::string user_token() { return token_of("u1"); }

}  // namespace vorlix::launch::test_support
