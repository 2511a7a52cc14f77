#include "vorlix/url/form.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorlix::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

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

}  // namespace
}  // namespace vorlix::url
