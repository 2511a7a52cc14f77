#pragma once
// The page's content-security policy: the configured one, with the nonces placed into the page
// and the hash sources it needs added to script-src and style-src.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/embedded_assets/asset_table.h"
#include "vorlix/error/error.h"

namespace vorlix::embedded_assets::detail {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Directives in their configured order; a repeated name keeps its first occurrence only, as
// browsers ignore the later ones.
using Policy = std::vector<Directive>;

Policy parse_policy(std::string_view text);
std::string serialise(const Policy& policy);

// Adds the nonces and hash texts to the named directive (appended at the end when missing),
// with 'self' ahead of them when the directive lacks it. No nonce and no hash: no change.
void allow(Policy& policy, std::string_view directive, std::span<const std::string> nonces,
           std::span<const std::string_view> hashes);

// Replaces every placeholder in `page`, from the start, with its own fresh nonce; returns them
// in page order.
Result<std::vector<std::string>> fill_nonces(std::string& page, std::string_view placeholder);

// Fills the page's nonces and returns the policy that allows them and the hash sources.
Result<std::string> policy_for_page(std::string& page, std::string_view configured,
                                    std::span<const HashSource> hashes);

}  // namespace vorlix::embedded_assets::detail
