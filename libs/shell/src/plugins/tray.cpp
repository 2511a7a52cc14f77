// The tray plugin: tray icons the page makes, each an indicator kept in the resource
// table and found again by its id. Their menus are the menu plugin's menus.

#include <map>
#include <memory>
#include <string>

#include "../tray.h"
#include "command_args.h"
#include "image.h"
#include "menu.h"
#include "resource_table.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell {
namespace {

using json::Json;
using plugins::answer;
using plugins::CommandArgs;
using plugins::ResourceTable;
namespace menus = plugins::menus;

// Keeps each tray icon as a TrayResource in the shared ResourceTable, with a second map leading
// from the tray's text id to its resource id. new_tray enters an icon in both only once it is
// complete. The setters find their tray by `rid`, while the commands that take a text id go
// through tray_by_id, which also clears out stale entries. Texts and flags are stored beside the
// icon so that later calls can use them again. The id map has no lock, so all of this must stay on
// the main thread.
struct TrayResource {
  std::string id;
  std::unique_ptr<detail::Tray> tray;
  // Shared ownership keeps the menu's node alive here even after the page closes the menu's own
  // resource.
  std::shared_ptr<menus::MenuNode> menu;
  std::string tooltip;
  std::string title;
  bool visible = true;
  // Recorded for the page; tray hosts on Linux have no template icons and always
  // show the menu on a click.
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

// Tray ids to resource ids; main thread only. An entry whose resource the page
// closed is dropped when next looked at.
std::map<std::string, ResourceTable::Rid>& tray_ids() {
  static std::map<std::string, ResourceTable::Rid> ids;
  return ids;
}

std::shared_ptr<TrayResource> tray_by_id(const std::string& id) {
  auto it = tray_ids().find(id);
  if (it == tray_ids().end()) return nullptr;
  auto tray = ResourceTable::instance().get<TrayResource>(it->second);
  // The resource can vanish without this map knowing, since the resources plugin closes by number
  // alone. Dropping the entry frees the text id for a new tray.
  if (!tray || tray->id != id) {
    tray_ids().erase(it);
    return nullptr;
  }
  return tray;
}

std::string next_id() {
  static unsigned counter = 0;
  std::string id;
  // The page may have picked a name of this form itself, so numbers are tried until one is free.
  do {
    id = "vorlix-tray-" + std::to_string(++counter);
  } while (tray_by_id(id));
  return id;
}

Result<std::shared_ptr<TrayResource>> tray_of(const CommandArgs& args) {
  auto rid = args.rid();
  if (!rid) return std::unexpected(rid.error());
  // The table checks the type as well, so the id of a menu or an image is refused here instead of
  // being misread as a tray.
  auto tray = ResourceTable::instance().get<TrayResource>(*rid);
  if (!tray) return args.invalid("resource id " + std::to_string(*rid) + " is not a tray icon");
  return tray;
}

Status show_icon(const CommandArgs& args, TrayResource& tray, const Json* value) {
  // A null `value` means no icon was given. The tooltip goes along with each icon change, so it
  // must be up to date in `tray` before this call.
  if (value == nullptr) return tray.tray->set_icon(nullptr, tray.tooltip);
  auto icon = plugins::images::image_from(*value, args.command() + ": icon");
  if (!icon) return std::unexpected(icon.error());
  return tray.tray->set_icon(&*icon, tray.tooltip);
}

Status show_menu(App& app, const CommandArgs& args, TrayResource& tray, const Json* value) {
  if (value == nullptr) {
    tray.menu.reset();
    tray.tray->set_menu(nullptr);
    return {};
  }
  auto menu = menus::node_from(*value, args.command() + ": menu");
  if (!menu) return std::unexpected(menu.error());
  // Checked before anything is stored, so a refused node leaves the tray's present menu in place.
  if ((*menu)->kind != menus::Kind::menu && (*menu)->kind != menus::Kind::submenu) {
    return args.invalid("only a Menu or Submenu can be a tray menu");
  }
  tray.menu = *menu;
  tray.tray->set_menu(menus::build_menu(*menu, app));
  return {};
}

Result<Json> new_tray(App& app, const CommandArgs& command_args) {
  auto options = command_args.object("options");
  if (!options) return std::unexpected(options.error());
  // The options are read under the same command name, so their errors still name the command the
  // page called.
  const CommandArgs args(command_args.command(), *options);
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  // Refused before anything is created: a second tray with this id would take over its map entry
  // and hide the first from lookups by id.
  if (*id && tray_by_id(**id)) return args.invalid("a tray icon with id `" + **id + "` already exists");

  auto resource = std::make_shared<TrayResource>();
  // next_id() runs even when the page gave an id, because value_or evaluates its argument first.
  // Automatic numbers can therefore skip: after a first tray named "a", the next unnamed one is
  // vorlix-tray-2.
  resource->id = id->value_or(next_id());
  auto texts = {std::pair{"tooltip", &resource->tooltip}, {"title", &resource->title}};
  for (auto [key, field] : texts) {
    auto value = args.optional_text(key);
    if (!value) return std::unexpected(value.error());
    *field = value->value_or("");
  }
  for (auto [key, field] : {std::pair{"iconAsTemplate", &resource->icon_as_template},
                            {"showMenuOnLeftClick", &resource->menu_on_left_click},
                            {"menuOnLeftClick", &resource->menu_on_left_click}}) {
    auto value = args.optional_boolean(key);
    if (!value) return std::unexpected(value.error());
    // An absent flag keeps the field's default. Two keys write the same menu field, and
    // menuOnLeftClick comes last, so it wins when both are given.
    if (*value) *field = **value;
  }
  auto temp_dir = args.optional_text("tempDirPath");
  if (!temp_dir) return std::unexpected(temp_dir.error());

  auto tray = detail::Tray::create_bare(resource->id);
  if (!tray) return std::unexpected(tray.error());
  resource->tray = std::move(*tray);
  // The directory is set before the first icon so that it is already in force when show_icon runs.
  if (*temp_dir) {
    if (auto set = resource->tray->set_icon_dir(**temp_dir); !set) return std::unexpected(set.error());
  }
  if (auto shown = show_icon(args, *resource, args.find("icon")); !shown) return std::unexpected(shown.error());
  // The names cross over here: the page's tooltip becomes the indicator's title, and the page's
  // title becomes its label. The setters below keep to the same pairing.
  resource->tray->set_title(resource->tooltip);
  resource->tray->set_label(resource->title);
  if (auto shown = show_menu(app, args, *resource, args.find("menu")); !shown) return std::unexpected(shown.error());

  // Registration comes last. A failure in any step above returns early, and the half-built tray is
  // destroyed with `resource` without ever having had an id.
  const auto rid = ResourceTable::instance().add(resource);
  tray_ids()[resource->id] = rid;
  return Json::array({rid, resource->id});
}

using Body = std::function<Status(App&, const CommandArgs&, TrayResource&)>;

// A setter on the tray named by `rid`; it answers null.
PluginCommand setter(std::string name, Body body) {
  return [name = std::move(name), body = std::move(body)](App& app, Invoke& call) {
    const CommandArgs args(name, call.payload);
    auto tray = tray_of(args);
    if (!tray) return answer(call, Status(std::unexpected(tray.error())));
    // The local shared pointer keeps the tray alive until the body is done and the answer is sent.
    answer(call, body(app, args, **tray));
  };
}

// A flag the page sets that changes nothing a Linux tray host shows.
Body record_flag(std::string key, bool TrayResource::*field) {
  // The pointer to member lets one body serve either flag; the value is stored and the indicator
  // is not touched.
  return [key = std::move(key), field](App&, const CommandArgs& args, TrayResource& tray) -> Status {
    auto value = args.boolean(key);
    if (!value) return std::unexpected(value.error());
    tray.*field = *value;
    return {};
  };
}

}  // namespace

void register_tray_plugin(PluginRegistry& registry) {
  registry.add("plugin:tray|new",
               [](App& app, Invoke& call) { answer(call, new_tray(app, CommandArgs("new", call.payload))); });
  registry.add("plugin:tray|get_by_id", [](App&, Invoke& call) {
    const CommandArgs args("get_by_id", call.payload);
    auto id = args.text("id");
    if (!id) return answer(call, Status(std::unexpected(id.error())));
    auto tray = tray_by_id(*id);
    // Indexing the map is sound only after tray_by_id has found the entry, as operator[] would
    // insert a missing one with resource id 0. An unknown id answers null, not an error.
    call.responder->resolve(tray ? Json(tray_ids()[*id]) : Json());
  });
  registry.add("plugin:tray|remove_by_id", [](App&, Invoke& call) {
    const CommandArgs args("remove_by_id", call.payload);
    auto id = args.text("id");
    if (!id) return answer(call, Status(std::unexpected(id.error())));
    // Removing an unknown id is no error. The resource is closed first because its number is read
    // from the entry erased next.
    if (tray_by_id(*id)) {
      ResourceTable::instance().close(tray_ids()[*id]);
      tray_ids().erase(*id);
    }
    call.responder->resolve(nullptr);
  });
  registry.add("plugin:tray|set_icon", setter("set_icon", [](App&, const CommandArgs& args, TrayResource& tray) {
                 return show_icon(args, tray, args.find("icon"));
               }));
  registry.add("plugin:tray|set_menu", setter("set_menu", [](App& app, const CommandArgs& args, TrayResource& tray) {
                 return show_menu(app, args, tray, args.find("menu"));
               }));
  registry.add("plugin:tray|set_tooltip", setter("set_tooltip", [](App&, const CommandArgs& args, TrayResource& tray) {
                 auto tooltip = args.optional_text("tooltip");
                 if (!tooltip) return Status(std::unexpected(tooltip.error()));
                 // Leaving the text out clears it. It is stored as well as shown because show_icon
                 // passes it on with the next icon.
                 tray.tooltip = tooltip->value_or("");
                 tray.tray->set_title(tray.tooltip);
                 return Status();
               }));
  registry.add("plugin:tray|set_title", setter("set_title", [](App&, const CommandArgs& args, TrayResource& tray) {
                 auto title = args.optional_text("title");
                 if (!title) return Status(std::unexpected(title.error()));
                 tray.title = title->value_or("");
                 tray.tray->set_label(tray.title);
                 return Status();
               }));
  registry.add("plugin:tray|set_visible", setter("set_visible", [](App&, const CommandArgs& args, TrayResource& tray) {
                 // Unlike the texts, the flag is required: leaving it out is an error and the icon
                 // stays as it was.
                 auto visible = args.boolean("visible");
                 if (!visible) return Status(std::unexpected(visible.error()));
                 tray.visible = *visible;
                 tray.tray->set_visible(*visible);
                 return Status();
               }));
  registry.add("plugin:tray|set_temp_dir_path",
               setter("set_temp_dir_path", [](App&, const CommandArgs& args, TrayResource& tray) {
                 auto path = args.optional_text("path");
                 if (!path) return Status(std::unexpected(path.error()));
                 if (!*path) return Status();  // keep the directory in use
                 return tray.tray->set_icon_dir(**path);
               }));
  registry.add("plugin:tray|set_icon_as_template",
               setter("set_icon_as_template", record_flag("asTemplate", &TrayResource::icon_as_template)));
  registry.add("plugin:tray|set_show_menu_on_left_click",
               setter("set_show_menu_on_left_click", record_flag("onLeft", &TrayResource::menu_on_left_click)));
}

}  // namespace vorlix::shell
