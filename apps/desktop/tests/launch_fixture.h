#pragma once
// What the desktop's launch tests share: the signed-in user.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "vorlix/json/json.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop::testing {

// The signed-in user's token (user u1 of organisation org).
inline std::string user_token() {
  return testsupport::unsigned_jwt({{"sub", "u1"}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}});
}

// Replaces whatever is stored (the store itself keeps the later expiry of one token).
inline void store_session(const std::string& token, std::int64_t expires_at) {
  ASSERT_TRUE(session::store::clear());
  session::Session s;
  s.user_key = "u1:org";
  s.access_token = token;
  s.refresh_token = "r1";
  s.expires_at = expires_at;
  s.updated_at = session::now_ms();
  s.updated_by = "test";
  ASSERT_TRUE(session::store::write_to(session::store::session_file(), s));
}

using testsupport::eventually;

}  // namespace vorlix::desktop::testing
