// The policy a page is served with, on pages built for each rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_table.h"
#include "vorlix/embedded_assets/serve.h"

namespace vorlix::embedded_assets {
namespace {

using testing::TestTable;

// The texts need not be real digests, since the policy code copies them without looking inside.
constexpr HashSource kScriptFile{HashKind::script, "'sha256-file'"};
constexpr HashSource kInline{HashKind::script, "'sha256-inline'"};
constexpr HashSource kStyleHash{HashKind::style, "'sha256-style'"};

// The decimal nonces that replaced placeholders, in page order.
std::vector<std::string> nonces_in(const std::string& text, const std::string& before) {
  // With an empty prefix the pattern takes any run of digits, including ones that are not nonces;
  // callers must filter or pass a prefix. The prefix becomes part of a regular expression, so
  // special characters in it would need escaping.
  std::vector<std::string> found;
  const std::regex pattern(before + "([0-9]+)");
  // Group 1 holds the digits without the prefix.
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

// Replaces the nonces of the response with N1, N2, ... in page order, for comparing texts.
std::string with_numbered_nonces(std::string text, const std::vector<std::string>& nonces) {
  for (std::size_t i = 0; i < nonces.size(); ++i) {
    // The word boundaries stop a short nonce from matching inside a longer number. They also
    // protect earlier results: in "N1" there is no boundary before the 1, so a nonce of "1" would
    // not match there.
    text = std::regex_replace(text, std::regex("\\b" + nonces[i] + "\\b"), "N" + std::to_string(i + 1));
  }
  return text;
}

// Each case serves one page and compares the complete policy text, so the order of directives and
// sources is checked too.
TEST(PagePolicy, DirectivesAsConfiguredAndAsExtended) {
  struct Case {
    const char* name;
    std::string page;
    // scripts fills the list shared by the table's pages, inline_sources the entry of
    // "/index.html" alone.
    std::vector<HashSource> scripts, inline_sources;
    std::string_view configured;
    // nullopt means that no policy is sent at all, which differs from an empty one.
    std::optional<std::string> csp;  // nonces as N1, N2, ... in page order
  };
  // In the mixed case the policy starts empty. The script pass creates script-src with 'self', N1,
  // the file hash and the inline hash; the style pass then appends style-src with 'self' and N2.
  const Case cases[] = {
      {"nothing to allow leaves the policy as configured, normalised", "<p>static</p>", {}, {},
       "  default-src   'self' ;; img-src\tdata:  ;", "default-src 'self'; img-src data:"},
      {"nothing to allow and nothing configured: no policy", "<p>static</p>", {}, {}, "", std::nullopt},
      {"script files alone", "<p>x</p>", {kScriptFile}, {}, "default-src 'none'",
       "default-src 'none'; script-src 'self' 'sha256-file'"},
      {"style hashes go to style-src", "<p>x</p>", {}, {kStyleHash}, "",
       "style-src 'self' 'sha256-style'"},
      {"each style placeholder its own nonce, in page order",
       "<style nonce=\"__VORLIX_STYLE_NONCE__\">a{}</style><style nonce=\"__VORLIX_STYLE_NONCE__\">b{}</style>", {},
       {}, "style-src 'self'", "style-src 'self' 'nonce-N1' 'nonce-N2'"},
      {"script nonces before script hashes; script-src handled before style-src",
       "<script nonce=\"__VORLIX_SCRIPT_NONCE__\"></script><style nonce=\"__VORLIX_STYLE_NONCE__\"></style>",
       {kScriptFile}, {kInline}, "",
       "script-src 'self' 'nonce-N1' 'sha256-file' 'sha256-inline'; style-src 'self' 'nonce-N2'"},
      {"'self' in any case is not added again", "<p>x</p>", {kScriptFile}, {}, "SCRIPT-SRC 'SELF'",
       "SCRIPT-SRC 'SELF' 'sha256-file'"},
      {"a repeated directive keeps its first occurrence", "<p>x</p>", {kScriptFile}, {},
       "script-src https://a.example; script-src https://b.example",
       "script-src https://a.example 'self' 'sha256-file'"},
      {"a hash already configured is still appended", "<p>x</p>", {kScriptFile}, {},
       "script-src 'sha256-file'", "script-src 'sha256-file' 'self' 'sha256-file'"},
      {"placeholder text elsewhere in the page is filled too",
       "<p>__VORLIX_STYLE_NONCE__</p>", {}, {}, "", "style-src 'self' 'nonce-N1'"},
  };
  for (const auto& c : cases) {
    const TestTable t({{"/index.html", c.page}}, c.scripts, {{"/index.html", c.inline_sources}});
    // The path "/" resolves to "/index.html", the only file in the table.
    auto served = serve(t.table(), "/", c.configured);
    ASSERT_TRUE(served) << c.name << ": " << served.error().message;
    std::vector<std::string> nonces = nonces_in(served->body, "");
    // Digits in the page that the policy does not mention are dropped, so they use up no number. A
    // policy nonce that is absent from the page keeps its raw digits and makes the comparison
    // below fail.
    std::erase_if(nonces, [&](const std::string& n) { return served->csp.value_or("").find(n) == std::string::npos; });
    const std::optional<std::string> csp =
        served->csp ? std::optional(with_numbered_nonces(*served->csp, nonces)) : std::nullopt;
    EXPECT_EQ(csp, c.csp) << c.name;
    // The prefix is common to the script and style placeholders, so one search shows that neither
    // kind is left.
    EXPECT_EQ(served->body.find("__VORLIX_"), std::string::npos) << c.name;
  }
}

// Eight responses with three placeholders each give 24 nonces, which must all differ, within a
// page as well as between responses.
TEST(PagePolicy, NoncesAreFreshAcrossPlaceholdersAndResponses) {
  const std::string page(
      "<style nonce=\"__VORLIX_STYLE_NONCE__\"></style><style nonce=\"__VORLIX_STYLE_NONCE__\"></style>"
      "<style nonce=\"__VORLIX_STYLE_NONCE__\"></style>");
  const TestTable t(std::vector<testing::TestFile>{{"/index.html", page}});
  std::vector<std::string> all;
  for (int response = 0; response < 8; ++response) {
    auto served = serve(t.table(), "/", "");
    ASSERT_TRUE(served);
    const auto in_page = nonces_in(served->body, "nonce=\"");
    // The policy must list exactly the page's nonces, in the same order.
    EXPECT_EQ(nonces_in(served->csp.value_or(""), "'nonce-"), in_page);
    for (const auto& nonce : in_page) {
      // Converting to a number and back drops leading zeros, so only the plain form compares
      // equal; stoull throws if the value exceeds 64 bits.
      EXPECT_EQ(nonce, std::to_string(std::stoull(nonce))) << "decimal without leading zeros";
    }
    all.insert(all.end(), in_page.begin(), in_page.end());
  }
  // Sorting brings equal nonces together, which adjacent_find relies on. Among 24 values there are
  // 276 pairs, each equal with a chance of 2^-64, so a false alarm is not a practical concern.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a nonce was used twice";
  // 24 draws of 64 random bits all below 2^40 happen with probability 2^-576: the nonce is not narrower.
  EXPECT_TRUE(std::ranges::any_of(all, [](const std::string& n) { return std::stoull(n) >= (1ull << 40); }));
}

// The script contains a placeholder, the table has a script hash and a policy is configured, so
// each of them would leave a trace if a file other than a page were processed.
TEST(PagePolicy, OnlyPagesAreTouched) {
  const std::string script = "const placeholder = '__VORLIX_STYLE_NONCE__';";
  const TestTable t({{"/index.html", "<p>boot</p>"}, {"/app.js", script}}, {kScriptFile});
  auto served = serve(t.table(), "/app.js", "default-src 'self'");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, script);
  EXPECT_EQ(served->csp, std::nullopt);
}

// The number of replacements is what these cases pin down. E2 82 is a valid beginning and becomes
// one mark; C0 can begin nothing, so it and AF get one each. In ED A0 80 the second byte is
// already out of range, which leaves three separate bytes and three marks.
TEST(PagePolicy, PageTextIsReadAsUtf8) {
  struct Case {
    const char* name;
    std::string stored, served;
  };
  const Case cases[] = {
      {"valid UTF-8 unchanged", "<p>caf\xC3\xA9 \xF0\x9F\x98\x80</p>", "<p>caf\xC3\xA9 \xF0\x9F\x98\x80</p>"},
      {"stray continuation byte", "<p>a\x80z</p>", "<p>a\xEF\xBF\xBDz</p>"},
      {"truncated sequence before ASCII", "<p>\xE2\x82z</p>", "<p>\xEF\xBF\xBDz</p>"},
      {"overlong encoding, byte by byte", "<p>\xC0\xAF</p>", "<p>\xEF\xBF\xBD\xEF\xBF\xBD</p>"},
      {"surrogate", "<p>\xED\xA0\x80</p>", "<p>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</p>"},
      {"sequence cut by the end", "<p>\xF0\x9F\x98", "<p>\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The stored bytes go in unrepaired, so any difference in the body comes from serving.
    const TestTable t(std::vector<testing::TestFile>{{"/index.html", c.stored}});
    auto served = serve(t.table(), "/", "");
    ASSERT_TRUE(served) << c.name;
    EXPECT_EQ(served->body, c.served) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::embedded_assets
