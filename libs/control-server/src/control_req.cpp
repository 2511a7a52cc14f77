#include "control_req.h"

#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "vorlix/json/record.h"

namespace vorlix::control_server::detail {
namespace {

// Members in the order of the array form; an array needs the first two.
constexpr std::array<json::FieldSpec<ControlReq>, 7> kFields = {{
    {"token", json::read_member<&ControlReq::token, ControlReq>, true, true},
    {"kind", json::read_member<&ControlReq::kind, ControlReq>, true, true},
    {"target", json::read_member<&ControlReq::target, ControlReq>, false, false},
    {"args", json::read_member<&ControlReq::args, ControlReq>, false, false},
    {"method", json::read_member<&ControlReq::method, ControlReq>, false, false},
    {"path", json::read_member<&ControlReq::path, ControlReq>, false, false},
    {"body", json::read_member<&ControlReq::body, ControlReq>, false, false},
}};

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

}  // namespace

std::expected<ControlReq, ReadError> read_control_req(std::string_view text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::last_wins});
  if (!parsed) return std::unexpected(ReadError{ReadErrc::syntax, parsed.error().message});

  if (parsed->is_object()) {
    if (auto repeated = repeated_top_level_key(text)) return data_error(fmt::format("duplicate field `{}`", *repeated));
  }
  auto req = json::read_record(*parsed, "ControlReq", kFields);
  if (!req) return data_error(std::move(req.error().message));
  return std::move(*req);
}

}  // namespace vorlix::control_server::detail
