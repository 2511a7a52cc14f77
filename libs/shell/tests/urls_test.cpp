/*
 * Table-driven checks of two pieces of URL handling: reducing an address to its origin and telling
 * whether that origin is the app's own, and picking deep links out of a program's arguments. Each
 * test walks its table with EXPECT checks that print the row's name, so one bad row is identified
 * and the remaining rows still run.
 */
#include "urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlix::shell::detail {
namespace {

struct OriginCase {
  const char* name;
  const char* uri;
  // Scheme and host in lower case plus an explicit port, without user info or path; nullopt where
  // the address yields no origin.
  std::optional<std::string> origin;
  bool app;
};

const OriginCase kOrigins[] = {
    {"app page", "vorlix://localhost/index.html", "vorlix://localhost", true},
    {"app root", "vorlix://localhost/", "vorlix://localhost", true},
    {"case does not matter", "VORLIX://LocalHost/x", "vorlix://localhost", true},
    {"another host on the app scheme", "vorlix://evil/index.html", "vorlix://evil", false},
    {"a port makes another origin", "vorlix://localhost:8080/", "vorlix://localhost:8080", false},
    {"user info hides the real host", "vorlix://localhost@evil.example/", "vorlix://evil.example", false},
    {"host that starts like the app's", "vorlix://localhost.evil.example/", "vorlix://localhost.evil.example", false},
    {"loopback http", "http://127.0.0.1:4321/page?x=1", "http://127.0.0.1:4321", false},
    {"no host", "about:blank", std::nullopt, false},
    {"data url", "data:text/html,<p>x</p>", std::nullopt, false},
    {"not a url", "", std::nullopt, false},
};

TEST(Origin, OfAddresses) {
  for (const auto& c : kOrigins) {
    EXPECT_EQ(origin_of(c.uri), c.origin) << c.name;
    EXPECT_EQ(is_app_origin(c.uri), c.app) << c.name;
  }
}

struct DeepLinkCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> urls;
};

TEST(DeepLinks, FoundAmongArguments) {
  // "Vorlix" is registered with a capital so that the row finding "vorlix:x" shows case being
  // ignored on the registered side too, not just in the argument.
  const std::vector<std::string> schemes = {"vorlix-seller", "Vorlix"};
  const DeepLinkCase cases[] = {
      {"no arguments", {}, {}},
      {"program path alone is never a link", {"vorlix-seller://open"}, {}},
      {"registered scheme", {"/usr/bin/app", "vorlix-seller://open?id=7"}, {"vorlix-seller://open?id=7"}},
      {"scheme compared without case, spelling kept", {"app", "VORLIX-Seller:open"}, {"VORLIX-Seller:open"}},
      {"other schemes and flags skipped",
       {"app", "--minimized", "https://example.com", "vorlix:x", "mailto:a@b"},
       {"vorlix:x"}},
      {"no scheme", {"app", ":open", "vorlix-seller"}, {}},
      {"does not parse as a url", {"app", "vorlix-seller://bad host/"}, {}},
      {"order kept", {"app", "vorlix:b", "vorlix:a"}, {"vorlix:b", "vorlix:a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_urls(c.args, schemes), c.urls) << c.name;
}

}  // namespace
}  // namespace vorlix::shell::detail
