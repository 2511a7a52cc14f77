/*
 * Answers a request path with an asset, its MIME type and, for pages, a policy. The path becomes a
 * table key, candidates are tried in order, and the first that decompresses is served. Only a
 * served key ending in ".html" has its text repaired, its nonces filled and its policy built.
 */
#include "vorlix/embedded_assets/serve.h"

#include <array>

#include "content_policy.h"
#include "mime_type.h"
#include "vorlix/text/percent.h"
#include "vorlix/text/utf8.h"

namespace vorlix::embedded_assets {
namespace {

constexpr std::string_view kBootPage = "/index.html";

// "/accounts/" and "/accounts" name the same thing; "" and "/" the boot page.
std::string lookup_key(std::string_view request_path) {
  // The slash is removed before decoding, so an encoded "%2F" at the end stays.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = text::utf8_lossy(text::percent_decode(request_path));
  if (path.empty()) return std::string(kBootPage);
  if (path.starts_with('/')) path.erase(0, 1);
  return "/" + path;
}

}  // namespace

Result<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view configured_csp) {
  const std::string key = lookup_key(request_path);

  // Client-side routes have no file of their own: they all end at the boot page.
  const std::array candidates{key, key + ".html", key + "/index.html", std::string(kBootPage)};
  Served served;
  std::optional<std::string> bytes;
  for (const auto& candidate : candidates) {
    bytes = get(table, candidate);
    if (bytes) {
      served.served_key = candidate;
      break;
    }
  }
  if (!bytes) return fail("asset not found: " + std::string(request_path));

  served.mime_type = std::string(detail::mime_type_for(key, *bytes));
  if (served.served_key.ends_with(".html")) {
    served.body = text::utf8_lossy(*bytes);
    // Hashes belong to the file found, not to the path requested.
    const auto hashes = hashes_for(table, served.served_key);
    auto policy = detail::policy_for_page(served.body, configured_csp, hashes);
    if (!policy) return std::unexpected(policy.error());
    if (!policy->empty()) served.csp = std::move(*policy);
  } else {
    served.body = std::move(*bytes);
  }
  return served;
}

}  // namespace vorlix::embedded_assets
