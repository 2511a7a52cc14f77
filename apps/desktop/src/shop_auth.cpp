/*
 * Accepts a link only when three checks pass in turn: it parses as an absolute URL, it points at
 * the consent page of a listed seller console, and its query holds the expected parameters. Each
 * stage fails with its own fixed message, and the later two work on the parts the parse produced.
 */
#include "shop_auth.h"

#include <algorithm>
#include <array>
#include <string>

#include "vorlix/text/ascii.h"
#include "vorlix/url/form.h"
#include "vorlix/url/url.h"

namespace vorlix::desktop {
namespace {

constexpr std::string_view kInvalidUrl = "无效的授权地址";
constexpr std::string_view kNotConsentPage = "只允许 Amazon 店铺授权地址";
constexpr std::string_view kBadParameters = "授权链接参数无效";

constexpr std::string_view kConsolePrefix = "sellercentral.";
constexpr std::string_view kConsentPath = "/apps/authorize/consent";
constexpr std::string_view kApplicationPrefix = "amzn1.sellerapps.app.";
constexpr std::size_t kStateLength = 43;

struct Marketplace {
  std::string_view label;
  std::string_view domain;
};

// One seller console per marketplace, at kConsolePrefix + domain.
constexpr std::array<Marketplace, 22> kMarketplaces{{
    {"United States", "amazon.com"},
    {"Canada", "amazon.ca"},
    {"Mexico", "amazon.com.mx"},
    {"Brazil", "amazon.com.br"},
    {"United Kingdom", "amazon.co.uk"},
    {"Germany", "amazon.de"},
    {"France", "amazon.fr"},
    {"Italy", "amazon.it"},
    {"Spain", "amazon.es"},
    {"Netherlands", "amazon.nl"},
    {"Sweden", "amazon.se"},
    {"Poland", "amazon.pl"},
    {"Belgium", "amazon.com.be"},
    {"Ireland", "amazon.ie"},
    {"Japan", "amazon.co.jp"},
    {"Australia", "amazon.com.au"},
    {"Singapore", "amazon.sg"},
    {"India", "amazon.in"},
    {"United Arab Emirates", "amazon.ae"},
    {"Saudi Arabia", "amazon.sa"},
    {"Turkey", "amazon.com.tr"},
    {"South Africa", "amazon.co.za"},
}};

// Compares whole host names, so "sellercentral.amazon.de" passes, while "amazon.de" or a longer
// name that merely contains an allowed one does not.
bool is_seller_console(std::string_view host) {
  return std::any_of(kMarketplaces.begin(), kMarketplaces.end(), [&](const Marketplace& m) {
    return std::string(kConsolePrefix) + std::string(m.domain) == host;
  });
}

// User info, a port or a fragment disqualifies the link even on the right host and path. The host
// is optional, so it is tested before it is dereferenced.
bool is_consent_page(const url::Url& u) {
  return u.scheme == "https" && u.username.empty() && u.password.empty() && !u.port && !u.fragment &&
         u.path == kConsentPath && u.host && is_seller_console(*u.host);
}

bool is_state_char(char c) {
  return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_';
}

// Parameters may come in any order, but an unknown key or a repeat ends the check: a second
// "state" raises its counter to 2 and fails. "version" may be left out; a missing query is read as
// empty and fails, as state and application_id are required.
bool has_expected_parameters(const std::optional<std::string>& query) {
  int states = 0, applications = 0, versions = 0;
  for (const auto& [key, value] : url::form_pairs(query.value_or(""))) {
    if (key == "state") {
      if (++states > 1 || value.size() != kStateLength || !std::all_of(value.begin(), value.end(), is_state_char)) {
        return false;
      }
    } else if (key == "application_id") {
      if (++applications > 1 || !value.starts_with(kApplicationPrefix)) return false;
    } else if (key == "version") {
      if (++versions > 1 || value != "beta") return false;
    } else {
      return false;
    }
  }
  return states == 1 && applications == 1;
}

}  // namespace

Status validate_consent_url(std::string_view url) {
  const auto parsed = url::parse_absolute(url);
  if (!parsed) return fail(std::string(kInvalidUrl));
  if (!is_consent_page(*parsed)) return fail(std::string(kNotConsentPage));
  if (!has_expected_parameters(parsed->query)) return fail(std::string(kBadParameters));
  return {};
}

}  // namespace vorlix::desktop
