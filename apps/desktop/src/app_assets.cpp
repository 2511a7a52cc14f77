/*
 * Answers the page's asset requests from the table built into the program, filling the API base
 * into pages that carry a policy.
 */
#include "app_assets.h"

#include "context.h"
#include "vorlix/embedded_assets/serve.h"
#include "vorlix/log/log.h"

// Generated from the front end's build output when the program is built.
const vorlix::embedded_assets::AssetTable& frontend_assets();

namespace vorlix::desktop {

shell::AssetHandler embedded_frontend_assets(std::string api_base) {
  // Captures are initialised left to right, so the policy is worked out from `api_base` before
  // that string is moved.
  return [csp = active_csp(web_origin(api_base)), api_base = std::move(api_base)](const shell::AssetRequest& request) {
    shell::AssetResponse response;
    auto served = embedded_assets::serve(frontend_assets(), request.path, csp);
    if (!served) {
      log::warn("[assets] {}", served.error().message);
      response.status = 404;
      response.mime_type = "text/plain";
      response.body = served.error().message;
      return response;
    }
    // A policy marks the bodies that get the API base; it is tested here before being moved into
    // the header.
    response.body = served->csp ? with_api_base(std::move(served->body), api_base) : std::move(served->body);
    response.mime_type = std::move(served->mime_type);
    if (served->csp) response.headers.emplace_back("Content-Security-Policy", std::move(*served->csp));
    return response;
  };
}

}  // namespace vorlix::desktop
