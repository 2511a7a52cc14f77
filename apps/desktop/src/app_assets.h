#pragma once
// The front end the program carries inside itself, served on the app's own origin.

#include <string>
#include <string_view>

#include "vorlix/shell/context.h"

namespace vorlix::desktop {

// The boot page names the cloud API base the program itself uses (the production
// endpoint of its cloud settings), so the page and the native core reach the same cloud. Fills the page's
// "vorlix-api-base" meta element; other text is left as it is.
std::string with_api_base(std::string page, std::string_view api_base);

// Answers every request of the app origin from the embedded asset table, pages with
// the content-security policy in force completed by their hashes and nonces, and the
// boot page naming `api_base`.
shell::AssetHandler embedded_frontend_assets(std::string api_base);

}  // namespace vorlix::desktop
