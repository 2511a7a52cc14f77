// The webview plugin: each window holds one web view under the window's label,
// filling the window's content area.

#include "command_args.h"
#include "vorlix/shell/plugin.h"
#include "window_target.h"

namespace vorlix::shell {
namespace {

using json::Json;
using plugins::CommandArgs;

// Runs `body` on the web view's window, named by "label" (the caller's without one).
template <class Body>
PluginCommand on_view(std::string name, Body body) {
  return plugins::windows::on_window(std::move(name),
                                     [body](App&, Window& window, const CommandArgs&) { return body(window); });
}

}  // namespace

void register_webview_plugin(PluginRegistry& registry) {
  registry.add("plugin:webview|get_all_webviews", [](App& app, Invoke& call) {
    Json views = Json::array();
    for (const auto& window : app.windows()) {
      views.push_back(Json{{"label", window->label()}, {"windowLabel", window->label()}});
    }
    call.responder->resolve(std::move(views));
  });
  registry.add("plugin:webview|internal_toggle_devtools",
               on_view("internal_toggle_devtools", [](Window& window) -> Result<Json> {
                 if (auto opened = window.open_devtools(); !opened) return std::unexpected(opened.error());
                 return Json(nullptr);
               }));
  registry.add("plugin:webview|webview_position", on_view("webview_position", [](Window&) -> Result<Json> {
                 return plugins::windows::position_json({0, 0});
               }));
  registry.add("plugin:webview|webview_size", on_view("webview_size", [](Window& window) -> Result<Json> {
                 auto size = window.inner_size();
                 if (!size) return std::unexpected(size.error());
                 return plugins::windows::size_json(*size);
               }));
}

}  // namespace vorlix::shell
