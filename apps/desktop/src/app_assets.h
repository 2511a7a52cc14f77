#pragma once
// The front end the program carries inside itself, served on the app's own origin.

#include <string>
#include <string_view>

#include "page_policy.h"
#include "vorlix/shell/context.h"

namespace vorlix::desktop {

// Answers every request of the app origin from the embedded asset table, pages with
// the content-security policy in force completed by their hashes and nonces, and the
// boot page naming `api_base`.
shell::AssetHandler embedded_frontend_assets(std::string api_base);

}  // namespace vorlix::desktop
