#pragma once
// The API catalogue compiled into the desktop program: one JSON document
// {"commands": [{"name", "method", "path", "summary"}, ...]}, sorted by name, read by
// api_http::catalog_specs. The command-line program does not carry it.
//
// It lists the cloud core API's routes as this build knows them; regenerating it from
// the core's routes in the same form (catalog/api_catalog.json) adds commands without
// any code change.

#include <string_view>

namespace vorlix::command_registry {

std::string_view embedded_api_catalog();

}  // namespace vorlix::command_registry
