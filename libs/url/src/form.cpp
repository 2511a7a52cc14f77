/*
 * Turns form-encoded query text into decoded pairs and writes names and values back in the same
 * notation. Reading splits on '&' and '=' while the text is still encoded and decodes both sides
 * afterwards, so an escaped separator stays part of its name or value. Appending edits the
 * caller's text and uses the URL parser only as a check, so the rest of the link keeps its
 * spelling.
 */
#include "vorlix/url/form.h"

#include "vorlix/text/percent.h"
#include "vorlix/url/url.h"

namespace vorlix::url {
namespace {

std::string decode_form_text(std::string_view text) {
  std::string spaced(text);
  // '+' is replaced before decoding so that an escaped plus survives: "a+b%2Bc" gives "a b+c".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return text::percent_decode(spaced);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // start may equal the size, after a trailing '&' or for an empty query; that last item is empty
  // and skipped, and start then passes the end.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const auto item = query.substr(start, amp - start);
    start = amp + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const auto name = item.substr(0, eq);
    // Only the first '=' separates, so "a=b=c" is "a" with "b=c".
    const auto value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    pairs.emplace_back(decode_form_text(name), decode_form_text(value));
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                      b == '-' || b == '.' || b == '_';
    if (kept) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<std::string> append_query_pair(std::string_view url, std::string_view name, std::string_view value) {
  if (!parse_absolute(url)) return std::nullopt;
  // The first '#' starts the fragment; a '?' before it starts the query.
  const auto hash = url.find('#');
  const auto head = url.substr(0, hash);
  const auto tail = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  std::string out(head);
  const auto mark = head.find('?');
  if (mark == std::string_view::npos) {
    out += '?';
  } else if (mark + 1 < head.size()) {
    out += '&';
  }
  out += form_encode(name);
  out += '=';
  out += form_encode(value);
  out += tail;
  return out;
}

}  // namespace vorlix::url
