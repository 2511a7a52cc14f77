// The window plugin: the page reads and changes its windows. Every command but
// get_all_windows acts on the window its "label" names (the calling one without).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_args.h"
#include "vorlix/shell/plugin.h"
#include "window_target.h"

namespace vorlix::shell {
namespace {

using json::Json;
using plugins::CommandArgs;
using plugins::windows::position_json;
using plugins::windows::size_json;

using WindowBody = std::function<Result<Json>(App&, Window&, const CommandArgs&)>;

constexpr char kPrefix[] = "plugin:window|";

// Registers `body` under the prefixed name, such as "plugin:window|center", while `on_window` gets
// the bare "center". Since `on_window` finds the target first, a body can count on having a
// window.
void add(PluginRegistry& registry, std::string name, WindowBody body) {
  registry.add(kPrefix + name, plugins::windows::on_window(name, std::move(body)));
}

// Turns the outcome of an action into an answer: null on success, the error unchanged otherwise.
Result<Json> done(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return Json(nullptr);
}

// Passes an error through and calls `to_json` only on a real value, so the converters below need
// not deal with failure.
template <class T, class ToJson>
Result<Json> converted(const Result<T>& value, ToJson to_json) {
  if (!value) return std::unexpected(value.error());
  return to_json(*value);
}

Result<Json> flag(const Result<bool>& value) {
  return converted(value, [](bool on) { return Json(on); });
}

// Describes a monitor in physical pixels, with the scale factor beside them for the page to
// convert. A monitor without a name gets null rather than an empty string.
Json monitor_json(const Monitor& monitor) {
  return Json{
      {"name", monitor.name.empty() ? Json(nullptr) : Json(monitor.name)},
      {"size", size_json(monitor.size)},
      {"position", position_json(monitor.origin)},
      {"workArea", {{"position", position_json(monitor.work_origin)}, {"size", size_json(monitor.work_size)}}},
      {"scaleFactor", monitor.scale_factor},
  };
}

// Keeps two cases apart: a failed query is an error, while a query that finds no monitor succeeds
// with null.
Result<Json> optional_monitor(const Result<std::optional<Monitor>>& monitor) {
  return converted(monitor, [](const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); });
}

// The left and top edges belong to the monitor, the right and bottom ones do not. With origin 0
// and width 1920, x = 1919 is inside and x = 1920 falls to a neighbour starting there. The sums
// are made in doubles, so a negative origin does not meet an unsigned width in integer arithmetic.
bool contains(const Monitor& monitor, double x, double y) {
  return x >= monitor.origin.x && y >= monitor.origin.y &&
         x < monitor.origin.x + static_cast<double>(monitor.size.width) &&
         y < monitor.origin.y + static_cast<double>(monitor.size.height);
}

// A size or position the page gives in one of its two forms: {"Logical": {...}} /
// {"Physical": {...}}, or {"type": "Logical", ...fields}. Logical values are scaled
// by the window's scale factor.
struct Dimensions {
  // Width and height, or x and y, depending on the keys the caller asked for; in physical pixels
  // once `read_dimensions` returns them.
  double first = 0, second = 0;
};

// Reads the "value" argument into physical pixels. `first` and `second` are the keys to look for,
// and both must be present; other keys are ignored. With a scale factor of 2, {"Logical":
// {"width": 400, "height": 300}} gives 800 and 600, and the same numbers under "Physical" stay 400
// and 300.
Result<Dimensions> read_dimensions(const CommandArgs& args, const Window& window, const char* first, const char* second,
                                   bool non_negative) {
  const Json* value = args.find("value");
  if (!value) return args.missing("value");
  const std::string expected = std::string("a Logical or Physical {") + first + ", " + second + "}";
  if (!value->is_object()) return args.wrong("value", expected, *value);
  std::string kind;
  const Json* fields = nullptr;
  // The tagged form, where the numbers sit beside "type" in the same object, so `fields` is the
  // value itself.
  if (auto type = value->find("type"); type != value->end() && type->is_string()) {
    kind = type->get<std::string>();
    fields = value;
  } else if (value->size() == 1 && value->begin()->is_object()) {
    // The wrapped form: the only key is the kind, and the object under it holds the numbers.
    kind = value->begin().key();
    fields = &*value->begin();
  }
  // Also protects `fields`: when neither form matched, `kind` is still empty and the function
  // leaves here, so the pointer is not null below.
  if (kind != "Logical" && kind != "Physical") return args.wrong("value", expected, *value);

  Dimensions out;
  for (auto [key, slot] : {std::pair{first, &out.first}, std::pair{second, &out.second}}) {
    auto field = fields->find(key);
    // Infinities and NaN are refused here because `rounded` could not deal with NaN: it passes
    // through a clamp, and casting it to an integer is undefined.
    if (field == fields->end() || !field->is_number() || !std::isfinite(field->get<double>()) ||
        (non_negative && field->get<double>() < 0)) {
      return args.wrong("value", expected, *value);
    }
    *slot = field->get<double>();
  }
  if (kind == "Logical") {
    // Asked for only when needed, so a physical value does not fail over an unreadable scale
    // factor.
    auto scale = window.scale_factor();
    if (!scale) return std::unexpected(scale.error());
    out.first *= *scale;
    out.second *= *scale;
  }
  return out;
}

// Rounds to the nearest integer, halves away from zero, and holds the result within `Int`. The
// clamp must precede the cast, since casting a double that is out of range is undefined: 5e9
// becomes 4294967295 for an unsigned 32-bit value. The 32-bit limits used here are exact in a
// double; those of a 64-bit type would not be.
template <class Int>
Int rounded(double value) {
  const double clamped = std::clamp(std::round(value), static_cast<double>(std::numeric_limits<Int>::min()),
                                    static_cast<double>(std::numeric_limits<Int>::max()));
  return static_cast<Int>(clamped);
}

// Sets the size of the content area, without the frame. Negative numbers are refused as a wrong
// argument instead of being clamped to 0.
Result<Json> set_size(App&, Window& window, const CommandArgs& args) {
  auto size = read_dimensions(args, window, "width", "height", true);
  if (!size) return std::unexpected(size.error());
  return done(window.set_inner_size({rounded<std::uint32_t>(size->first), rounded<std::uint32_t>(size->second)}));
}

// Places the outer frame. Negative coordinates are allowed, as a monitor can lie left of or above
// the origin.
Result<Json> set_position(App&, Window& window, const CommandArgs& args) {
  auto at = read_dimensions(args, window, "x", "y", false);
  if (!at) return std::unexpected(at.error());
  return done(window.set_outer_position({rounded<std::int32_t>(at->first), rounded<std::int32_t>(at->second)}));
}

// Into the middle of the work area of the monitor the window is on.
Result<Json> center(App&, Window& window, const CommandArgs&) {
  auto monitor = window.current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  // A window may be on no monitor; the primary one then stands in. The assignment replaces the
  // whole result, which is why the error check is repeated below.
  if (!*monitor) monitor = window.primary_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  if (!*monitor) return fail("center: no monitor to center the window on");
  // The outer size, because `set_outer_position` below places the outer frame; the inner size
  // would put the window off centre by half of the frame.
  auto outer = window.outer_size();
  if (!outer) return std::unexpected(outer.error());
  const Monitor& m = **monitor;
  // Half of the free room, added to the origin: a room of 1920 starting at 1920 and a window of
  // 800 give 1920 + 560 = 2480. The casts to signed matter when the window is larger than the
  // room: 1000 and 1200 give -100, so it overlaps equally on both sides, where unsigned
  // subtraction would wrap.
  const auto middle = [](std::int32_t origin, std::uint32_t room, std::uint32_t size) {
    return origin + (static_cast<std::int32_t>(room) - static_cast<std::int32_t>(size)) / 2;
  };
  return done(window.set_outer_position({middle(m.work_origin.x, m.work_size.width, outer->width),
                                         middle(m.work_origin.y, m.work_size.height, outer->height)}));
}

// Asks for the present state at each call instead of remembering it, so it stays right when the
// window was maximized by other means.
Result<Json> toggle_maximize(Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return done(*maximized ? window.unmaximize() : window.maximize());
}

// Takes "x" and "y" as plain numbers and compares them unscaled with the monitors' physical
// bounds. The first monitor that contains the point is answered, and null when the point lies on
// none.
Result<Json> monitor_from_point(App&, Window& window, const CommandArgs& args) {
  const Json* x = args.find("x");
  const Json* y = args.find("y");
  if (!x) return args.missing("x");
  if (!y) return args.missing("y");
  if (!x->is_number()) return args.wrong("x", "a number", *x);
  if (!y->is_number()) return args.wrong("y", "a number", *y);
  auto monitors = window.available_monitors();
  if (!monitors) return std::unexpected(monitors.error());
  for (const auto& monitor : *monitors) {
    if (contains(monitor, x->get<double>(), y->get<double>())) return monitor_json(monitor);
  }
  return Json(nullptr);
}

// Window actions; they answer null.
void add_actions(PluginRegistry& registry) {
  // Each row is a command name and the method it calls. A method fits here if it takes no
  // arguments and returns a Status.
  const std::pair<const char*, Status (Window::*)()> actions[] = {
      {"close", &Window::close},
      {"hide", &Window::hide},
      {"maximize", &Window::maximize},
      {"minimize", &Window::minimize},
      {"set_focus", &Window::set_focus},
      {"show", &Window::show},
      {"start_dragging", &Window::start_dragging},
      {"unmaximize", &Window::unmaximize},
      {"unminimize", &Window::unminimize},
  };
  for (const auto& [name, action] : actions) {
    // `action` is captured by value: the table is gone when this function returns, while the
    // registered command is called later.
    add(registry, name, [action](App&, Window& window, const CommandArgs&) { return done((window.*action)()); });
  }
}

// Yes-or-no questions about a window.
void add_flags(PluginRegistry& registry) {
  // As with the actions, but for const methods that answer a bool. Two names may share a method,
  // as `is_resizable` does here.
  const std::pair<const char*, Result<bool> (Window::*)() const> flags[] = {
      {"is_always_on_top", &Window::is_always_on_top},
      {"is_closable", &Window::is_closable},
      {"is_decorated", &Window::is_decorated},
      {"is_enabled", &Window::is_enabled},
      {"is_focused", &Window::is_focused},
      {"is_fullscreen", &Window::is_fullscreen},
      {"is_maximized", &Window::is_maximized},
      {"is_minimized", &Window::is_minimized},
      {"is_resizable", &Window::is_resizable},
      {"is_visible", &Window::is_visible},
      // GTK offers no maximizing of a window of fixed size, and no switch for minimizing.
      {"is_maximizable", &Window::is_resizable},
  };
  for (const auto& [name, read] : flags) {
    add(registry, name, [read](App&, Window& window, const CommandArgs&) { return flag((window.*read)()); });
  }
  // The answer is constant, but the command still goes through `on_window`, so a label that names
  // no window is an error here too.
  add(registry, "is_minimizable", [](App&, Window&, const CommandArgs&) -> Result<Json> { return Json(true); });
}

// Changes of a window's state that take a value, and the maximize toggles.
void add_setters(PluginRegistry& registry) {
  // Setters that take one boolean, read from "value". The argument is required, and without a
  // valid one the window is not touched.
  const std::pair<const char*, Status (Window::*)(bool)> switches[] = {
      {"set_always_on_top", &Window::set_always_on_top},
      {"set_decorations", &Window::set_decorations},
  };
  for (const auto& [name, set] : switches) {
    add(registry, name, [set](App&, Window& window, const CommandArgs& args) -> Result<Json> {
      auto value = args.boolean("value");
      if (!value) return std::unexpected(value.error());
      return done((window.*set)(*value));
    });
  }
  add(registry, "set_title", [](App&, Window& window, const CommandArgs& args) -> Result<Json> {
    auto value = args.text("value");
    if (!value) return std::unexpected(value.error());
    return done(window.set_title(*value));
  });
  add(registry, "set_size", set_size);
  add(registry, "set_position", set_position);
  add(registry, "center", center);
  // The lambda only adapts the signature, because `toggle_maximize` needs nothing but the window
  // and is shared with the command below.
  add(registry, "toggle_maximize", [](App&, Window& window, const CommandArgs&) { return toggle_maximize(window); });
  // The title bar's double click: a window of fixed size stays as it is.
  add(registry, "internal_toggle_maximize", [](App&, Window& window, const CommandArgs&) -> Result<Json> {
    auto resizable = window.is_resizable();
    // Failing to learn whether the window is resizable is an error; learning that it is not gives
    // null, just as a successful toggle does.
    if (!resizable) return std::unexpected(resizable.error());
    return *resizable ? toggle_maximize(window) : Json(nullptr);
  });
}

// Sizes and positions.
void add_geometry(PluginRegistry& registry) {
  const std::pair<const char*, Result<PhysicalSize> (Window::*)() const> sizes[] = {
      {"inner_size", &Window::inner_size},
      {"outer_size", &Window::outer_size},
  };
  for (const auto& [name, read] : sizes) {
    add(registry, name,
        [read](App&, Window& window, const CommandArgs&) { return converted((window.*read)(), size_json); });
  }
  // The cursor's position is in this table because its method has the same signature, not because
  // it is a position of the window.
  const std::pair<const char*, Result<PhysicalPosition> (Window::*)() const> positions[] = {
      {"inner_position", &Window::inner_position},
      {"outer_position", &Window::outer_position},
      {"cursor_position", &Window::cursor_position},
  };
  for (const auto& [name, read] : positions) {
    add(registry, name,
        [read](App&, Window& window, const CommandArgs&) { return converted((window.*read)(), position_json); });
  }
}

// The monitors a window is on or could be on.
void add_monitors(PluginRegistry& registry) {
  add(registry, "current_monitor",
      [](App&, Window& window, const CommandArgs&) { return optional_monitor(window.current_monitor()); });
  add(registry, "primary_monitor",
      [](App&, Window& window, const CommandArgs&) { return optional_monitor(window.primary_monitor()); });
  // The window serves only as the way to the list, which is answered as an array, empty when there
  // are no monitors.
  add(registry, "available_monitors", [](App&, Window& window, const CommandArgs&) {
    return converted(window.available_monitors(), [](const std::vector<Monitor>& all) {
      Json out = Json::array();
      for (const auto& monitor : all) out.push_back(monitor_json(monitor));
      return out;
    });
  });
  add(registry, "monitor_from_point", monitor_from_point);
}

// What a window shows: scale, title and theme.
void add_appearance(PluginRegistry& registry) {
  add(registry, "scale_factor", [](App&, Window& window, const CommandArgs&) {
    return converted(window.scale_factor(), [](double scale) { return Json(scale); });
  });
  add(registry, "title", [](App&, Window& window, const CommandArgs&) {
    return converted(window.title(), [](const std::string& title) { return Json(title); });
  });
  add(registry, "theme", [](App&, Window& window, const CommandArgs&) {
    // Only two words reach the page: whatever is not `Theme::dark` is reported as "light".
    return converted(window.theme(), [](Theme theme) { return Json(theme == Theme::dark ? "dark" : "light"); });
  });
}

}  // namespace

void register_window_plugin(PluginRegistry& registry) {
  // Registered directly and not through `add`, which would look for a target window and fail
  // without one. It therefore has to answer through the responder itself. The prefix is made a
  // std::string first because two character arrays cannot be joined with `+`.
  registry.add(std::string(kPrefix) + "get_all_windows", [](App& app, Invoke& call) {
    Json labels = Json::array();
    for (const auto& window : app.windows()) labels.push_back(window->label());
    call.responder->resolve(std::move(labels));
  });

  add_actions(registry);
  add_flags(registry);
  add_setters(registry);
  add_geometry(registry);
  add_monitors(registry);
  add_appearance(registry);
}

}  // namespace vorlix::shell
