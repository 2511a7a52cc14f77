/*
 * Stores a session credential with dummy tokens and a far-off expiry for the given user key, and
 * returns whether writing it worked.
 */
#include "vorlix/testsupport/signed_in.h"

#include "vorlix/session/ipc.h"

namespace vorlix::testsupport {

bool store_signed_in_session(const std::string& user_key) {
  session::ipc::WriteSessionCredential cred;
  cred.access_token = "at";
  cred.refresh_token = "rt";
  cred.expires_at = 4102444800000;  // 2100-01-01
  cred.user_key = user_key;
  cred.updated_by = "test";
  return session::ipc::write_session_credential(cred).has_value();
}

}  // namespace vorlix::testsupport
