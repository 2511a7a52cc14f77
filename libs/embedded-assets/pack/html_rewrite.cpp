#include "html_rewrite.h"

#include <algorithm>

#include "vorlix/text/ascii.h"

namespace vorlix::embedded_assets::pack {

using text::ascii_lower;
using text::is_ascii_alpha;
using text::is_ascii_space;
using text::starts_with_ascii_ci;

namespace {

// A tokeniser for the pages a bundler writes, not a full HTML parser. Its limits:
// - comments, doctypes, processing instructions and end tags are copied up to the next '>'
//   ("-->" for comments), without looking at quotes inside them;
// - the text of script, style, textarea and title runs to the first matching end tag; the
//   script-data escape states ("<!--" ... "<script" inside a script) are not modelled;
// - elements inside <template>, <svg> or <math> are treated like any other element;
// - a start tag without its closing '>' is copied unchanged and ends the page.

constexpr std::string_view kStyleNonceAttribute = R"( nonce="__VORLIX_STYLE_NONCE__")";

// Index just past the first `terminator` at or after `from`; the end of the text when missing.
std::size_t past(std::string_view text, std::size_t from, std::string_view terminator) {
  const std::size_t at = text.find(terminator, from);
  return at == std::string_view::npos ? text.size() : at + terminator.size();
}

// Where "</name" starts, followed by white space, '/' or '>'; the end of the text when missing.
std::size_t end_tag_of(std::string_view text, std::size_t from, std::string_view name) {
  const std::string opener = "</" + std::string(name);
  for (std::size_t at = text.find("</", from); at != std::string_view::npos; at = text.find("</", at + 2)) {
    if (!starts_with_ascii_ci(text.substr(at), opener)) continue;
    const std::size_t after = at + opener.size();
    if (after == text.size() || is_ascii_space(text[after]) || text[after] == '/' || text[after] == '>') return at;
  }
  return text.size();
}

struct StartTag {
  std::size_t name_end;  // just past the tag name
  std::size_t end;       // just past '>', or npos when the tag never closes
  std::string name;      // lower case
  bool has_src = false;
};

StartTag read_start_tag(std::string_view text, std::size_t lt) {
  StartTag tag{};
  std::size_t at = lt + 1;
  while (at < text.size() && !is_ascii_space(text[at]) && text[at] != '/' && text[at] != '>') ++at;
  tag.name_end = at;
  tag.name = ascii_lower(text.substr(lt + 1, at - lt - 1));
  tag.end = std::string_view::npos;
  while (at < text.size()) {
    while (at < text.size() && (is_ascii_space(text[at]) || text[at] == '/')) ++at;
    if (at == text.size()) break;
    if (text[at] == '>') {
      tag.end = at + 1;
      break;
    }
    const std::size_t name_start = at++;  // a first '=' belongs to the name
    while (at < text.size() && !is_ascii_space(text[at]) && text[at] != '/' && text[at] != '>' && text[at] != '=') ++at;
    if (ascii_lower(text.substr(name_start, at - name_start)) == "src") tag.has_src = true;
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    if (at == text.size() || text[at] != '=') continue;
    ++at;
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      at = past(text, at + 1, std::string_view(&text[at], 1));
    } else {
      while (at < text.size() && !is_ascii_space(text[at]) && text[at] != '>') ++at;
    }
  }
  return tag;
}

bool has_raw_text(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title";
}

}  // namespace

RewrittenPage rewrite_page(std::string_view html) {
  RewrittenPage page;
  page.text.reserve(html.size() + kStyleNonceAttribute.size() * 2);
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t lt = html.find('<', at);
    if (lt == std::string_view::npos) break;
    page.text.append(html.substr(at, lt - at));

    std::size_t next;
    if (html.substr(lt).starts_with("<!--")) {
      next = past(html, lt + 4, "-->");
    } else if (lt + 1 < html.size() && (html[lt + 1] == '!' || html[lt + 1] == '?' || html[lt + 1] == '/')) {
      next = past(html, lt + 1, ">");
    } else if (lt + 1 < html.size() && is_ascii_alpha(html[lt + 1])) {
      const StartTag tag = read_start_tag(html, lt);
      if (tag.end == std::string_view::npos) {
        at = lt;
        break;
      }
      page.text.append(html.substr(lt, tag.name_end - lt));
      if (tag.name == "style") page.text.append(kStyleNonceAttribute);
      page.text.append(html.substr(tag.name_end, tag.end - tag.name_end));
      next = tag.end;
      if (has_raw_text(tag.name)) {
        const std::size_t close = end_tag_of(html, tag.end, tag.name);
        if (tag.name == "script" && !tag.has_src) page.inline_scripts.emplace_back(html.substr(tag.end, close - tag.end));
        page.text.append(html.substr(tag.end, close - tag.end));
        next = close;
      }
      at = next;
      continue;
    } else {
      next = lt + 1;
    }
    page.text.append(html.substr(lt, next - lt));
    at = next;
  }
  page.text.append(html.substr(std::min(at, html.size())));
  return page;
}

}  // namespace vorlix::embedded_assets::pack
