// The event plugin: the page sends events to every window or to one. Listeners live
// in the page (window.__VORLIX_IPC__.listen); listen only hands out the id the page
// files its listener under.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "app_tables.h"
#include "command_args.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell {
namespace {

using json::Json;
using plugins::CommandArgs;

Result<std::string> event_name(const CommandArgs& args) {
  auto name = args.text("event");
  if (!name) return name;
  if (!valid_event_name(*name)) {
    return args.invalid("event name must include only alphanumeric characters, `-`, `/`, `:` and `_`");
  }
  return name;
}

Json payload_of(const CommandArgs& args) {
  const Json* payload = args.find("payload");
  return payload ? *payload : Json(nullptr);
}

// The window label an emit_to target names: a bare label, or {kind, label} for a
// window or its web view (which share the label). Nothing for "every window".
Result<std::optional<std::string>> target_label(const CommandArgs& args) {
  const Json* target = args.find("target");
  if (!target) return args.missing("target");
  if (target->is_string()) return std::optional<std::string>(target->get<std::string>());
  constexpr char kExpected[] = "a label or {kind, label}";
  if (!target->is_object()) return args.wrong("target", kExpected, *target);
  auto kind = target->find("kind");
  if (kind == target->end() || !kind->is_string()) return args.wrong("target", kExpected, *target);
  const auto kind_name = kind->get<std::string>();
  if (kind_name == "Any") return std::optional<std::string>();
  if (kind_name != "WebviewWindow" && kind_name != "Window" && kind_name != "Webview" && kind_name != "AnyLabel") {
    return args.wrong("target", kExpected, *target);
  }
  auto label = target->find("label");
  if (label == target->end() || !label->is_string()) return args.wrong("target", kExpected, *target);
  return std::optional<std::string>(label->get<std::string>());
}

Status emit(App& app, const CommandArgs& args) {
  auto name = event_name(args);
  if (!name) return std::unexpected(name.error());
  return app.emit_all(*name, payload_of(args));
}

// An event for a window that is not there reaches no listener, as one nobody listens to.
Status emit_to(App& app, const CommandArgs& args) {
  auto label = target_label(args);
  if (!label) return std::unexpected(label.error());
  auto name = event_name(args);
  if (!name) return std::unexpected(name.error());
  if (!*label) return app.emit_all(*name, payload_of(args));
  auto window = app.get_window(**label);
  return window ? window->emit(*name, payload_of(args)) : Status();
}

// The ids handed out in one run of the App.
struct ListenerIds {
  std::uint64_t next = 1;
};

Result<Json> listen(App& app, const CommandArgs& args) {
  auto name = event_name(args);
  if (!name) return std::unexpected(name.error());
  auto tables = plugins::tables_for(app, args);
  if (!tables) return std::unexpected(tables.error());
  return (*tables)->kept<ListenerIds>().next++;
}

}  // namespace

void register_event_plugin(PluginRegistry& registry) {
  registry.add("plugin:event|emit", plugins::command("emit", emit));
  registry.add("plugin:event|emit_to", plugins::command("emit_to", emit_to));
  registry.add("plugin:event|listen", plugins::command("listen", listen));
  registry.add("plugin:event|unlisten", [](App&, Invoke& call) { call.responder->resolve(nullptr); });
}

}  // namespace vorlix::shell
