// The resources plugin: the page lets go of an object it created.

#include <limits>
#include <string>

#include "command_args.h"
#include "resource_table.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell {

// Closes the object the page names by `rid` in the process-wide ResourceTable, answering null on
// success and an error when the id is missing, malformed or unknown.
void register_resources_plugin(PluginRegistry& registry) {
  registry.add("plugin:resources|close", [](App&, Invoke& call) {
    const plugins::CommandArgs args("close", call.payload);
    const json::Json* rid = args.find("rid");
    if (!rid) return plugins::answer(call, Status(args.missing("rid")));
    // Negative, fractional and non-numeric ids stop here, and the limit prevents wrapping:
    // 4294967297 would otherwise narrow to 1 and close another object.
    const bool in_range = rid->is_number_unsigned() &&
                          rid->get<std::uint64_t>() <= std::numeric_limits<plugins::ResourceTable::Rid>::max();
    if (in_range && plugins::ResourceTable::instance().close(rid->get<plugins::ResourceTable::Rid>())) {
      return call.responder->resolve(nullptr);
    }
    call.responder->reject("resource id " + json::dump_compact(*rid) + " is invalid");
  });
}

}  // namespace vorlix::shell
