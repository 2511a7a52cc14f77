#pragma once
// Random (version 4) UUIDs, from the system's random source only.

#include <optional>
#include <string>

namespace vorlix::uuid {

// 36 characters, lower-case hex with hyphens ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
// Nothing when the system's random source fails: no weaker source stands in.
std::optional<std::string> random_uuid();

}  // namespace vorlix::uuid
