/*
 * Computes the directories kept under .vorlix in the home directory, and the key and hash that
 * identify a user. The path functions build on vorlix_home and pass its error up unchanged; they
 * create nothing on disk, so callers must make the directories themselves.
 */
#include "vorlix/agent_runtime/paths.h"

#include <openssl/sha.h>

#include "vorlix/json/member.h"
#include "vorlix/jwt/claims.h"
#include "vorlix/paths/paths.h"

namespace vorlix::agent_runtime {

RuntimeResult<fs::path> vorlix_home() {
  auto home = paths::home_dir();
  if (!home) return runtime_error(RuntimeErrc::io, std::string(kNoHomeDir));
  return *home / ".vorlix";
}

RuntimeResult<fs::path> vorlix_runtime_dir() {
  auto home = vorlix_home();
  if (!home) return home;
  return *home / "runtime";
}

RuntimeResult<fs::path> openclaw_install_root() {
  auto home = vorlix_home();
  if (!home) return home;
  return *home / "openclaw";
}

RuntimeResult<fs::path> openclaw_user_root(std::string_view user_key) {
  auto home = vorlix_home();
  if (!home) return home;
  return *home / "users" / user_key_hash(user_key);
}

// Keeps the first 8 digest bytes, high half first, as 16 lowercase hex characters; a byte 0x3f
// becomes "3f". The result names the user's directory, so changing the length or order would leave
// existing directories behind.
std::string user_key_hash(std::string_view user_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(user_key.data()), user_key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// A token with no dot, an undecodable payload, bad JSON or no text "sub" leaves sub empty instead
// of failing. The colon is always present: "u1" with "e9" gives "u1:e9", "u1" with no enterprise
// gives "u1:", and with neither the key is ":".
std::string derive_user_key(std::string_view jwt, const std::optional<std::string>& enterprise_id) {
  std::string sub;
  if (const auto dot = jwt.find('.'); dot != std::string_view::npos) {
    auto rest = jwt.substr(dot + 1);
    // Without a second dot, find returns npos and the whole remainder is taken as the payload.
    auto piece = rest.substr(0, rest.find('.'));
    while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
    if (auto bytes = jwt::decode_base64url(piece)) {
      if (auto payload = json::parse(*bytes, {.duplicates = json::Duplicates::last_wins})) {
        sub = json::text_member(*payload, "sub").value_or("");
      }
    }
  }
  return sub + ":" + enterprise_id.value_or("");
}

}  // namespace vorlix::agent_runtime
