#pragma once
// The body of POST /control, read the way the control clients write it: an object
// with the members below, or an array of them in this order.

#include <expected>
#include <string>
#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::control_server::detail {

struct ControlReq {
  std::string token;   // required
  std::string kind;    // required
  std::string target;  // default ""
  json::Json args;     // default null
  std::string method;  // default ""
  std::string path;    // default ""
  json::Json body;     // default null
};

enum class ReadErrc {
  syntax,  // not JSON at all (400)
  data,    // JSON that is not a control request (422)
};

struct ReadError {
  ReadErrc kind;
  std::string message;  // the reader's words, e.g. "missing field `token`"
};

std::expected<ControlReq, ReadError> read_control_req(std::string_view text);

}  // namespace vorlix::control_server::detail
