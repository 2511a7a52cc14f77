#include "control_req.h"

#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace vorlix::control_server::detail {
namespace {

constexpr std::array<std::string_view, 7> kFields = {"token", "kind", "target", "args", "method", "path", "body"};

std::unexpected<ReadError> data_error(std::string message) {
  return std::unexpected(ReadError{ReadErrc::data, std::move(message)});
}

// A key written twice at the top level; later values of repeated keys deeper down
// simply win, as they do for any JSON value the request carries.
std::optional<std::string> repeated_top_level_key(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      const auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) repeated = key;
    }
    return true;
  };
  const auto ignored = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  (void)ignored;
  return repeated;
}

// Puts `value` into the field at `index`; a text field takes only a JSON string.
std::optional<std::string> assign(ControlReq& req, std::size_t index, const json::Json& value) {
  std::string* text = nullptr;
  switch (index) {
    case 0: text = &req.token; break;
    case 1: text = &req.kind; break;
    case 2: text = &req.target; break;
    case 3: req.args = value; return std::nullopt;
    case 4: text = &req.method; break;
    case 5: text = &req.path; break;
    default: req.body = value; return std::nullopt;
  }
  if (!value.is_string()) return fmt::format("invalid type: {}, expected a string", json::describe_unexpected(value));
  *text = value.get<std::string>();
  return std::nullopt;
}

}  // namespace

std::expected<ControlReq, ReadError> read_control_req(std::string_view text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::last_wins});
  if (!parsed) return std::unexpected(ReadError{ReadErrc::syntax, parsed.error().message});

  ControlReq req;
  if (parsed->is_array()) {
    const std::size_t n = parsed->size();
    if (n < 2 || n > kFields.size()) {
      return data_error(fmt::format("invalid length {}, expected struct ControlReq with 7 elements", n));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto bad = assign(req, i, (*parsed)[i])) return data_error(std::move(*bad));
    }
    return req;
  }
  if (!parsed->is_object()) {
    return data_error(fmt::format("invalid type: {}, expected struct ControlReq", json::describe_unexpected(*parsed)));
  }
  if (auto repeated = repeated_top_level_key(text)) return data_error(fmt::format("duplicate field `{}`", *repeated));
  std::array<bool, kFields.size()> present{};
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (it.key() != kFields[i]) continue;
      if (auto bad = assign(req, i, it.value())) return data_error(std::move(*bad));
      present[i] = true;
    }
  }
  if (!present[0]) return data_error("missing field `token`");
  if (!present[1]) return data_error("missing field `kind`");
  return req;
}

}  // namespace vorlix::control_server::detail
