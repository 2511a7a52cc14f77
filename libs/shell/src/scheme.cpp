#include "scheme.h"

#include <libsoup/soup.h>

#include <exception>
#include <string>

#include "gobject_ptr.h"

namespace vorlix::shell::detail {
namespace {

// The handler of the current run hangs on the web context itself: the registration with
// WebKit cannot be undone and outlives a run, so it reads this slot rather than owning
// the handler. Scheme requests arrive on the main thread only.
constexpr char kAssetsKey[] = "vorlix-app-assets";

const AssetHandler* assets_of(WebKitWebContext* context) {
  return static_cast<const AssetHandler*>(g_object_get_data(G_OBJECT(context), kAssetsKey));
}

void delete_assets(gpointer data) { delete static_cast<AssetHandler*>(data); }

AssetResponse answer(const AssetHandler* assets, const AssetRequest& request) {
  if (assets == nullptr || !*assets) return AssetResponse{404, "text/plain", "not found", {}};
  try {
    return (*assets)(request);
  } catch (const std::exception& e) {
    return AssetResponse{500, "text/plain", std::string("asset handler failed: ") + e.what(), {}};
  }
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse reply = answer(assets_of(static_cast<WebKitWebContext*>(data)), AssetRequest{path ? path : "/", uri ? uri : ""});

  GBytes* body = g_bytes_new(reply.body.data(), reply.body.size());
  const auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  const auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(reply.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), reply.mime_type.c_str());
  // Headers given replace WebKit's own, Content-Type included, so it is added here
  // for the page's fetch() to see unless the handler named one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (soup_message_headers_get_one(headers, "Content-Type") == nullptr) {
    soup_message_headers_append(headers, "Content-Type", reply.mime_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  g_bytes_unref(body);
}

}  // namespace

void serve_app_scheme(WebKitWebContext* context, AssetHandler assets) {
  g_object_set_data_full(G_OBJECT(context), kAssetsKey, new AssetHandler(std::move(assets)), delete_assets);
  // WebKit keeps a scheme's registration with the context for the context's life; the
  // mark on the context itself says it was made.
  static constexpr char kRegistered[] = "vorlix-app-scheme-registered";
  if (g_object_get_data(G_OBJECT(context), kRegistered) != nullptr) return;
  g_object_set_data(G_OBJECT(context), kRegistered, GINT_TO_POINTER(1));
  // The context outlives its registration, so it can be the request handler's data.
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_request, context, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

void stop_serving_app_scheme(WebKitWebContext* context) {
  g_object_set_data(G_OBJECT(context), kAssetsKey, nullptr);
}

}  // namespace vorlix::shell::detail
