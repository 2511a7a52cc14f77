#include "vorlix/marketplace/origins.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorlix::marketplace {
namespace {

// The whole list, in the order every in-page script receives it.
const std::vector<std::string> kExpectedOrigins = {
    "https://na.account.amazon.com",
    "https://eu.account.amazon.com",
    "https://apac.account.amazon.com",
    "https://sellercentral-europe.amazon.com",
    "https://amazon.com",    "https://www.amazon.com",    "https://sellercentral.amazon.com",
    "https://amazon.ca",     "https://www.amazon.ca",     "https://sellercentral.amazon.ca",
    "https://amazon.com.mx", "https://www.amazon.com.mx", "https://sellercentral.amazon.com.mx",
    "https://amazon.com.br", "https://www.amazon.com.br", "https://sellercentral.amazon.com.br",
    "https://amazon.co.uk",  "https://www.amazon.co.uk",  "https://sellercentral.amazon.co.uk",
    "https://amazon.de",     "https://www.amazon.de",     "https://sellercentral.amazon.de",
    "https://amazon.fr",     "https://www.amazon.fr",     "https://sellercentral.amazon.fr",
    "https://amazon.it",     "https://www.amazon.it",     "https://sellercentral.amazon.it",
    "https://amazon.es",     "https://www.amazon.es",     "https://sellercentral.amazon.es",
    "https://amazon.nl",     "https://www.amazon.nl",     "https://sellercentral.amazon.nl",
    "https://amazon.se",     "https://www.amazon.se",     "https://sellercentral.amazon.se",
    "https://amazon.pl",     "https://www.amazon.pl",     "https://sellercentral.amazon.pl",
    "https://amazon.com.be", "https://www.amazon.com.be", "https://sellercentral.amazon.com.be",
    "https://amazon.ie",     "https://www.amazon.ie",     "https://sellercentral.amazon.ie",
    "https://amazon.co.jp",  "https://www.amazon.co.jp",  "https://sellercentral.amazon.co.jp",
    "https://amazon.com.au", "https://www.amazon.com.au", "https://sellercentral.amazon.com.au",
    "https://amazon.in",     "https://www.amazon.in",     "https://sellercentral.amazon.in",
    "https://amazon.sg",     "https://www.amazon.sg",     "https://sellercentral.amazon.sg",
    "https://amazon.ae",     "https://www.amazon.ae",     "https://sellercentral.amazon.ae",
    "https://amazon.sa",     "https://www.amazon.sa",     "https://sellercentral.amazon.sa",
    "https://amazon.com.tr", "https://www.amazon.com.tr", "https://sellercentral.amazon.com.tr",
    "https://amazon.eg",     "https://www.amazon.eg",     "https://sellercentral.amazon.eg",
    "https://amazon.co.za",  "https://www.amazon.co.za",  "https://sellercentral.amazon.co.za",
};

TEST(AmazonOrigins, IsTheFixedListInOrder) { EXPECT_EQ(amazon_origins(), kExpectedOrigins); }

TEST(AmazonOrigins, EveryCallGivesAFreshList) {
  auto first = amazon_origins();
  first.clear();
  EXPECT_EQ(amazon_origins(), kExpectedOrigins);
}

TEST(AmazonOrigins, EveryEntryIsItsOwnSignInAddress) {
  for (const auto& origin : kExpectedOrigins) {
    EXPECT_TRUE(amazon_login_url(origin)) << origin;
    EXPECT_TRUE(amazon_login_url(origin + "/ap/signin?openid.mode=checkid_setup#top")) << origin;
  }
}

struct Case {
  std::string_view name, url;
  bool sign_in;
};

constexpr Case kCases[] = {
    {"https listed host with path and query", "https://sellercentral.amazon.de/ap/signin?x=1&y=2", true},
    {"account-service host", "https://eu.account.amazon.com/ap/mfa", true},
    {"bare country domain", "https://amazon.co.jp/", true},
    {"plain http on a listed host", "http://sellercentral.amazon.com/ap/signin", false},
    {"explicit default port still matches", "https://sellercentral.amazon.com:443/ap/signin", true},
    {"another port does not", "https://sellercentral.amazon.com:8443/ap/signin", false},
    {"upper-case scheme and host", "HTTPS://SellerCentral.Amazon.COM/ap/signin", true},
    {"user name before the host", "https://user@sellercentral.amazon.com/ap/signin", false},
    {"user name and password before the host", "https://user:pw@sellercentral.amazon.com/", false},
    {"password only", "https://:pw@sellercentral.amazon.com/", false},
    {"other sub-domain of a marketplace domain", "https://evil.amazon.com/ap/signin", false},
    {"seller console of an unlisted domain", "https://sellercentral.amazon.cn/", false},
    {"listed host as a prefix of another host", "https://sellercentral.amazon.com.evil.test/", false},
    {"listed host in the path", "https://evil.test/https://sellercentral.amazon.com", false},
    {"trailing dot in the host", "https://sellercentral.amazon.com./", false},
    {"no scheme", "sellercentral.amazon.com/ap/signin", false},
    {"blank page", "about:blank", false},
    {"empty text", "", false},
    {"websocket scheme", "wss://sellercentral.amazon.com/", false},
    {"blob made on a listed origin", "blob:https://sellercentral.amazon.com/0b7f3c1e", true},
    {"blob made elsewhere", "blob:https://evil.test/0b7f3c1e", false},
};

TEST(AmazonLoginUrl, Table) {
  for (const auto& c : kCases) EXPECT_EQ(amazon_login_url(c.url), c.sign_in) << c.name << ": " << c.url;
}

}  // namespace
}  // namespace vorlix::marketplace
