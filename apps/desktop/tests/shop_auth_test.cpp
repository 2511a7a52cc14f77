/*
 * Puts validate_consent_url through tables of links and compares its answer with the exact refusal
 * text, or with nullopt for a link that must pass. The links are built from shared constants
 * holding a valid page, application id, state and query, so a row departs from a good link in the
 * point its name gives. One test varies the address in front of the query, one the marketplace
 * domain, one the query itself. refusal() turns the validator's status into the optional message
 * that all three compare.
 */
#include "shop_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorlix::desktop {
namespace {

constexpr const char* kNotConsentPage = "只允许 Amazon 店铺授权地址";
constexpr const char* kBadParameters = "授权链接参数无效";
// The answer when the text is no absolute URL at all: a missing scheme, an empty string, or a port
// such as 70000, above the 65535 limit.
constexpr const char* kInvalidUrl = "无效的授权地址";

// The length matters as much as the characters: 5 written out plus 38 gives 43, and the parameter
// rows cut or extend this value to reach 42 and 44. The first five cover an upper-case letter, a
// lower-case letter, a digit, '-' and '_'.
const std::string kState = "Ab0-_" + std::string(38, 'x');  // 43 allowed characters
const std::string kConsentPage = "https://sellercentral.amazon.com/apps/authorize/consent";
const std::string kApp = "application_id=amzn1.sellerapps.app.0f1e2d";
// Built from kApp and kState when the program starts, in order of definition, so it has to stay
// below both.
const std::string kQuery = "?" + kApp + "&state=" + kState + "&version=beta";

std::optional<std::string> refusal(std::string_view url) {
  auto status = validate_consent_url(url);
  if (status) return std::nullopt;
  return status.error().message;
}

struct Case {
  const char* name;
  std::string url;
  std::optional<std::string> refusal;
};

TEST(ConsentUrl, Page) {
  // All rows but the empty one carry a valid query, so a refusal here comes from the address. The
  // host is compared after URL parsing, which lowers its case and drops port 443, the https
  // default; what is left must match exactly, so a sub-domain, a longer domain or a trailing dot
  // is refused. A bare '#' shows that an empty fragment counts as one.
  const Case cases[] = {
      {"consent link with version", kConsentPage + kQuery, std::nullopt},
      {"consent link without version", kConsentPage + "?" + kApp + "&state=" + kState, std::nullopt},
      {"written default port", "https://sellercentral.amazon.com:443/apps/authorize/consent" + kQuery, std::nullopt},
      {"upper-case host", "https://SellerCentral.Amazon.CO.UK/apps/authorize/consent" + kQuery, std::nullopt},
      {"http", "http://sellercentral.amazon.com/apps/authorize/consent" + kQuery, kNotConsentPage},
      {"explicit other port", "https://sellercentral.amazon.com:8443/apps/authorize/consent" + kQuery,
       kNotConsentPage},
      {"fragment", kConsentPage + kQuery + "#x", kNotConsentPage},
      {"bare '#'", kConsentPage + kQuery + "#", kNotConsentPage},
      {"user name", "https://me@sellercentral.amazon.com/apps/authorize/consent" + kQuery, kNotConsentPage},
      {"password only", "https://:pw@sellercentral.amazon.com/apps/authorize/consent" + kQuery, kNotConsentPage},
      {"path followed by '/'", kConsentPage + "/" + kQuery, kNotConsentPage},
      {"path with a further segment", kConsentPage + "/x" + kQuery, kNotConsentPage},
      {"path case differs", "https://sellercentral.amazon.com/apps/authorize/Consent" + kQuery, kNotConsentPage},
      {"other marketplace", "https://sellercentral.amazon.cn/apps/authorize/consent" + kQuery, kNotConsentPage},
      {"sub-domain of a console", "https://evil.sellercentral.amazon.com/apps/authorize/consent" + kQuery,
       kNotConsentPage},
      {"console name inside another domain",
       "https://sellercentral.amazon.com.evil.example/apps/authorize/consent" + kQuery, kNotConsentPage},
      {"trailing dot host", "https://sellercentral.amazon.com./apps/authorize/consent" + kQuery, kNotConsentPage},
      {"store front, not the console", "https://amazon.com/apps/authorize/consent" + kQuery, kNotConsentPage},
      {"other console name", "https://sellercentral-europe.amazon.com/apps/authorize/consent" + kQuery,
       kNotConsentPage},
      // Internationalised names are judged on their ASCII form, the host a browser opens.
      {"full-width console name maps to the console",
       "https://\xef\xbd\x93\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x8c\xef\xbd\x85\xef\xbd\x92"
       "central.amazon.de/apps/authorize/consent" + kQuery,
       std::nullopt},
      {"look-alike letter is another host",
       "https://sellercentr\xc3\xa0l.amazon.de/apps/authorize/consent" + kQuery, kNotConsentPage},
      {"not absolute", "sellercentral.amazon.com/apps/authorize/consent" + kQuery, kInvalidUrl},
      {"port out of range", "https://sellercentral.amazon.com:70000/apps/authorize/consent" + kQuery, kInvalidUrl},
      {"empty", "", kInvalidUrl},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.url), c.refusal) << c.name;
}

