#pragma once
// The shop-authorisation link the app opens for the user: only an Amazon seller
// console consent page, carrying only the parameters that page expects.

#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::desktop {

// Fails with exactly one of "无效的授权地址" (not a URL), "只允许 Amazon 店铺授权地址"
// (not a consent page on an allowed seller console) or "授权链接参数无效" (query);
// the link itself is never echoed back.
Status validate_consent_url(std::string_view url);

}  // namespace vorlix::desktop
