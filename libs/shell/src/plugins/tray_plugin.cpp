// The tray plugin: tray icons the page makes, each an indicator kept in the App's
// resource table and found again by its id. Their menus are the menu plugin's menus.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../tray.h"
#include "app_tables.h"
#include "command_args.h"
#include "image.h"
#include "menu.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell {
namespace {

using json::Json;
using plugins::CommandArgs;
using plugins::ResourceTable;
namespace menus = plugins::menus;

// One tray as the page knows it. The resource table and a running command hold it through shared
// pointers, so the indicator in `tray` is destroyed when the last of them lets go. The texts and
// flags are the copies the commands keep beside what they hand to the indicator.
struct TrayResource {
  // Compared with the key of the `Ids` map in `by_id`, so a resource id that now leads to a
  // different tray is not taken for this one.
  std::string id;
  std::unique_ptr<detail::Tray> tray;
  // A share in the node the shown menu was built from, which keeps the node alive for as long as
  // the tray uses it, whoever else drops it.
  std::shared_ptr<menus::MenuNode> menu;
  // Kept because `set_icon` takes the tooltip along with the picture: a later change of icon must
  // pass the current text again.
  std::string tooltip;
  std::string title;
  bool visible = true;
  // Recorded for the page; tray hosts on Linux have no template icons and always
  // show the menu on a click.
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

// What a tray command works on: the App's core and the table its trays live in, with
// the tray ids of this run beside it.
struct Trays {
  // Tray ids to resource ids. An entry whose resource the page closed is dropped
  // when next looked at.
  struct Ids {
    // May hold stale entries, so look an id up with `by_id` before reading its number from here.
    std::map<std::string, ResourceTable::Rid> rids;
    unsigned made = 0;
  };

  // References only: a `Trays` is built on the stack for one command and must not be kept after
  // it, while what it refers to lives on.
  detail::Core& core;
  ResourceTable& table;
  Ids& ids;

  // Finds a tray by its id, or gives null. A non-null answer also guarantees that `ids.rids` holds
  // the id, which the callers rely on when they then read the map with `[]`.
  std::shared_ptr<TrayResource> by_id(const std::string& id) {
    auto it = ids.rids.find(id);
    if (it == ids.rids.end()) return nullptr;
    auto tray = table.get<TrayResource>(it->second);
    if (!tray || tray->id != id) {
      ids.rids.erase(it);
      return nullptr;
    }
    return tray;
  }