TEST(ConsentUrl, EveryMarketplace) {
  // A domain the validator stops accepting fails here by name, while one it newly accepts goes
  // unnoticed until it is added here.
  const char* domains[] = {
      "amazon.com",    "amazon.ca", "amazon.com.mx", "amazon.com.br", "amazon.co.uk", "amazon.de",
      "amazon.fr",     "amazon.it", "amazon.es",     "amazon.nl",     "amazon.se",    "amazon.pl",
      "amazon.com.be", "amazon.ie", "amazon.co.jp",  "amazon.com.au", "amazon.sg",    "amazon.in",
      "amazon.ae",     "amazon.sa", "amazon.com.tr", "amazon.co.za",
  };
  for (const char* domain : domains) {
    const auto url = std::string("https://sellercentral.") + domain + "/apps/authorize/consent" + kQuery;
    EXPECT_EQ(refusal(url), std::nullopt) << domain;
  }
}

TEST(ConsentUrl, Parameters) {
  // The page is valid in all rows, so only the query decides. Values are judged after decoding:
  // %41%2d%5F becomes "A-_", and with the 40 characters left by substr(3) the state is 43 long and
  // passes, while %2E becomes '.' and is refused although the length is right. A repeated key is
  // refused even when both values are valid. Leaving version out is fine, but writing it without a
  // value is not; empty items between '&' are skipped, yet "=x" counts as an item with an empty
  // key.
  const Case cases[] = {
      {"parameters in any order", kConsentPage + "?version=beta&state=" + kState + "&" + kApp, std::nullopt},
      {"empty items ignored", kConsentPage + "?&&" + kApp + "&&state=" + kState + "&&", std::nullopt},
      {"escapes decoding into allowed characters", kConsentPage + "?" + kApp + "&state=%41%2d%5F" + kState.substr(3),
       std::nullopt},
      {"application prefix alone", kConsentPage + "?application_id=amzn1.sellerapps.app.&state=" + kState, std::nullopt},
      {"state of 42 chars", kConsentPage + "?" + kApp + "&state=" + kState.substr(1), kBadParameters},
      {"state of 44 chars", kConsentPage + "?" + kApp + "&state=" + kState + "x", kBadParameters},
      {"state with '.'", kConsentPage + "?" + kApp + "&state=." + kState.substr(1), kBadParameters},
      {"state escape decoding outside the set", kConsentPage + "?" + kApp + "&state=%2E" + kState.substr(1), kBadParameters},
      {"state '+' decodes to a space", kConsentPage + "?" + kApp + "&state=+" + kState.substr(1), kBadParameters},
      {"two valid states", kConsentPage + "?" + kApp + "&state=" + kState + "&state=" + kState, kBadParameters},
      {"two application ids", kConsentPage + "?" + kApp + "&" + kApp + "&state=" + kState, kBadParameters},
      {"two versions", kConsentPage + kQuery + "&version=beta", kBadParameters},
      {"version other than beta", kConsentPage + "?" + kApp + "&state=" + kState + "&version=Beta", kBadParameters},
      {"empty version", kConsentPage + "?" + kApp + "&state=" + kState + "&version", kBadParameters},
      {"extra key", kConsentPage + kQuery + "&foo=1", kBadParameters},
      {"empty key", kConsentPage + kQuery + "&=x", kBadParameters},
      {"key case differs", kConsentPage + "?" + kApp + "&State=" + kState, kBadParameters},
      {"application id without the prefix", kConsentPage + "?application_id=amzn1.sellerapps.ap&state=" + kState,
       kBadParameters},
      {"application id prefix in another case", kConsentPage + "?application_id=AMZN1.sellerapps.app.1&state=" + kState,
       kBadParameters},
      {"missing state", kConsentPage + "?" + kApp + "&version=beta", kBadParameters},
      {"missing application id", kConsentPage + "?state=" + kState, kBadParameters},
      {"no query", kConsentPage, kBadParameters},
      {"empty query", kConsentPage + "?", kBadParameters},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.url), c.refusal) << c.name;
}

}  // namespace
}  // namespace vorlix::desktop
