#pragma once
// The shape of a DevTools WebSocket URL that may be connected to: plain ws on the very
// host and port that were asked, and one target id after the target path, nothing more
// (library-internal).

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace vorlix::cdp::detail {

inline constexpr std::string_view kBrowserPath = "/devtools/browser/";
inline constexpr std::string_view kPagePath = "/devtools/page/";

inline std::uint16_t port_or_default(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  switch (url.scheme_id()) {
    case boost::urls::scheme::http:
    case boost::urls::scheme::ws:
      return 80;
    case boost::urls::scheme::https:
    case boost::urls::scheme::wss:
      return 443;
    default:
      return 0;
  }
}

// Letters, digits, '-' and '_': a UUID or a target id, never a dot segment or an
// escaped character.
inline bool plain_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// ws://<host>:<port><prefix><id>, with no user, query or fragment.
inline bool names_target(const boost::urls::url_view& ws, std::string_view host, std::uint16_t port,
                         std::string_view prefix) {
  if (ws.scheme_id() != boost::urls::scheme::ws) return false;
  if (ws.has_userinfo() || ws.has_query() || ws.has_fragment()) return false;
  if (ws.encoded_host() != host || port_or_default(ws) != port) return false;
  std::string_view path = ws.encoded_path();
  if (!path.starts_with(prefix)) return false;
  return plain_id(path.substr(prefix.size()));
}

}  // namespace vorlix::cdp::detail
