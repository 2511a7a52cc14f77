#pragma once
// Where the agent gateway's files live, and the user key every per-user file is keyed
// on. Nothing here touches the disk: each path call asks for the home directory anew.
//
//   ~/.vorlix/runtime                 the gateway's runtime files and logs
//   ~/.vorlix/openclaw/<version>      installed runtimes
//   ~/.vorlix/users/<user key hash>   one OpenClaw root per signed-in user

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/agent_runtime/error.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

// The text of the Io error when the user has no home directory.
inline constexpr std::string_view kNoHomeDir = "home dir not found";

RuntimeResult<fs::path> vorlix_home();
RuntimeResult<fs::path> vorlix_runtime_dir();
RuntimeResult<fs::path> openclaw_install_root();
RuntimeResult<fs::path> openclaw_user_root(std::string_view user_key);

// The first 8 bytes of the key's SHA-256 as 16 lowercase hex digits.
std::string user_key_hash(std::string_view user_key);

// "<sub>:<enterprise>": the JWT payload's "sub" string exactly as it stands (empty when
// the payload cannot be read), the enterprise id as given (empty when none). The
// token's signature is not checked.
std::string derive_user_key(std::string_view jwt, const std::optional<std::string>& enterprise_id);

}  // namespace vorlix::agent_runtime
