/*
 * Checks serve from the requested path to the finished response, against a table packed from a
 * real fixture build and against small tables built in the test. Fixture responses are compared
 * with the source files on disk, after the nonce of the response has been put into the expected
 * page. The policy tests follow that nonce and the script hashes into the returned CSP text. The
 * hand-made tables cover what a fixture cannot: damaged streams, a missing boot page and the order
 * in which keys are tried.
 */
#include "vorlix/embedded_assets/serve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "sha256.h"
#include "test_table.h"
#include "vorlix/files/files.h"
#include "test_paths.h"

// The table vorlix_embed_assets packed from tests/fixture-dist when this test was built.
const vorlix::embedded_assets::AssetTable& fixture_assets();

namespace vorlix::embedded_assets {
namespace {

using testing::expected_hash_source;
using testing::Stored;
using testing::TestTable;

const std::filesystem::path kFixtureDist = VORLIX_FIXTURE_DIST;

// Drops the key's leading slash, because joining a path with an absolute one would discard the
// fixture directory. An unreadable file is recorded as a failure and read as empty, so the caller
// can go on.
std::string dist_file(const std::string& key) {
  auto bytes = files::read_all(kFixtureDist / key.substr(1));
  EXPECT_TRUE(bytes) << key;
  return bytes.value_or("");
}

// The text of the boot page's inline script, as written in the fixture, byte for byte.
constexpr std::string_view kInlineScript = "\n      window.__vorlixBootStarted = Date.now();\n    ";

std::string nonce_in_style_element(const std::string& page) {
  std::smatch match;
  if (!std::regex_search(page, match, std::regex(R"re(<style nonce="([0-9]+)">)re"))) return "<none>";
  return match[1];
}

// The boot page as served: the fixture file with the style element's nonce filled in.
std::string boot_page_with_nonce(const std::string& nonce) {
  std::string page = dist_file("/index.html");
  const auto at = page.find("<style>");
  // The 7 is the length of "<style>". The fixture page must contain that bare tag: if it did not,
  // the position would be past the end and replace would throw.
  page.replace(at, 7, "<style nonce=\"" + nonce + "\">");
  return page;
}

// Records a failed request and returns an empty Served, so that a loop over many rows can finish
// and report the others too.
Served served_or_fail(const AssetTable& table, std::string_view path, std::string_view csp = "") {
  auto served = serve(table, path, csp);
  EXPECT_TRUE(served) << path << ": " << (served ? "" : served.error().message);
  return served.value_or(Served{});
}

TEST(Serve, PathsOfTheFixtureBuild) {
  struct Case {
    const char* name;
    std::string_view path;
    std::string_view served_key;
    std::string_view mime_type;
  };
  // Paths without a matching file, such as "/accounts/42", get the boot page, which leaves the
  // route to the code in the page. Escapes are decoded before the lookup, so "nav%2Ejson" finds
  // "nav.json". The logo shows content winning over the name, and the .svg file shows the
  // exception to that.
  const Case cases[] = {
      {"root", "/", "/index.html", "text/html"},
      {"empty path", "", "/index.html", "text/html"},
      {"boot page by name", "/index.html", "/index.html", "text/html"},
      {"route with trailing slash", "/accounts/", "/index.html", "text/html"},
      {"route with an id", "/accounts/42", "/index.html", "text/html"},
      {"sso result route", "/sso/result", "/index.html", "text/html"},
      {"login route", "/login/demo", "/index.html", "text/html"},
      {"directory without an index", "/assets", "/index.html", "text/html"},
      {"keys are case-sensitive", "/Index.html", "/index.html", "text/html"},
      {"json by extension", "/locales/en-US/nav.json", "/locales/en-US/nav.json", "application/json"},
      {"percent-encoded dot", "/locales/en-US/nav%2Ejson", "/locales/en-US/nav.json", "application/json"},
      {"trailing slash dropped before lookup", "/assets/index-CCCCCCCC.css/", "/assets/index-CCCCCCCC.css", "text/css"},
      {"webp content behind a .png name", "/assets/logo-DDDDDDDD.png", "/assets/logo-DDDDDDDD.png", "image/webp"},
      {"stylesheet", "/assets/index-CCCCCCCC.css", "/assets/index-CCCCCCCC.css", "text/css"},
      {"script", "/assets/index-AAAAAAAA.js", "/assets/index-AAAAAAAA.js", "text/javascript"},
      {"svg opening with an xml declaration", "/favicon.svg", "/favicon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    const Served s = served_or_fail(fixture_assets(), c.path, "default-src 'self'");
    EXPECT_EQ(s.served_key, c.served_key) << c.name;
    EXPECT_EQ(s.mime_type, c.mime_type) << c.name;
    // Only the boot page gets a policy; the other files have none, although the call passes one
    // in.
    if (c.served_key == "/index.html") {
      EXPECT_TRUE(s.csp.has_value()) << c.name;
      // The nonce is random, so it is read from the response and put into the fixture text. All
      // other bytes must then be equal.
      EXPECT_EQ(s.body, boot_page_with_nonce(nonce_in_style_element(s.body))) << c.name;
    } else {
      EXPECT_EQ(s.csp, std::nullopt) << c.name;
      EXPECT_EQ(s.body, dist_file(std::string(c.served_key))) << c.name;
    }
  }
}

TEST(Serve, EveryFileOfTheBuildIsInTheTable) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtureDist)) {
    if (!entry.is_regular_file()) continue;
    // Builds the key as the table spells it: relative to the build directory, with forward slashes
    // and one in front.
    const std::string key = "/" + entry.path().lexically_relative(kFixtureDist).generic_string();
    if (key.ends_with(".html")) continue;  // pages are stored rewritten
    EXPECT_EQ(get(fixture_assets(), key), dist_file(key)) << key;
  }
}

