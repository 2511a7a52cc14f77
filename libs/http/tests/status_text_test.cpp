/*
 * Checks that status_text() joins a status number and its reason phrase.
 */
#include <gtest/gtest.h>

#include "vorlix/http/client.h"

namespace vorlix::http {
namespace {

TEST(StatusText, NumberAndReasonPhrase) {
  struct Case {
    int status;
    std::string_view text;
  };
  // The last three have no phrase and keep their number before the placeholder: 306 sits among
  // known codes, 599 ends the 5xx range and 0 is no HTTP status.
  constexpr Case kCases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(status_text(c.status), c.text);
}

}  // namespace
}  // namespace vorlix::http
