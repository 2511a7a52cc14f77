#pragma once
// One HTTP exchange that keeps the reply's status even when its body breaks off, so a
// refusal is reported as the refusal it is. Internal.

#include <optional>
#include <string>

#include "vorlix/http/client.h"

namespace vorlix::cookie_sync::detail {

struct Exchanged {
  std::optional<int> status;           // absent: no reply head arrived
  std::string body;                    // empty when it could not be read whole
  std::optional<std::string> failure;  // the transport's text when the exchange broke

  bool ok() const { return status && *status >= 200 && *status < 300 && !failure; }
};

Exchanged exchange(const http::Request& request);

}  // namespace vorlix::cookie_sync::detail
