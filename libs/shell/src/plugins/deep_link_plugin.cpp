// The deep-link plugin: the links the program was started with.

#include "vorlix/shell/plugin.h"

namespace vorlix::shell {

void register_deep_link_plugin(PluginRegistry& registry) {
  registry.add("plugin:deep-link|get_current", [](App& app, Invoke& call) {
    const auto urls = app.deep_link_start_urls();
    call.responder->resolve(urls.empty() ? json::Json(nullptr) : json::Json(urls));
  });
}

}  // namespace vorlix::shell
