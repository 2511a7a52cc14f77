/*
 * Checks the URL parser and the host and id helpers beside it against fixed tables. Four tables
 * feed text to parse_absolute and compare the resulting Url, or expect std::nullopt where the text
 * must be refused. is_loopback_url takes raw text, while is_local_host takes a Url that has
 * already been parsed, so its table also relies on the parser folding a host such as 0x7f.1 to
 * 127.0.0.1. The last two tests work on plain strings without parsing. Rows share no state, so
 * they can be added or reordered freely.
 */
#include "vorlix/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace vorlix::url {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in Url's own
// namespace and outside the unnamed one below. Optional parts print as none when absent and in
// quotes when present, which keeps an absent query apart from an empty one in a failure message.
void PrintTo(const Url& u, std::ostream* os) {
  *os << "{scheme=" << u.scheme << " user=" << u.username << " pass=" << u.password
      << " host=" << (u.host ? "'" + *u.host + "'" : "none")
      << " port=" << (u.port ? std::to_string(*u.port) : "none") << " path='" << u.path << "'"
      << " query=" << (u.query ? "'" + *u.query + "'" : "none")
      << " fragment=" << (u.fragment ? "'" + *u.fragment + "'" : "none") << "}";
}

namespace {

struct Case {
  const char* name;
  std::string input;
  // std::nullopt means the parser must refuse the input as a whole, with no partly filled Url.
  std::optional<Url> url;
};

TEST(ParseAbsolute, SchemeHostAndPort) {
  // Some literals are cut in two, as in "b\xc3\xbc" "cher.de", because a hex escape takes every
  // hex digit that follows it. Joined up, the 'c' of "cher" would be read as part of \xbc. Keep
  // the cut when editing these rows.
  const Case cases[] = {
      {"scheme and host are lower-cased", "HTTPS://Example.COM/A",
       Url{.scheme = "https", .host = "example.com", .path = "/A"}},
      {"default https port is dropped", "https://example.com:443/",
       Url{.scheme = "https", .host = "example.com", .path = "/"}},
      {"default http port is dropped and the path becomes '/'", "http://example.com:80",
       Url{.scheme = "http", .host = "example.com", .path = "/"}},
      {"leading zeros still name the default port", "http://h:0080/", Url{.scheme = "http", .host = "h", .path = "/"}},
      {"ws, wss and ftp defaults are dropped", "wss://h:443/", Url{.scheme = "wss", .host = "h", .path = "/"}},
      {"ws default", "ws://h:80/", Url{.scheme = "ws", .host = "h", .path = "/"}},
      {"ftp default", "ftp://h:21/", Url{.scheme = "ftp", .host = "h", .path = "/"}},
      {"another scheme's default is kept", "http://h:443/",
       Url{.scheme = "http", .host = "h", .port = 443, .path = "/"}},
      {"explicit non-default port kept", "https://example.com:8443/x",
       Url{.scheme = "https", .host = "example.com", .port = 8443, .path = "/x"}},
      {"highest port", "https://h:65535/", Url{.scheme = "https", .host = "h", .port = 65535, .path = "/"}},
      {"empty port means none", "https://h:/", Url{.scheme = "https", .host = "h", .path = "/"}},
      {"port above 65535", "https://h:65536/", std::nullopt},
      {"huge port does not wrap around", "https://h:4294967376/", std::nullopt},
      {"port with a letter", "https://h:8a/", std::nullopt},
      {"port without host", "https://:8080/", std::nullopt},
      {"special host is percent-decoded", "https://ex%41mple.com/",
       Url{.scheme = "https", .host = "example.com", .path = "/"}},
      {"broken escape in a special host", "https://ex%zzample.com/", std::nullopt},
      {"forbidden character in a special host", "https://exa|mple.com/", std::nullopt},
      {"internationalised host becomes punycode", "https://b\xc3\xbc" "cher.de/",
       Url{.scheme = "https", .host = "xn--bcher-kva.de", .path = "/"}},
      {"full-width letters and an ideographic full stop map to ASCII",
       "https://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85\xe3\x80\x82"
       "com/",
       Url{.scheme = "https", .host = "example.com", .path = "/"}},
      {"percent-encoded UTF-8 in a host is mapped too", "https://B%C3%BCcher.de/",
       Url{.scheme = "https", .host = "xn--bcher-kva.de", .path = "/"}},
      {"bytes that are not UTF-8 in a host", "https://b%FFcher.de/", std::nullopt},
      {"a name UTS 46 refuses", "https://a\xe2\x80\x8d" "b.com/", std::nullopt},
      {"numeric host folds to dotted IPv4", "http://0x7f.1/",
       Url{.scheme = "http", .host = "127.0.0.1", .path = "/"}},
      {"IPv4 part above 255", "http://256.1.1.1/", std::nullopt},
      {"five numeric parts", "http://1.2.3.4.5/", std::nullopt},
      {"IPv6 shortened and lower-cased", "http://[0:0:0:0:0:0:0:1]:8080/",
       Url{.scheme = "http", .host = "[::1]", .port = 8080, .path = "/"}},
      {"IPv6 with an embedded IPv4 tail", "http://[::FFFF:1.2.3.4]/",
       Url{.scheme = "http", .host = "[::ffff:102:304]", .path = "/"}},
      {"unclosed IPv6", "http://[::1/", std::nullopt},
      {"special scheme without host", "https://", std::nullopt},
      {"special scheme with only slashes", "https:///", std::nullopt},
      {"user but no host", "https://user@/", std::nullopt},
      {"special scheme tolerates missing slashes", "http:example.com/a",
       Url{.scheme = "http", .host = "example.com", .path = "/a"}},
      {"special scheme tolerates extra slashes", "https:////example.com/a",
       Url{.scheme = "https", .host = "example.com", .path = "/a"}},
  };
  // The row name is streamed into the message because the loop gives every row the same source
  // line.
  for (const auto& c : cases) EXPECT_EQ(parse_absolute(c.input), c.url) << c.name;
}

// The last '@' ends the userinfo and the first ':' inside it ends the user name; later ones are
// data and come out escaped. So a@b@h has user a%40b, and u:p:q@h has password p%3Aq. A bare '?'
// or '#' yields an empty string, not an absent part, which lets h/p and h/p# compare as different
// URLs. Which characters a query escapes depends on the scheme: the quote becomes %27 for https
// but stays as it is for foo.
TEST(ParseAbsolute, UserinfoQueryAndFragment) {
  const Case cases[] = {
      {"user and password", "https://user:secret@h/",
       Url{.scheme = "https", .username = "user", .password = "secret", .host = "h", .path = "/"}},
      {"the first colon splits user from password", "https://u:p:q@h/",
       Url{.scheme = "https", .username = "u", .password = "p%3Aq", .host = "h", .path = "/"}},
      {"the last @ ends the userinfo", "https://a@b@h/",
       Url{.scheme = "https", .username = "a%40b", .host = "h", .path = "/"}},
      {"user alone", "https://user@h/", Url{.scheme = "https", .username = "user", .host = "h", .path = "/"}},
      {"fragment", "https://h/p#frag", Url{.scheme = "https", .host = "h", .path = "/p", .fragment = "frag"}},
      {"bare # gives an empty fragment", "https://h/p#",
       Url{.scheme = "https", .host = "h", .path = "/p", .fragment = ""}},
      {"bare ? gives an empty query", "https://h/x?", Url{.scheme = "https", .host = "h", .path = "/x", .query = ""}},
      {"empty query and empty fragment", "https://h/?#",
       Url{.scheme = "https", .host = "h", .path = "/", .query = "", .fragment = ""}},
      {"query stays encoded", "https://h/?a=%41+b&c",
       Url{.scheme = "https", .host = "h", .path = "/", .query = "a=%41+b&c"}},
      {"'?' inside the fragment belongs to it", "https://h/#a?b",
       Url{.scheme = "https", .host = "h", .path = "/", .fragment = "a?b"}},
      {"spaces and quotes escaped in a special query", "https://h/?a b'",
       Url{.scheme = "https", .host = "h", .path = "/", .query = "a%20b%27"}},
      {"quote kept in a non-special query", "foo://h/?a'",
       Url{.scheme = "foo", .host = "h", .path = "/", .query = "a'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_absolute(c.input), c.url) << c.name;
}

// Dot segments are resolved while the path is read: /a/./b/../c takes a, skips the dot, takes b,
// drops it again and takes c, leaving /a/c. A dot segment at the end leaves a trailing slash, so
// /a/b/.. is /a/ and not /a. Escaped dots count too, hence /a/%2e%2E/b/.%2E/c is /c. For a file
// URL the drive is never dropped: C| is rewritten to C:, the first double dot removes x and the
// second changes nothing.
TEST(ParseAbsolute, Paths) {
  // Each backslash is doubled for C++, so the backslash row really feeds https:\\h\a\.\b?x to the
  // parser.
  const Case cases[] = {
      {"single and double dots", "https://h/a/./b/../c", Url{.scheme = "https", .host = "h", .path = "/a/c"}},
      {"trailing double dot keeps the slash", "https://h/a/b/..", Url{.scheme = "https", .host = "h", .path = "/a/"}},
      {"trailing single dot keeps the slash", "https://h/a/.", Url{.scheme = "https", .host = "h", .path = "/a/"}},
      {"escaped dots count as dots", "https://h/a/%2e%2E/b/.%2E/c", Url{.scheme = "https", .host = "h", .path = "/c"}},
      {"no climbing above the root", "https://h/../../x", Url{.scheme = "https", .host = "h", .path = "/x"}},
      {"dots end before the query", "https://h/a/..?q", Url{.scheme = "https", .host = "h", .path = "/", .query = "q"}},
      {"three dots are a name", "https://h/.../x", Url{.scheme = "https", .host = "h", .path = "/.../x"}},
      {"backslashes are slashes for https", "https:\\\\h\\a\\.\\b?x",
       Url{.scheme = "https", .host = "h", .path = "/a/b", .query = "x"}},
      {"backslash is data for other schemes", "foo://h/a\\b", Url{.scheme = "foo", .host = "h", .path = "/a\\b"}},
      {"space in a path is escaped", "https://h/a b", Url{.scheme = "https", .host = "h", .path = "/a%20b"}},
      {"non-special without path", "foo://host", Url{.scheme = "foo", .host = "host", .path = ""}},
      {"non-special path without authority", "foo:/a/../b", Url{.scheme = "foo", .path = "/b"}},
      {"opaque path kept as written", "mailto:Someone@Example.com",
       Url{.scheme = "mailto", .path = "Someone@Example.com"}},
      {"opaque path with a query", "vorlix-seller:sso/result?x",
       Url{.scheme = "vorlix-seller", .path = "sso/result", .query = "x"}},
      {"file drive letter survives double dots", "file:///C|/x/../..",
       Url{.scheme = "file", .host = "", .path = "/C:/"}},
      {"file localhost is no host", "file://LocalHost/etc", Url{.scheme = "file", .host = "", .path = "/etc"}},
      {"file host", "file://Server/share", Url{.scheme = "file", .host = "server", .path = "/share"}},
      {"file with a port", "file://h:80/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_absolute(c.input), c.url) << c.name;
}

TEST(ParseAbsolute, SchemesAndWhitespace) {
  const Case cases[] = {
      {"deep link", "vorlix-seller://sso/result?code=1",
       Url{.scheme = "vorlix-seller", .host = "sso", .path = "/result", .query = "code=1"}},
      {"opaque host keeps its case", "VORLIX-SELLER://SSO/Result?x",
       Url{.scheme = "vorlix-seller", .host = "SSO", .path = "/Result", .query = "x"}},
      {"opaque host with forbidden character", "foo://a b/", std::nullopt},
      {"empty opaque host", "foo:///x", Url{.scheme = "foo", .host = "", .path = "/x"}},
      {"non-special port is kept as written", "foo://h:80/",
       Url{.scheme = "foo", .host = "h", .port = 80, .path = "/"}},
      {"scheme with digits, plus, dot", "a1+b.c-d://h", Url{.scheme = "a1+b.c-d", .host = "h", .path = ""}},
      {"surrounding spaces and controls stripped", " \x01 https://h/a \x1f ",
       Url{.scheme = "https", .host = "h", .path = "/a"}},
      {"tabs and newlines removed anywhere", "ht\ttps://h\n/a\r\n?b",
       Url{.scheme = "https", .host = "h", .path = "/a", .query = "b"}},
      {"no scheme", "abc", std::nullopt},
      {"path alone", "/path", std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", "   ", std::nullopt},
      {"scheme starting with a digit", "1http://h/", std::nullopt},
      {"empty scheme", "://h/", std::nullopt},
      {"space inside the scheme", "ht tp://h/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_absolute(c.input), c.url) << c.name;
}

TEST(IsLoopbackUrl, OnlyThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100/api/v1", true},
      {"http://localhost:4100", true},
      {"HTTP://LOCALHOST/", true},
      {"http://127.1/", true},
      {"http://127.255.0.9/", true},
      {"http://[::1]:8080/", true},
      {"ws://127.0.0.1:9222/devtools/browser/x", true},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"https://api.vorlix.com/api/v1", false},
      {"http://[::2]/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(IsLocalHost, ThisMachineAndItsLinkInEveryForm) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9222/json/list", true},
      {"http://127.9.8.7/", true},
      {"http://2130706433/", true},
      {"http://0x7f.1/", true},
      {"http://0177.0.0.1/", true},
      {"http://127.1/", true},
      {"http://localhost/", true},
      {"http://LOCALHOST./", true},
      {"http://app.localhost:3000/", true},
      {"http://0.0.0.0:9222/", true},
      {"http://0/", true},
      {"http://169.254.169.254/latest/meta-data/", true},
      {"http://[::1]/", true},
      {"http://[::]/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[fe80::1]/", true},
      {"http://[febf::1]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[::ffff:7f00:1]/", true},
      {"http://[::ffff:169.254.1.1]/", true},
      // Ordinary web hosts, and ranges next to the local ones.
      {"https://sellercentral.amazon.com/", false},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://1.0.0.0/", false},
      {"http://169.253.1.1/", false},
      {"http://169.255.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://[fec0::1]/", false},
      {"http://[fe7f::1]/", false},
      {"http://[::ffff:8.8.8.8]/", false},
      {"http://[2001:db8::1]/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.nip.example/", false},
      {"http://mylocalhost/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_absolute(c.url);
    // Has to be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty. A row that fails to parse therefore ends the test, and later rows do not run.
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(is_local_host(*parsed), c.local) << c.url << " (host " << parsed->host.value_or("none") << ")";
  }
}

}  // namespace
}  // namespace vorlix::url

namespace vorlix::url {
namespace {

// Only the empty string and the exact segments "." and ".." are refused. In a URL path the dot
// segments would be resolved away, as the Paths table shows, and the request would name a
// different resource. The id is judged as written, so "%2E" and "a/b" pass.
TEST(IsResourceId, OnlyIdsThatNameOneResource) {
  struct Case {
    std::string_view id;
    bool names_one;
  };
  const Case cases[] = {{"", false}, {".", false}, {"..", false}, {"...", true},
                        {"a", true}, {".a", true}, {"a/b", true}, {"%2E", true}};
  // The quotes around the id make the empty one visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(is_resource_id(c.id), c.names_one) << '"' << c.id << '"';
}

// A match must fall on a label boundary: a.example.com is within example.com, but badexample.com,
// which merely ends in the same letters, is not. The relation runs one way, so the parent is not
// within its child. Case is ignored on both sides.
TEST(HostWithin, TheDomainOrANameUnderItOnly) {
  struct Case {
    std::string_view host, domain;
    bool within;
  };
  // An empty host or domain is never a match, not even when both are empty and so equal.
  const Case cases[] = {{"example.com", "example.com", true},   {"a.example.com", "example.com", true},
                        {"A.Example.COM", "example.com", true},  {"a.example.com", "EXAMPLE.com", true},
                        {"badexample.com", "example.com", false}, {"example.com", "a.example.com", false},
                        {"example.com.evil", "example.com", false}, {"", "example.com", false},
                        {"example.com", "", false},              {"", "", false}};
  for (const auto& c : cases) EXPECT_EQ(host_within(c.host, c.domain), c.within) << c.host << " / " << c.domain;
}

}  // namespace
}  // namespace vorlix::url
