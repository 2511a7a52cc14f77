#pragma once
// Verbs as people type them: "get-text" names the command "browser.get_text", and a verb
// that names no command is answered with the nearest ones ("type" → fill, "tabs" → tab).

#include <string>
#include <string_view>
#include <vector>

#include "vorlix/command_registry/registry.h"

namespace vorlix::cli {

// The registry names a namespace word and a verb reach, in the order they are tried:
// "browser" tries "browser.<verb>", then "lifecycle.<verb>". Hyphens in the verb are
// underscores in the names.
std::vector<std::string> candidate_names(std::string_view ns, std::string_view verb);

// Up to three verbs of the namespace word (written with hyphens, as typed) nearest to a
// verb that names no command: the usual word for a command first, then those a typing
// slip away. Empty when none is near.
std::vector<std::string> nearest_verbs(const command_registry::Registry& registry, std::string_view ns,
                                       std::string_view verb);

}  // namespace vorlix::cli