TEST(Serve, EachPageResponseHasItsOwnNonceInPageAndPolicy) {
  const Served first = served_or_fail(fixture_assets(), "/", "style-src 'self'");
  const Served second = served_or_fail(fixture_assets(), "/", "style-src 'self'");
  for (const Served* s : {&first, &second}) {
    const std::string nonce = nonce_in_style_element(s->body);
    // Position 0 means the policy starts with the configured directive, extended by the same nonce
    // that stands in the page.
    EXPECT_EQ(s->csp.value_or("").find("style-src 'self' 'nonce-" + nonce + "'"), 0u) << *s->csp;
    EXPECT_EQ(s->body.find("__VORLIX_STYLE_NONCE__"), std::string::npos);
  }
  // Both requests are the same, so the difference shows that the nonce is made per response and
  // not once per table or process.
  EXPECT_NE(nonce_in_style_element(first.body), nonce_in_style_element(second.body));
}

TEST(Serve, PolicyOfTheBootPage) {
  // The order is part of the check: first the script files by key, then the hash of the page's own
  // inline script.
  const std::string scripts = expected_hash_source(dist_file("/assets/index-AAAAAAAA.js")) + " " +
                              expected_hash_source(dist_file("/assets/ui-BBBBBBBB.js")) + " " +
                              expected_hash_source(dist_file("/assets/vendor-EEEEEEEE.js")) + " " +
                              expected_hash_source(dist_file("/assets/vendor-FFFFFFFF.js")) + " " +
                              expected_hash_source(kInlineScript);
  // The two vendor files have the same bytes, so the expected list holds one hash twice. This
  // guards the fixture: with different contents, the case of repeated hashes would no longer be
  // covered.
  ASSERT_EQ(dist_file("/assets/vendor-EEEEEEEE.js"), dist_file("/assets/vendor-FFFFFFFF.js"));
  struct Case {
    const char* name;
    std::string_view configured;
    std::string expected;  // "N" stands for the response's style nonce
  };
  const Case cases[] = {
      {"configured sources stay first",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' data:",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' " + scripts +
           "; style-src 'self' 'nonce-N'; img-src 'self' data:"},
      {"missing directives are added at the end", "default-src 'self'; img-src data:",
       "default-src 'self'; img-src data:; script-src 'self' " + scripts + "; style-src 'self' 'nonce-N'"},
      {"'self' is appended after configured sources", "style-src https://fonts.example; script-src 'unsafe-eval'",
       "style-src https://fonts.example 'self' 'nonce-N'; script-src 'unsafe-eval' 'self' " + scripts},
      {"nothing configured", "", "script-src 'self' " + scripts + "; style-src 'self' 'nonce-N'"},
  };
  for (const auto& c : cases) {
    const Served s = served_or_fail(fixture_assets(), "/login/demo", c.configured);
    // The quotes are part of the pattern, so only the whole 'nonce-N' source is replaced.
    const std::string expected = std::regex_replace(c.expected, std::regex("'nonce-N'"),
                                                    "'nonce-" + nonce_in_style_element(s.body) + "'");
    EXPECT_EQ(s.csp, expected) << c.name;
  }
}

