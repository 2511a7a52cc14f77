#pragma once
// Building the library's errors (library-internal).

#include <string>
#include <utility>

#include "vorlix/cdp/error.h"

namespace vorlix::cdp::detail {

inline std::unexpected<CdpError> fail_with(CdpErrc kind, std::string detail = {}, std::string method = {}) {
  return std::unexpected(CdpError{kind, std::move(method), std::move(detail), {}});
}

}  // namespace vorlix::cdp::detail
