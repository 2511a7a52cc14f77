#include "vorlix/json/member.h"

namespace vorlix::json {

const Json* member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const Json& member_or_null(const Json& record, std::string_view key) {
  static const Json kNull;  // never written: read by every caller at once
  const Json* value = member(record, key);
  return value == nullptr ? kNull : *value;
}

}  // namespace vorlix::json
