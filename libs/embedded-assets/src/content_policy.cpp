/*
 * Builds the policy text for one page while writing nonces into that page. The configured text is
 * parsed into directives, then scripts and styles in turn have their placeholders filled and the
 * resulting nonces and matching hashes added, and the list is written back as text. The page is
 * changed in place, so it and the returned policy belong together: a nonce in one must appear in
 * the other.
 */
#include "content_policy.h"

#include <algorithm>

#include "nonce.h"
#include "vorlix/embedded_assets/serve.h"
#include "vorlix/text/ascii.h"

namespace vorlix::embedded_assets::detail {

using text::iequals_ascii;
using text::is_ascii_space;

namespace {

std::vector<std::string> split_on_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The pointer leads into the vector, so adding a directive may invalidate it. Names match whatever
// their case.
Directive* find(Policy& policy, std::string_view name) {
  const auto it = std::ranges::find_if(policy, [&](const Directive& d) { return iequals_ascii(d.name, name); });
  return it == policy.end() ? nullptr : &*it;
}

}  // namespace

Policy parse_policy(std::string_view text) {
  Policy policy;
  std::size_t start = 0;
  while (start <= text.size()) {
    // For the last segment find returns npos; without the clamp, end + 1 would wrap to 0 and the
    // loop would start over.
    const std::size_t end = std::min(text.find(';', start), text.size());
    auto words = split_on_space(text.substr(start, end - start));
    // Empty segments, as in ";;" or after a final ';', yield no words and are dropped.
    if (!words.empty() && find(policy, words.front()) == nullptr) {
      Directive directive{std::move(words.front()), {}};
      directive.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      policy.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return policy;
}

std::string serialise(const Policy& policy) {
  std::string out;
  for (const auto& directive : policy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += ' ' + source;
  }
  return out;
}

void allow(Policy& policy, std::string_view name, std::span<const std::string> nonces,
           std::span<const std::string_view> hashes) {
  // Without this return, a page with nothing to allow would still gain a directive holding just
  // 'self'.
  if (nonces.empty() && hashes.empty()) return;
  Directive* directive = find(policy, name);
  if (directive == nullptr) directive = &policy.emplace_back(Directive{std::string(name), {}});
  auto& sources = directive->sources;
  if (std::ranges::none_of(sources, [](const std::string& s) { return iequals_ascii(s, "'self'"); })) {
    sources.emplace_back("'self'");
  }
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  // Hashes are not compared with those present, so one already configured appears twice.
  for (const auto hash : hashes) sources.emplace_back(hash);
}

// The placeholder must not be empty, since an empty one would match forever. After an error the
// page may be partly filled and must not be served.
Result<std::vector<std::string>> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    auto nonce = fresh_nonce();
    if (!nonce) return std::unexpected(nonce.error());
    page.replace(at, placeholder.size(), *nonce);
    // Resume behind the inserted nonce, and read its length before the move below empties it.
    at += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

Result<std::string> policy_for_page(std::string& page, std::string_view configured,
                                    std::span<const HashSource> hashes) {
  Policy policy = parse_policy(configured);
  struct Family {
    HashKind kind;
    std::string_view directive, placeholder;
  };
  // Scripts come first, so a missing script-src is appended ahead of a missing style-src.
  for (const Family family : {Family{HashKind::script, "script-src", kScriptNoncePlaceholder},
                              Family{HashKind::style, "style-src", kStyleNoncePlaceholder}}) {
    std::vector<std::string_view> texts;
    for (const auto& hash : hashes) {
      if (hash.kind == family.kind) texts.push_back(hash.text);
    }
    auto nonces = fill_nonces(page, family.placeholder);
    if (!nonces) return std::unexpected(nonces.error());
    allow(policy, family.directive, *nonces, texts);
  }
  return serialise(policy);
}

}  // namespace vorlix::embedded_assets::detail