  // Counts up until an id is free. If the page itself named a living tray "vorlix-tray-1", the
  // first call tries 1, finds it taken and gives "vorlix-tray-2". The counter does not go back, so
  // a removed tray's made id is not handed out again by the next call.
  std::string made_id() {
    std::string id;
    do {
      id = "vorlix-tray-" + std::to_string(++ids.made);
    } while (by_id(id));
    return id;
  }
};

using TrayBody = std::function<Result<Json>(Trays&, App&, const CommandArgs&)>;

// Wraps a body that needs the tray state into a plugin command. The core is looked up at each
// call, and a failure there is answered before `body` runs. The `Ids` come from the core's plugin
// tables, which is how ids recorded by one command are found by the next.
PluginCommand tray_command(std::string name, TrayBody body) {
  return plugins::command(std::move(name), [body = std::move(body)](App& app, const CommandArgs& args) -> Result<Json> {
    auto core = plugins::core_for(app, args);
    if (!core) return std::unexpected(core.error());
    auto& tables = (*core)->plugin_tables();
    Trays trays{**core, tables.resources(), tables.kept<Trays::Ids>()};
    return body(trays, app, args);
  });
}

// Puts up the icon in `value`, or takes the icon away when there is none. An image that cannot be
// read returns before the tray is touched, so the former icon stays.
Status show_icon(Trays& trays, const CommandArgs& args, TrayResource& tray, const Json* value) {
  if (value == nullptr) return tray.tray->set_icon(nullptr, tray.tooltip);
  auto icon = plugins::images::image_from(trays.table, *value, args.command() + ": icon");
  if (!icon) return std::unexpected(icon.error());
  // `icon` is a local, so the pointer handed over is good for this call only.
  return tray.tray->set_icon(&*icon, tray.tooltip);
}

// Gives the tray the menu in `value`, or removes its menu when there is none. Both checks come
// before any change, so a wrong argument leaves the old menu in place.
Status show_menu(Trays& trays, App& app, const CommandArgs& args, TrayResource& tray, const Json* value) {
  if (value == nullptr) {
    tray.menu.reset();
    tray.tray->set_menu(nullptr);
    return {};
  }
  auto menu = menus::node_from(trays.table, *value, args.command() + ": menu");
  if (!menu) return std::unexpected(menu.error());
  if ((*menu)->kind != menus::Kind::menu && (*menu)->kind != menus::Kind::submenu) {
    return args.invalid("only a Menu or Submenu can be a tray menu");
  }
  tray.menu = *menu;
  tray.tray->set_menu(menus::build_menu(*menu, app));
  return {};
}

// Fills a resource that is not in the table yet and enters it only at the end. An error at any
// step before that returns early and drops the resource, and with it an indicator already made, so
// neither the table nor the id map has anything to undo.
Result<Json> new_tray(Trays& trays, App& app, const CommandArgs& command_args) {
  auto options = command_args.object("options");
  if (!options) return std::unexpected(options.error());
  // From here on arguments are read from inside "options", under the same command name for error
  // messages.
  const CommandArgs args(command_args.command(), *options);
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  // Asked through `by_id`, so the id of a tray the page has closed can be used again.
  if (*id && trays.by_id(**id)) return args.invalid("a tray icon with id `" + **id + "` already exists");

  auto resource = std::make_shared<TrayResource>();
  resource->id = *id ? **id : trays.made_id();
  auto texts = {std::pair{"tooltip", &resource->tooltip}, {"title", &resource->title}};
  for (auto [key, field] : texts) {
    auto value = args.optional_text(key);
    if (!value) return std::unexpected(value.error());
    *field = value->value_or("");
  }
  // The last two keys write the same field, and the later one wins: `showMenuOnLeftClick` true
  // with `menuOnLeftClick` false ends as false. A key that is absent leaves the field's default.
  for (auto [key, field] : {std::pair{"iconAsTemplate", &resource->icon_as_template},
                            {"showMenuOnLeftClick", &resource->menu_on_left_click},
                            {"menuOnLeftClick", &resource->menu_on_left_click}}) {
    auto value = args.optional_boolean(key);
    if (!value) return std::unexpected(value.error());
    if (*value) *field = **value;
  }
  // Read before the indicator is made, so an argument of the wrong type fails without creating
  // one.
  auto temp_dir = args.optional_text("tempDirPath");
  if (!temp_dir) return std::unexpected(temp_dir.error());

  auto tray = trays.core.make_tray(resource->id);
  if (!tray) return std::unexpected(tray.error());
  resource->tray = std::move(*tray);
  // Must come before `show_icon`, so that the first icon already uses this directory.
  if (*temp_dir) {
    if (auto set = resource->tray->set_icon_dir(**temp_dir); !set) return std::unexpected(set.error());
  }
  if (auto shown = show_icon(trays, args, *resource, args.find("icon")); !shown) {
    return std::unexpected(shown.error());
  }
  // The names cross over here: the page's tooltip is the indicator's title, and the page's title
  // is its label.
  resource->tray->set_title(resource->tooltip);
  resource->tray->set_label(resource->title);
  if (auto shown = show_menu(trays, app, args, *resource, args.find("menu")); !shown) {
    return std::unexpected(shown.error());
  }

  const auto rid = trays.table.add(resource);
  trays.ids.rids[resource->id] = rid;
  // The page needs both: the setters take the resource id, while get_by_id and remove_by_id take
  // the text id, which the page may not have chosen itself.
  return Json::array({rid, resource->id});
}

using Setter = std::function<Status(Trays&, App&, const CommandArgs&, TrayResource&)>;

// A setter on the tray named by `rid`; it answers null.
PluginCommand setter(std::string name, Setter set) {
  return tray_command(std::move(name),
                      [set = std::move(set)](Trays& trays, App& app, const CommandArgs& args) -> Result<Json> {
                        auto tray = plugins::resource_arg<TrayResource>(trays.table, args, "a tray icon");
                        if (!tray) return std::unexpected(tray.error());
                        if (auto done = set(trays, app, args, **tray); !done) return std::unexpected(done.error());
                        return Json();
                      });
}

// A flag the page sets that changes nothing a Linux tray host shows.
Setter record_flag(std::string key, bool TrayResource::*field) {
  // The flag is required here, whereas `new_tray` accepts its absence. `field` selects the member
  // to write, so one function serves both flags.
  return [key = std::move(key), field](Trays&, App&, const CommandArgs& args, TrayResource& tray) -> Status {
    auto value = args.boolean(key);
    if (!value) return std::unexpected(value.error());
    tray.*field = *value;
    return {};
  };
}

}  // namespace

void register_tray_plugin(PluginRegistry& registry) {
  registry.add("plugin:tray|new", tray_command("new", new_tray));
  registry.add("plugin:tray|get_by_id", tray_command("get_by_id", [](Trays& trays, App&, const CommandArgs& args) {
                 auto id = args.text("id");
                 if (!id) return Result<Json>(std::unexpected(id.error()));
                 // `by_id` runs first, so `[]` reads an existing entry and does not insert one for
                 // an unknown id, which is answered with null.
                 return Result<Json>(trays.by_id(*id) ? Json(trays.ids.rids[*id]) : Json());
               }));
  registry.add("plugin:tray|remove_by_id",
               tray_command("remove_by_id", [](Trays& trays, App&, const CommandArgs& args) {
                 auto id = args.text("id");
                 if (!id) return Result<Json>(std::unexpected(id.error()));
                 if (trays.by_id(*id)) {
                   // The number has to be read from the map before the entry is erased. An id that
                   // names no tray is no error: the command answers null either way.
                   trays.table.close(trays.ids.rids[*id]);
                   trays.ids.rids.erase(*id);
                 }
                 return Result<Json>(Json());
               }));
  registry.add("plugin:tray|set_icon",
               setter("set_icon", [](Trays& trays, App&, const CommandArgs& args, TrayResource& tray) {
                 return show_icon(trays, args, tray, args.find("icon"));
               }));
  registry.add("plugin:tray|set_menu",
               setter("set_menu", [](Trays& trays, App& app, const CommandArgs& args, TrayResource& tray) {
                 return show_menu(trays, app, args, tray, args.find("menu"));
               }));
  registry.add("plugin:tray|set_tooltip",
               setter("set_tooltip", [](Trays&, App&, const CommandArgs& args, TrayResource& tray) {
                 auto tooltip = args.optional_text("tooltip");
                 if (!tooltip) return Status(std::unexpected(tooltip.error()));
                 // Stored as well as shown, because the next `show_icon` passes this text again.
                 // No tooltip means an empty one.
                 tray.tooltip = tooltip->value_or("");
                 tray.tray->set_title(tray.tooltip);
                 return Status();
               }));
  registry.add("plugin:tray|set_title",
               setter("set_title", [](Trays&, App&, const CommandArgs& args, TrayResource& tray) {
                 auto title = args.optional_text("title");
                 if (!title) return Status(std::unexpected(title.error()));
                 tray.title = title->value_or("");
                 tray.tray->set_label(tray.title);
                 return Status();
               }));
  registry.add("plugin:tray|set_visible",
               setter("set_visible", [](Trays&, App&, const CommandArgs& args, TrayResource& tray) {
                 auto visible = args.boolean("visible");
                 if (!visible) return Status(std::unexpected(visible.error()));
                 tray.visible = *visible;
                 tray.tray->set_visible(*visible);
                 return Status();
               }));
  registry.add("plugin:tray|set_temp_dir_path",
               setter("set_temp_dir_path", [](Trays&, App&, const CommandArgs& args, TrayResource& tray) {
                 auto path = args.optional_text("path");
                 if (!path) return Status(std::unexpected(path.error()));
                 if (!*path) return Status();  // keep the directory in use
                 return tray.tray->set_icon_dir(**path);
               }));
  // The keys of these two commands differ from those `new_tray` reads: "asTemplate" and "onLeft"
  // here, "iconAsTemplate" and "showMenuOnLeftClick" there.
  registry.add("plugin:tray|set_icon_as_template",
               setter("set_icon_as_template", record_flag("asTemplate", &TrayResource::icon_as_template)));
  registry.add("plugin:tray|set_show_menu_on_left_click",
               setter("set_show_menu_on_left_click", record_flag("onLeft", &TrayResource::menu_on_left_click)));
}

}  // namespace vorlix::shell
