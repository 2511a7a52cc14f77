/*
 * Builds the content-security policies and fills the cloud API base into the boot page. Both
 * policies pass through connect_sources, directives and join_csp and differ in their connect-src
 * groups, while the cloud origin affects img-src alone. web_origin reduces a full address to the
 * short form that a policy can name.
 */
#include "page_policy.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlix/url/url.h"

namespace vorlix::desktop {
namespace {

// Keeps the given order: default-src with 'self' followed by a second directive gives "default-src
// 'self'; connect-src ...". Sources are joined as they stand, so none may hold a space or a
// semicolon.
std::string join_csp(const std::vector<std::pair<std::string, std::vector<std::string>>>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> directives(std::vector<std::string> connect,
                                                                        std::string_view cloud_origin) {
  // An empty origin falls back to the cloud API host, so img-src does not end in an empty source.
  const std::string cloud = cloud_origin.empty() ? fmt::format("https://{}", kCloudApiHost) : std::string(cloud_origin);
  return {
      {"default-src", {"'self'"}},
      {"connect-src", std::move(connect)},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src",
       {"'self'", "data:", fmt::format("https://{}", kPackageCdnHost), fmt::format("https://{}", kStaticCdnHost),
        fmt::format("https://{}", kWebServicesHost), cloud}},
  };
}

// The page's connect sources, in groups that both policies share (each keeps its own order).
using Sources = std::vector<std::string>;

Sources loopback_sources() {
  return {"'self'", "http://127.0.0.1:*", "ws://127.0.0.1:*", "http://localhost:*", "ws://localhost:*"};
}

Sources ipc_sources() { return {"ipc:", "http://ipc.localhost"}; }

Sources cloud_sources() {
  return {fmt::format("https://{}", kCloudApiHost), fmt::format("wss://{}", kCloudApiHost),
          fmt::format("https://{}", kSignInHost)};
}

Sources gateway_sources() { return {"http://localhost:18789", "ws://localhost:18789"}; }

// The front end's own development servers.
Sources development_server_sources() {
  return {"http://localhost:1420", "http://localhost:4200", "ws://localhost:4200", "http://localhost:4100",
          "http://localhost:4000"};
}

Sources connect_sources(std::initializer_list<Sources> groups) {
  Sources all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

// The boot page must hold this text byte for byte: with other spacing, or a content value already
// filled in, with_api_base finds nothing and returns the page unchanged.
constexpr std::string_view kApiBaseMeta = R"(<meta name="vorlix-api-base" content="">)";

// Escapes text for a double-quoted attribute. Each input character is looked at once, so the
// ampersand of an entity just written is not escaped again.
std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string production_csp(std::string_view cloud_origin) {
  return join_csp(directives(connect_sources({loopback_sources(), ipc_sources(), cloud_sources(), gateway_sources()}),
                             cloud_origin));
}

std::string development_csp(std::string_view cloud_origin) {
  return join_csp(directives(connect_sources({loopback_sources(), cloud_sources(), ipc_sources(),
                                              development_server_sources(), gateway_sources(),
                                              {fmt::format("https://{}", kDevelopmentHost)}}),
                             cloud_origin));
}

// The choice is made at compile time; both policies can still be called by name in either build.
std::string active_csp(std::string_view cloud_origin) {
#ifdef VORLIX_DEVELOPMENT_BUILD
  return development_csp(cloud_origin);
#else
  return production_csp(cloud_origin);
#endif
}

std::string web_origin(std::string_view address) {
  const auto url = url::parse_absolute(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) return {};
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += fmt::format(":{}", *url->port);
  return origin;
}

std::string with_api_base(std::string page, std::string_view api_base) {
  const auto at = page.find(kApiBaseMeta);
  if (at == std::string::npos) return page;
  const std::string filled = R"(<meta name="vorlix-api-base" content=")" + attribute_text(api_base) + R"(">)";
  // Replaces the first match only, over the length of the empty element, so the text around it
  // stays as it was.
  page.replace(at, kApiBaseMeta.size(), filled);
  return page;
}

}  // namespace vorlix::desktop
