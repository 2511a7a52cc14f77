#include "vorlix/marketplace/origins.h"

#include <algorithm>
#include <array>
#include <optional>

#include "vorlix/url/url.h"

namespace vorlix::marketplace {
namespace {

constexpr std::array<std::string_view, 4> kFixedHosts = {
    "na.account.amazon.com",
    "eu.account.amazon.com",
    "apac.account.amazon.com",
    "sellercentral-europe.amazon.com",
};

// United States, Canada, Mexico, Brazil, United Kingdom, Germany, France, Italy,
// Spain, Netherlands, Sweden, Poland, Belgium, Ireland, Japan, Australia, India,
// Singapore, United Arab Emirates, Saudi Arabia, Turkey, Egypt, South Africa.
constexpr std::array<std::string_view, 23> kCountryDomains = {
    "amazon.com",    "amazon.ca",    "amazon.com.mx", "amazon.com.br", "amazon.co.uk", "amazon.de",
    "amazon.fr",     "amazon.it",    "amazon.es",     "amazon.nl",     "amazon.se",    "amazon.pl",
    "amazon.com.be", "amazon.ie",    "amazon.co.jp",  "amazon.com.au", "amazon.in",    "amazon.sg",
    "amazon.ae",     "amazon.sa",    "amazon.com.tr", "amazon.eg",     "amazon.co.za",
};

std::string https(std::string_view host) { return "https://" + std::string(host); }

// The ASCII serialisation of a URL's origin; nothing for an opaque origin.
std::optional<std::string> origin_of(const url::Url& parsed) {
  if (parsed.scheme == "blob") {
    // A blob URL belongs to the origin of the http(s) URL it was made from.
    auto inner = url::parse_absolute(parsed.path);
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
    return origin_of(*inner);
  }
  if (!parsed.host) return std::nullopt;
  // The parser already dropped a default port and lower-cased scheme and host.
  std::string origin = parsed.scheme + "://" + *parsed.host;
  if (parsed.port) origin += ":" + std::to_string(*parsed.port);
  return origin;
}

}  // namespace

std::vector<std::string> amazon_origins() {
  std::vector<std::string> origins;
  origins.reserve(kFixedHosts.size() + 3 * kCountryDomains.size());
  for (auto host : kFixedHosts) origins.push_back(https(host));
  for (auto domain : kCountryDomains) {
    origins.push_back(https(domain));
    origins.push_back(https("www." + std::string(domain)));
    origins.push_back(https(std::string(kSellerConsoleLabel) + "." + std::string(domain)));
  }
  return origins;
}

bool amazon_login_url(std::string_view url) {
  auto parsed = url::parse_absolute(url);
  if (!parsed || !parsed->username.empty() || !parsed->password.empty()) return false;
  auto origin = origin_of(*parsed);
  if (!origin) return false;
  const auto origins = amazon_origins();
  return std::ranges::find(origins, *origin) != origins.end();
}

}  // namespace vorlix::marketplace