TEST(Serve, BrokenStreams) {
  struct Case {
    const char* name;
    // The second state applies to both "/app.js" and "/app.html", so one row can damage either way
    // of reaching a file.
    Stored index, other;
    std::string_view path;
    std::optional<std::string_view> served_key;  // nothing: the request fails
  };
  // A damaged file counts as not found and the search goes on. For "/app" there is no exact key,
  // "/app.html" fails to decode, and the boot page answers. If the boot page is damaged too,
  // nothing is left and the request fails, but files that can be reached directly still work.
  const Case cases[] = {
      {"broken file falls through to the boot page", Stored::intact, Stored::truncated, "/app.js", "/index.html"},
      {"broken page.html falls through to the boot page", Stored::intact, Stored::garbage, "/app", "/index.html"},
      {"broken boot page and a missing path", Stored::garbage, Stored::intact, "/x", std::nullopt},
      {"broken boot page still serves intact files", Stored::truncated, Stored::intact, "/app.js", "/app.js"},
  };
  for (const auto& c : cases) {
    const TestTable t({{"/index.html", "<!doctype html><title>boot</title>", c.index},
                       {"/app.js", "run()", c.other},
                       {"/app.html", "<p>app</p>", c.other}});
    auto served = serve(t.table(), c.path, "");
    if (c.served_key) {
      ASSERT_TRUE(served) << c.name << ": " << served.error().message;
      EXPECT_EQ(served->served_key, *c.served_key) << c.name;
    } else {
      ASSERT_FALSE(served) << c.name;
      EXPECT_EQ(served.error().message, "asset not found: " + std::string(c.path)) << c.name;
    }
  }
}

TEST(Serve, NotFoundNamesThePathAsRequested) {
  // With no boot page in the table there is no last resort, so unknown paths fail.
  const TestTable t(std::vector<testing::TestFile>{{"/app.js", "run()"}});
  // "/a%20b/" shows that the message repeats the request as it came, with its escape and trailing
  // slash, not the decoded key.
  for (std::string_view path : {"/x", "/", "/a%20b/", "/app.js.map"}) {
    auto served = serve(t.table(), path, "");
    ASSERT_FALSE(served) << path;
    EXPECT_EQ(served.error().message, "asset not found: " + std::string(path));
  }
}

TEST(Serve, LookupOrderAndDecoding) {
  // "/guide" and "/guide.html" both exist, so the first row below can tell which one is tried
  // first. The keys with a percent sign match only if an incomplete or invalid escape is left
  // alone.
  const TestTable t({{"/index.html", "<!doctype html>boot"},
                     {"/guide", "bare guide"},
                     {"/guide.html", "<p>guide page</p>"},
                     {"/tour.html", "<p>tour page</p>"},
                     {"/help/index.html", "<p>help index</p>"},
                     {"/a b.txt", "space"},
                     {"/caf\xC3\xA9.txt", "accented"},
                     {"/bad\xEF\xBF\xBD.txt", "replaced"},
                     {"/100%.txt", "percent kept"},
                     {"/%zz.txt", "bad escape kept"},
                     {"/report.csv.html", "a,b"}});
  struct Case {
    const char* name;
    std::string_view path;
    std::string_view served_key;
    std::string_view mime_type;
  };
  // For a path such as "/help", the exact key is tried first, then "/help.html", then
  // "/help/index.html", then the boot page. One trailing slash is removed: "/help//" becomes
  // "/help/", which leads to no key. In "/bad%FF.txt" the byte FF is not valid UTF-8 and becomes
  // EF BF BD. "/report.csv" is answered from "/report.csv.html" but keeps the type text/csv, since
  // the requested name decides.
  const Case cases[] = {
      {"exact key before .html", "/guide", "/guide", "text/html"},
      {"then key.html", "/tour", "/tour.html", "text/html"},
      {"then key/index.html", "/help", "/help/index.html", "text/html"},
      {"directory with trailing slash", "/help/", "/help/index.html", "text/html"},
      {"only one trailing slash goes", "/help//", "/index.html", "text/html"},
      {"escaped space", "/a%20b.txt", "/a b.txt", "text/plain"},
      {"escaped UTF-8", "/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
      {"lower-case hex", "/caf%c3%a9.txt", "/caf\xC3\xA9.txt", "text/plain"},
      {"invalid UTF-8 becomes U+FFFD", "/bad%FF.txt", "/bad\xEF\xBF\xBD.txt", "text/plain"},
      {"'%' without hex digits stays", "/100%.txt", "/100%.txt", "text/plain"},
      {"'%' with non-hex digits stays", "/%zz.txt", "/%zz.txt", "text/plain"},
      {"type from the requested name, not the served key", "/report.csv", "/report.csv.html", "text/csv"},
      {"no leading slash", "guide", "/guide", "text/html"},
  };
  for (const auto& c : cases) {
    const Served s = served_or_fail(t.table(), c.path);
    EXPECT_EQ(s.served_key, c.served_key) << c.name;
    EXPECT_EQ(s.mime_type, c.mime_type) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::embedded_assets
