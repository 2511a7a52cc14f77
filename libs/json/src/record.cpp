/*
 * Lists a JSON object's members as key and pointer pairs, in stored or byte-wise key order, and
 * copies an object with its top-level keys sorted, leaving nested objects as they are.
 */
#include "vorlix/json/record.h"

namespace vorlix::json {

Json in_key_order(const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : record_detail::members_of(value, MemberOrder::by_key)) out[std::string(key)] = *member;
  return out;
}

namespace record_detail {

std::unexpected<Error> missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`");
}

std::vector<std::pair<std::string_view, const Json*>> members_of(const Json& object, MemberOrder order) {
  std::vector<std::pair<std::string_view, const Json*>> members;
  // Views and pointers refer into object, so it must outlive the list and stay unchanged.
  for (const auto& [key, member] : object.get_ref<const Json::object_t&>()) members.emplace_back(key, &member);
  if (order == MemberOrder::by_key) {
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return members;
}

}  // namespace record_detail
}  // namespace vorlix::json
