#pragma once
// The window a window or web-view command acts on, and the JSON forms of its sizes
// and positions (physical pixels).

#include <memory>
#include <string>
#include <utility>

#include "command_args.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/ipc.h"
#include "vorlix/shell/window.h"

namespace vorlix::shell::plugins::windows {

inline constexpr char kWindowNotFound[] = "window not found";

// The window the "label" argument names; without a label, the calling window.
inline Result<std::shared_ptr<Window>> target(App& app, const Invoke& call, const CommandArgs& args) {
  auto label = args.optional_text("label");
  if (!label) return std::unexpected(label.error());
  std::shared_ptr<Window> window = *label ? app.get_window(**label) : call.window;
  if (!window) return fail(kWindowNotFound);
  return window;
}

// A command on the window `target` finds; `body` takes (App&, Window&, const
// CommandArgs&) and answers with a Result<Json>.
template <class Body>
PluginCommand on_window(std::string name, Body body) {
  return command(std::move(name),
                 [body = std::move(body)](App& app, const Invoke& call, const CommandArgs& args) -> Result<json::Json> {
                   auto window = target(app, call, args);
                   if (!window) return std::unexpected(window.error());
                   return body(app, **window, args);
                 });
}

inline json::Json size_json(PhysicalSize size) { return json::Json{{"width", size.width}, {"height", size.height}}; }

inline json::Json position_json(PhysicalPosition position) { return json::Json{{"x", position.x}, {"y", position.y}}; }

}  // namespace vorlix::shell::plugins::windows
