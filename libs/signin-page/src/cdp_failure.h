#pragma once
// How the library's page calls report a failed DevTools exchange.

#include <expected>

#include "vorlix/cdp/error.h"
#include "vorlix/error/error.h"

namespace vorlix::signin_page::detail {

// The DevTools client's error, in the words the product shows for it.
inline std::unexpected<Error> failed(const cdp::CdpError& error) { return fail(error.message()); }

}  // namespace vorlix::signin_page::detail
