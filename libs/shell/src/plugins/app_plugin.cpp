// The app plugin: who the program is. Listeners of app events live in the page, so
// registering and removing one has nothing to do here.

#include "command_args.h"
#include "vorlix/shell/plugin.h"

#ifndef VORLIX_SHELL_VERSION
#error "VORLIX_SHELL_VERSION is set by the build"
#endif

namespace vorlix::shell {
namespace {

using json::Json;

template <class Read>
PluginCommand answering(Read read) {
  return [read](App& app, Invoke& call) { call.responder->resolve(read(app)); };
}

}  // namespace

void register_app_plugin(PluginRegistry& registry) {
  registry.add("plugin:app|version", answering([](App& app) { return Json(app.context().version); }));
  registry.add("plugin:app|name", answering([](App& app) { return Json(app.context().product_name); }));
  registry.add("plugin:app|identifier", answering([](App& app) { return Json(app.context().identifier); }));
  // Linux builds are not bundled in any kind the page distinguishes.
  registry.add("plugin:app|bundle_type", answering([](App&) { return Json(nullptr); }));
  registry.add("plugin:app|shell_version", answering([](App&) { return Json(VORLIX_SHELL_VERSION); }));
  registry.add("plugin:app|register_listener", answering([](App&) { return Json(nullptr); }));
  registry.add("plugin:app|remove_listener", answering([](App&) { return Json(nullptr); }));
}

}  // namespace vorlix::shell
