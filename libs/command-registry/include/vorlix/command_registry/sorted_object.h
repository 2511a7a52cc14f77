#pragma once
// Objects the registry builds are written with their keys in byte order.

#include <map>
#include <string>

#include "vorlix/json/json.h"

namespace vorlix::command_registry::detail {

// std::string's ordering compares bytes as unsigned values, which is byte order.
using SortedMembers = std::map<std::string, json::Json>;

inline json::Json sorted_object(SortedMembers members) {
  json::Json out = json::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace vorlix::command_registry::detail
