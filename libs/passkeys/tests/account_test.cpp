// Which accounts and which pages a passkey operation may run on.
#include <gtest/gtest.h>

#include "vorlix/browser_registry/state.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::passkeys {
namespace {

using json::Json;

// Each row gives an address and the origin expected for it. The answer is rebuilt rather than cut
// out of the text: the host comes back in lower case, and an explicit port 443 is dropped as the
// https default, while 8443 is refused. A user name or password before the host refuses the
// address even when the host itself is allowed.
TEST(AllowedOrigin, OnlyTheThreeUsOriginsOverHttpsOnTheDefaultPort) {
  struct Case {
    const char* url;
    // nullopt means refused, which keeps a refusal apart from an origin that happens to be empty
    // text.
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://sellercentral.amazon.com/home?x=1#f", "https://sellercentral.amazon.com"},
      {"https://sellercentral.amazon.com:443/home", "https://sellercentral.amazon.com"},
      {"https://WWW.Amazon.COM/ap/signin", "https://www.amazon.com"},
      {"https://amazon.com", "https://amazon.com"},
      {"https://sellercentral.amazon.com:8443/home", std::nullopt},
      {"http://www.amazon.com/", std::nullopt},
      {"https://me@www.amazon.com/", std::nullopt},
      {"https://:secret@www.amazon.com/", std::nullopt},
      {"https://www.amazon.de/", std::nullopt},
      {"https://sellercentral-europe.amazon.com/", std::nullopt},
      {"https://www.amazon.com.evil.example/", std::nullopt},
      {"www.amazon.com", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the address names the failing row, since EXPECT_EQ lets the loop run on.
  for (const auto& c : cases) EXPECT_EQ(allowed_origin(c.url), c.origin) << c.url;
}

TEST(PasskeyPage, TypePageOnAnAllowedOriginOnly) {
  EXPECT_TRUE(is_passkey_page(Json{{"type", "page"}, {"url", "https://www.amazon.com/"}}));
  EXPECT_FALSE(is_passkey_page(Json{{"type", "iframe"}, {"url", "https://www.amazon.com/"}}));
  EXPECT_FALSE(is_passkey_page(Json{{"type", "service_worker"}, {"url", "https://www.amazon.com/sw.js"}}));
  // A target without a type is refused, not taken for a page.
  EXPECT_FALSE(is_passkey_page(Json{{"url", "https://www.amazon.com/"}}));
  // An address of the wrong JSON type has to give false rather than throw.
  EXPECT_FALSE(is_passkey_page(Json{{"type", "page"}, {"url", 5}}));
  // A target without a title still gets the key, with null as its value. Comparing the dumped text
  // pins the key order too.
  EXPECT_EQ(target_summary(Json{{"id", "A"}, {"type", "page"}, {"url", "https://amazon.com/x"}}).dump(),
            R"({"id":"A","origin":"https://amazon.com","title":null})");
}

// The shared state gets entries with one property varied at a time, then every id is looked up.
// The malformed ids have no entry, yet they expect the invalid-id text and not the
// start-the-browser text, so the format has to be checked before the lookup.
TEST(LocalAccount, RefusesWhatCannotCarryAnOperation) {
  testsupport::TempHome home;
  ASSERT_TRUE(browser_registry::write_shared_state({
      {"ok", Json{{"sessionId", ""}, {"cdpPort", 9222}, {"pid", 1}}},
      {"temp", Json{{"sessionId", "s"}, {"cdpPort", 9222}, {"temporary", true}}},
      {"tempText", Json{{"sessionId", "s"}, {"cdpPort", 9222}, {"temporary", "true"}}},
      {"negPort", Json{{"sessionId", "s"}, {"cdpPort", -1}}},
      {"fracPort", Json{{"sessionId", "s"}, {"cdpPort", 9222.5}}},
      {"textPort", Json{{"sessionId", "s"}, {"cdpPort", "9222"}}},
      {"noSession", Json{{"cdpPort", 9222}}},
      {"aaaaaaaaaaaaaaaaaaaaa", Json{{"sessionId", "s"}, {"cdpPort", 1}}},
  }));
  struct Case {
    std::string id;
    std::string expected;  // empty: accepted
  };
  // An empty sessionId passes while a missing one does not, and the text "true" does not count as
  // temporary, only the boolean does. The two long ids differ by one letter, which pins the
  // longest length accepted.
  const Case cases[] = {
      {"ok", ""},
      {"tempText", ""},
      {"aaaaaaaaaaaaaaaaaaaaa", ""},
      {"aaaaaaaaaaaaaaaaaaaaaa", kAccountIdInvalid},
      {"", kAccountIdInvalid},
      {"a.b", kAccountIdInvalid},
      {"a b", kAccountIdInvalid},
      {"账号", kAccountIdInvalid},
      {"missing", kStartBrowserFirst},
      {"temp", kTemporaryBrowser},
      {"negPort", kSessionNotReady},
      {"fracPort", kSessionNotReady},
      {"textPort", kSessionNotReady},
      {"noSession", kSessionNotReady},
  };
  for (const auto& c : cases) {
    auto entry = local_account(c.id);
    // An accepted account maps to empty text, so a row that expects a refusal fails if the account
    // is let through.
    EXPECT_EQ(entry ? std::string() : entry.error().message, c.expected) << c.id;
  }
}

}  // namespace
}  // namespace vorlix::passkeys
