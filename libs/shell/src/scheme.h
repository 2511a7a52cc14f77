#pragma once
// The app's own origin, vorlix://localhost/: every request is answered from the
// context's asset handler, in memory, with the headers it gives.

#include <webkit2/webkit2.h>

#include "vorlix/shell/context.h"

namespace vorlix::shell::detail {

// Registers the scheme on `context` (once per context) as secure and CORS-enabled, and
// answers its requests with `assets` from now on; an empty handler answers 404.
void serve_app_scheme(WebKitWebContext* context, AssetHandler assets);

// Drops `context`'s handler; requests arriving later answer 404.
void stop_serving_app_scheme(WebKitWebContext* context);

}  // namespace vorlix::shell::detail
