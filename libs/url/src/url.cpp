/*
 * Reads a link in one forward pass and answers questions about the host it names. parse_absolute
 * cleans the text, splits off the scheme and sets the special and file flags, which the Parser
 * methods consult; the hierarchy is parsed next, then query and fragment, with pos left where the
 * following step starts. A false from a method abandons the whole URL, so a half-filled Url is not
 * returned. The loopback and local-host checks compare against the spelling that parsing produces,
 * such as lower-case names and bracketed IPv6.
 */
#include "vorlix/url/url.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/scheme.hpp>

#include <vector>

#include "encode_sets.h"
#include "host.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/percent.h"

namespace vorlix::url {

using text::append_percent_encoded;
using text::ascii_lower;
using text::is_ascii_alpha;
using text::is_ascii_digit;
using text::percent_encode;

namespace {

// Browsers drop surrounding controls and spaces, and tabs and newlines anywhere,
// so a link broken across lines still opens.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// The length picks the possible spellings: 2 for "..", 4 for one dot written "%2e", 6 for both.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    const auto lower = ascii_lower(s);
    return lower == ".%2e" || lower == "%2e.";
  }
  if (s.size() == 6) return ascii_lower(s) == "%2e%2e";
  return false;
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

struct Parser {
  // A view into the caller's cleaned string, which has to outlive the parser.
  std::string_view rest;  // the input after "scheme:"
  std::size_t pos = 0;
  bool special = false;
  bool file = false;
  Url url;

  bool at_end() const { return pos >= rest.size(); }
  bool is_slash(char c) const { return c == '/' || (special && c == '\\'); }

  // Everything from pos up to the first of `stops`, consumed.
  std::string_view take_until(std::string_view stops) {
    auto end = rest.find_first_of(stops, pos);
    if (end == std::string_view::npos) end = rest.size();
    auto taken = rest.substr(pos, end - pos);
    // The stop character stays unread, so the caller can see which one ended the part.
    pos = end;
    return taken;
  }

  // Splits path text into segments, resolving "." and ".." as it goes; a dot
  // segment last in the path still leaves the trailing slash.
  void parse_path(std::string_view text) {
    std::vector<std::string> segments;
    std::string buffer;
    // Runs one step past the last character so the final segment is handled like the others. Empty
    // text therefore gives one empty segment and the path "/".
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const bool end = i == text.size();
      if (!end && !is_slash(text[i])) {
        // The set leaves '%' and '|' alone, so "%2e" and "C|" can still be recognised in the
        // buffer.
        append_percent_encoded(buffer, text[i], detail::kPathSet);
        continue;
      }
      if (is_double_dot(buffer)) {
        // A file path never climbs above its drive letter.
        const bool at_drive = file && segments.size() == 1 && segments[0].size() == 2 &&
                              is_ascii_alpha(segments[0][0]) && segments[0][1] == ':';
        // In "a/b/../c" the ".." removes "b", leaving "/a/c"; at the root there is nothing to
        // remove and it is ignored. For a file, "C:/../x" keeps the drive and gives "/C:/x".
        if (!segments.empty() && !at_drive) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        if (file && segments.empty() && is_drive_letter(buffer)) {
          buffer[1] = ':';
          url.host = "";
        }
        segments.push_back(std::move(buffer));
      }
      // A moved-from string has no specified content, so it is emptied before the next segment.
      buffer.clear();
    }
    for (const auto& s : segments) url.path += "/" + s;
  }

