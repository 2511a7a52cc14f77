#pragma once
// Answers a request path of the embedded web app: files by path, every other route with the
// boot page, and for pages a content-security policy that allows exactly what they carry.

#include <optional>
#include <string>
#include <string_view>

#include "vorlix/embedded_assets/asset_table.h"
#include "vorlix/error/error.h"

namespace vorlix::embedded_assets {

// Where page placeholders are replaced by a fresh nonce per response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VORLIX_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__VORLIX_SCRIPT_NONCE__";

struct Served {
  std::string body;
  std::string mime_type;
  // Set for pages (".html"): the configured policy with the page's nonces and hashes added.
  // Unset for every other file, and for a page whose policy comes out empty.
  std::optional<std::string> csp;
  // The key whose bytes were served ("/index.html" for a client-side route).
  std::string served_key;
};

// `request_path` is the URL path alone (no query or fragment), still percent-encoded.
// Fails with "asset not found: <request_path>" only when not even the boot page can be read.
Result<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view configured_csp);

}  // namespace vorlix::embedded_assets
