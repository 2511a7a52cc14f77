/*
 * Checks the form helpers: splitting a query into decoded pairs, adding one pair to an absolute
 * URL, and encoding text as a form value. The first two tests loop over a table whose rows share
 * no state, and a failure prints the row's name. The last compares three strings directly.
 */
#include "vorlix/url/form.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs is a vector, so the order of the pairs counts and repeated keys stay apart. Splitting
// comes before decoding: a=%26%3D is cut at its one written '=', and only then does the value
// become "&=".
TEST(FormPairs, Cases) {
  struct Case {
    const char* name;
    std::string query;
    Pairs pairs;
  };
  const Case cases[] = {
      {"pairs in written order", "b=2&a=1", {{"b", "2"}, {"a", "1"}}},
      {"empty query", "", {}},
      {"empty items skipped", "&&a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"no '=' gives an empty value", "flag&x=", {{"flag", ""}, {"x", ""}}},
      {"split at the first '='", "a=b=c", {{"a", "b=c"}}},
      {"empty key kept", "=x", {{"", "x"}}},
      {"plus is a space", "q=a+b", {{"q", "a b"}}},
      {"escaped plus stays a plus", "q=a%2Bb", {{"q", "a+b"}}},
      {"escapes decoded in keys and values", "%74icket=%41%62", {{"ticket", "Ab"}}},
      {"broken escapes kept", "a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
      {"encoded '&' and '=' do not split", "a=%26%3D", {{"a", "&="}}},
      {"bytes pass through", "k=%FF%C3%A9", {{"k", "\xff\xc3\xa9"}}},
      {"repeated keys all kept", "a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_pairs(c.query), c.pairs) << c.name;
}

// The pair lands at the end of the query but ahead of any '#'. In h?x=1#top?z the second '?' is
// fragment text, so the result is h?x=1&token=t.1#top?z.
TEST(AppendQueryPair, Cases) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"no query", "https://a.example/home", "https://a.example/home?token=t.1"},
      {"existing query kept first", "https://a.example/h?x=1&y=2", "https://a.example/h?x=1&y=2&token=t.1"},
      {"empty query", "https://a.example/h?", "https://a.example/h?token=t.1"},
      {"before the fragment", "https://a.example/h?x=1#top?z", "https://a.example/h?x=1&token=t.1#top?z"},
      {"fragment without query", "https://a.example/#f", "https://a.example/?token=t.1#f"},
      {"relative reference refused", "/home?x=1", std::nullopt},
      {"not a URL", "http://", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(append_query_pair(c.url, "token", "t.1"), c.out) << c.name;
}

TEST(FormEncode, EscapesAllButTheFormSet) {
  EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
  // The two UTF-8 bytes of é are escaped one by one, as %C3%A9.
  EXPECT_EQ(form_encode("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9%7E");
  EXPECT_EQ(form_encode(""), "");
}

}  // namespace
}  // namespace vorlix::url