  // userinfo@host:port, ending at the first slash, '?' or '#'.
  bool parse_authority() {
    const auto authority = take_until(special ? "/\\?#" : "/?#");
    auto host_port = authority;
    // The last '@' separates, so earlier ones belong to the userinfo: "a@b@h" gives the username
    // "a%40b" and the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      host_port = authority.substr(at + 1);
      if (host_port.empty()) return false;
      const auto colon = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, colon), detail::kUserinfoSet);
      if (colon != std::string_view::npos) {
        url.password = percent_encode(userinfo.substr(colon + 1), detail::kUserinfoSet);
      }
    }

    // The port colon is the first one outside an IPv6 bracket.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
      // In "[::1]:8080" the colons at 1 and 2 are inside the brackets and the one at 5 starts the
      // port.
      if (host_port[i] == '[') in_brackets = true;
      if (host_port[i] == ']') in_brackets = false;
      if (host_port[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const auto host_text = host_port.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return false;
    if (host_text.empty()) {
      url.host = "";
    } else {
      auto host = detail::parse_host(host_text, special);
      if (!host) return false;
      url.host = std::move(*host);
    }
    if (colon == std::string_view::npos) return true;
    return parse_port(host_port.substr(colon + 1));
  }

  bool parse_port(std::string_view text) {
    if (text.empty()) return true;
    std::uint32_t value = 0;
    for (char c : text) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested on each digit, so value is at most 65535 before the next multiplication and cannot
      // overflow. Leading zeros are fine: "0080" is 80.
      if (value > 65535) return false;
    }
    const auto known = boost::urls::string_to_scheme(url.scheme);
    if (special && value == boost::urls::default_port(known)) return true;
    url.port = static_cast<std::uint16_t>(value);
    return true;
  }

  bool parse_file_authority_and_path() {
    url.host = "";
    if (at_end() || !is_slash(rest[pos])) {
      parse_path(take_until("?#"));
      return true;
    }
    ++pos;
    if (at_end() || !is_slash(rest[pos])) {
      parse_path(take_until("?#"));
      return true;
    }
    ++pos;
    // Remembered so that a drive letter taken as host text can be read again as the start of the
    // path.
    const auto start = pos;
    const auto host_text = take_until("/\\?#");
    if (is_drive_letter(host_text)) {
      // "file://C:/x" names a drive, not a host.
      pos = start;
      parse_path(take_until("?#"));
      return true;
    }
    if (!host_text.empty()) {
      auto host = detail::parse_host(host_text, true);
      if (!host) return false;
      url.host = (*host == "localhost") ? "" : std::move(*host);
    }
    if (!at_end() && is_slash(rest[pos])) ++pos;
    parse_path(take_until("?#"));
    return true;
  }

  bool parse_hierarchy() {
    if (file) return parse_file_authority_and_path();
    if (special) {
      // Browsers accept any run of slashes (or none) before a special host.
      while (!at_end() && is_slash(rest[pos])) ++pos;
      if (!parse_authority()) return false;
      if (!at_end() && is_slash(rest[pos])) ++pos;
      parse_path(take_until("?#"));
      return true;
    }
    if (rest.substr(pos).starts_with("//")) {
      pos += 2;
      if (!parse_authority()) return false;
      if (!at_end() && rest[pos] == '/') {
        ++pos;
        parse_path(take_until("?#"));
      }
      return true;
    }
    if (!at_end() && rest[pos] == '/') {
      ++pos;
      parse_path(take_until("?#"));
      return true;
    }
    // "mailto:x@y": an opaque path, kept as written.
    url.path = percent_encode(take_until("?#"), detail::kC0ControlSet);
    return true;
  }

  // The query is read first and stops at '#', so a '?' inside the fragment stays part of it. A
  // bare '?' sets an empty query, which differs from none.
  void parse_query_and_fragment() {
    if (!at_end() && rest[pos] == '?') {
      ++pos;
      url.query = percent_encode(take_until("#"), special ? detail::kSpecialQuerySet : detail::kQuerySet);
    }
    if (!at_end() && rest[pos] == '#') {
      ++pos;
      url.fragment = percent_encode(rest.substr(pos), detail::kFragmentSet);
      pos = rest.size();
    }
  }
};

}  // namespace

std::optional<Url> parse_absolute(std::string_view text) {
  const auto input = clean_input(text);
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < input.size() && is_scheme_char(input[colon])) ++colon;
  if (colon == input.size() || input[colon] != ':') return std::nullopt;

  Parser p;
  p.rest = std::string_view(input).substr(colon + 1);
  for (char c : std::string_view(input).substr(0, colon)) p.url.scheme.push_back(ascii_lower(c));
  const auto known = boost::urls::string_to_scheme(p.url.scheme);
  // Boost.URL's list of known schemes decides what is special; a scheme it does not know takes the
  // generic rules.
  p.special = known != boost::urls::scheme::none && known != boost::urls::scheme::unknown;
  p.file = known == boost::urls::scheme::file;

  if (!p.parse_hierarchy()) return std::nullopt;
  p.parse_query_and_fragment();
  return std::move(p.url);
}

bool is_loopback(const Url& url) {
  if (!url.host) return false;
  const std::string& host = *url.host;
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes every IPv4 address as four decimals; a domain name may merely
  // begin with "127.".
  if (!host.starts_with("127.")) return false;
  // Only digits and exactly three dots count, so "127.example.com" is refused at its first letter.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool is_loopback_url(std::string_view text) {
  const auto parsed = parse_absolute(text);
  return parsed && is_loopback(*parsed);
}

namespace {

// 127.0.0.0/8 (loopback), 0.0.0.0/8 ("this network", which reaches this machine), 169.254.0.0/16.
bool is_local_v4(std::uint32_t address) {
  // The first octet sits in the top byte; 0xA9FE is 169 and 254.
  const std::uint32_t first = address >> 24;
  return first == 127 || first == 0 || (address >> 16) == 0xA9FE;
}

}  // namespace

bool is_local_host(const Url& url) {
  if (!url.host || url.host->empty()) return false;
  std::string_view host = *url.host;
  if (host.front() == '[' && host.back() == ']') {
    auto v6 = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!v6) return false;
    if (v6->is_loopback() || v6->is_unspecified()) return true;
    const auto bytes = v6->to_bytes();
    // The mask keeps the top two bits of the second byte, making ten with the first: fe9a matches,
    // since 0x9A & 0xC0 is 0x80, and fec0 does not.
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if (!v6->is_v4_mapped()) return false;
    return is_local_v4(std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 | std::uint32_t{bytes[14]} << 8 |
                       bytes[15]);
  }
  // The parser writes every IPv4 address, in whatever form it was given, as four decimals.
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return is_local_v4(v4->to_uint());
  if (host.back() == '.') host.remove_suffix(1);  // "localhost." is localhost
  return host == "localhost" || host.ends_with(".localhost");
}

bool is_resource_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

bool host_within(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty() || !text::ends_with_ascii_ci(host, domain)) return false;
  // Equal sizes mean a full match; otherwise the host is longer and the index is valid. For
  // "badexample.com" and "example.com" it is 14 - 11 - 1 = 2, a 'd' and not a dot.
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace vorlix::url
