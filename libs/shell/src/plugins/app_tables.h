#pragma once
// How a plugin command reaches the App's core and the tables it keeps for one run:
// the objects the page made (by resource id) and each plugin's own bookkeeping.

#include <memory>
#include <string>
#include <string_view>

#include "../core.h"
#include "../plugin_tables.h"
#include "command_args.h"
#include "vorlix/shell/app.h"

namespace vorlix::shell::plugins {

using detail::ResourceTable;

// The App's core; fails naming the command for an App without one.
inline Result<detail::Core*> core_for(App& app, const CommandArgs& args) {
  detail::Core* core = detail::Core::of(app);
  if (core == nullptr) return args.invalid("this app keeps no plugin state");
  return core;
}

inline Result<detail::PluginTables*> tables_for(App& app, const CommandArgs& args) {
  auto core = core_for(app, args);
  if (!core) return std::unexpected(core.error());
  return &(*core)->plugin_tables();
}

// The object of type T under the command's `rid` argument; `what` names the type in
// the error text ("resource id 7 is not an image").
template <class T>
Result<std::shared_ptr<T>> resource_arg(const ResourceTable& table, const CommandArgs& args, std::string_view what) {
  auto rid = args.rid();
  if (!rid) return std::unexpected(rid.error());
  auto value = table.get<T>(*rid);
  if (!value) return args.invalid("resource id " + std::to_string(*rid) + " is not " + std::string(what));
  return value;
}

}  // namespace vorlix::shell::plugins
