#pragma once
// The only web origins on which the system reads, fills or clicks the marketplace's
// sign-in fields: its account-service hosts and, per country domain, the bare domain,
// its www host and its seller-console host.

#include <string>
#include <string_view>
#include <vector>

namespace vorlix::marketplace {

// A fresh copy of the fixed list, "https://<host>" each, in a stable order: the
// three regional account-service origins and the European seller console first,
// then bare, www and seller-console origin of every country domain.
std::vector<std::string> amazon_origins();

// Whether `url` is an absolute URL without user name or password whose origin
// (scheme, host, non-default port) is one of `amazon_origins()`.
// Path, query and fragment play no part.
bool amazon_login_url(std::string_view url);

// Host labels of the seller console ("sellercentral") and of its European form.
inline constexpr std::string_view kSellerConsoleLabel = "sellercentral";
inline constexpr std::string_view kSellerConsoleEuropeLabel = "sellercentral-europe";

}  // namespace vorlix::marketplace
