#pragma once
// The replies and request fields every page family of the front end's fake cloud uses.

#include <string>
#include <string_view>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/url/form.h"

namespace vorlix::testsupport::front_replies {

inline Reply json_reply(int status, const json::Json& body) { return Reply{status, body.dump()}; }

// An error the front end shows: {"message": text}.
inline Reply message(int status, const std::string& text) {
  return json_reply(status, json::Json{{"message", text}});
}

// A string member of a request body, empty when it is absent or no string.
inline std::string text_field(const json::Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The decoded value of `key` in the request target's query, empty when it names none.
inline std::string query_value(std::string_view target, std::string_view key) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  for (auto& [name, value] : url::form_pairs(target.substr(mark + 1))) {
    if (name == key) return std::move(value);
  }
  return {};
}

}  // namespace vorlix::testsupport::front_replies
