#pragma once
// What the packer changes in a page before storing it: a nonce placeholder on every inline
// style element, and the text of every inline script, for hashing.

#include <string>
#include <string_view>
#include <vector>

namespace vorlix::embedded_assets::pack {

struct RewrittenPage {
  std::string text;
  // The exact text between each inline script's start tag and its end tag, in page order.
  std::vector<std::string> inline_scripts;
};

RewrittenPage rewrite_page(std::string_view html);

}  // namespace vorlix::embedded_assets::pack
