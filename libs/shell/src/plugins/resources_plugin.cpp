// The resources plugin: the page lets go of an object it created.

#include <string>

#include "app_tables.h"
#include "command_args.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell {

// Closes the object the page names by `rid` in the resource table that tables_for finds for this
// app and call, passing on an error if that lookup fails.
void register_resources_plugin(PluginRegistry& registry) {
  registry.add("plugin:resources|close", plugins::command("close", [](App& app, const plugins::CommandArgs& args) {
                 const json::Json* rid = args.find("rid");
                 if (!rid) return Status(args.missing("rid"));
                 auto tables = plugins::tables_for(app, args);
                 if (!tables) return Status(std::unexpected(tables.error()));
                 const auto id = plugins::ResourceTable::rid_of(*rid);
                 // An id that rid_of cannot read never reaches close and ends in the same error as
                 // an unknown one.
                 if (id && (*tables)->resources().close(*id)) return Status();
                 return Status(fail("resource id " + json::dump_compact(*rid) + " is invalid"));
               }));
}

}  // namespace vorlix::shell
