#pragma once
// Absolute URLs read the way a browser reads them, so that a link the user
// clicked means here what it meant in the browser that handed it over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::url {

struct Url {
  std::string scheme;  // lower-cased
  std::string username, password;  // percent-encoded as a browser keeps them
  // Special schemes (http, https, ws, wss, ftp, file): lower-cased ASCII, percent-decoded,
  // IPv4 written as four decimals, IPv6 in brackets. Other schemes: as written.
  // No host when the link has no "//" authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when written empty or equal to the scheme's default
  std::string path;                   // dot segments removed
  std::optional<std::string> query;     // text after '?', still encoded; may be empty
  std::optional<std::string> fragment;  // text after '#', still encoded; may be empty

  bool operator==(const Url&) const = default;
};

// Nothing when the text is not an absolute URL (no scheme, bad host, port above 65535, ...).
// Non-ASCII host names of special schemes become their punycode form (UTS #46).
std::optional<Url> parse_absolute(std::string_view text);

// Whether the URL names this machine: the host "localhost", an IPv4 address in
// 127.0.0.0/8 (in any form a browser reads, "127.1" included) or [::1]. False for text
// that is not an absolute URL.
bool is_loopback(const Url& url);
bool is_loopback_url(std::string_view text);

// Whether the URL's host is this machine or its local link, however written: "localhost"
// and its subdomains, 127.0.0.0/8, 0.0.0.0/8 (which reaches this machine too), 169.254.0.0/16,
// [::1], [::], fe80::/10, and those IPv4 ranges as IPv4-mapped IPv6 ([::ffff:127.0.0.1]).
// A name that merely resolves to such an address is not seen. False without a host.
bool is_local_host(const Url& url);

// Whether `host` is `domain` or a name under it ("a.example.com" is under "example.com";
// "badexample.com" is not), without regard to ASCII case. An empty host or domain is
// under nothing.
bool host_within(std::string_view host, std::string_view domain);

// Whether an id placed into a URL path names one resource: an encoded segment keeps any
// id inside it, but "", "." and ".." would still name the collection or the one above it.
bool is_resource_id(std::string_view id);

}  // namespace vorlix::url
