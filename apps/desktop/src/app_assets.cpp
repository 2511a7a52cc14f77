#include "app_assets.h"

#include "context.h"
#include "vorlix/embedded_assets/serve.h"
#include "vorlix/log/log.h"

// Generated from the front end's build output when the program is built.
const vorlix::embedded_assets::AssetTable& frontend_assets();

namespace vorlix::desktop {

namespace {

constexpr std::string_view kApiBaseMeta = R"(<meta name="vorlix-api-base" content="">)";

std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string with_api_base(std::string page, std::string_view api_base) {
  const auto at = page.find(kApiBaseMeta);
  if (at == std::string::npos) return page;
  const std::string filled = R"(<meta name="vorlix-api-base" content=")" + attribute_text(api_base) + R"(">)";
  page.replace(at, kApiBaseMeta.size(), filled);
  return page;
}

shell::AssetHandler embedded_frontend_assets(std::string api_base) {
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
    response.body = served->csp ? with_api_base(std::move(served->body), api_base) : std::move(served->body);
    response.mime_type = std::move(served->mime_type);
    if (served->csp) response.headers.emplace_back("Content-Security-Policy", std::move(*served->csp));
    return response;
  };
}

}  // namespace vorlix::desktop
