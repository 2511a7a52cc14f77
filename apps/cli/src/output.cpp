#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "vorlix/text/utf8.h"

namespace vorlix::cli {
namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, which some terminals act on
// as they do on ESC [).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// A control character as JSON escapes it: the short forms, else \u and four hex digits.
void append_escape(char32_t c, std::string& out) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(c >> 4) & 0xf];
  out += kHex[c & 0xf];
}

// Texts that are not UTF-8 (command-line words may be anything) are written with
// U+FFFD in place of the bad bytes. The JSON writer escapes U+0000 to U+001F; DEL and
// the C1 controls are escaped here.
std::string quoted(const std::string& text) {
  const std::string dumped = json::Json(text).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(dumped[i]);
    // The dump is UTF-8: 0xC2 only ever leads a two-byte character.
    if (byte == 0xc2 && i + 1 < dumped.size() && is_control(static_cast<unsigned char>(dumped[i + 1]))) {
      append_escape(static_cast<unsigned char>(dumped[++i]), out);
    } else if (byte == 0x7f) {
      append_escape(byte, out);
    } else {
      out += dumped[i];
    }
  }
  return out;
}

void write(const json::Json& value, int depth, std::string& out) {
  const auto indent = [&out](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  switch (value.type()) {
    case json::Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // std::string orders its bytes as unsigned values: byte order.
      std::vector<std::pair<const std::string*, const json::Json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(depth + 1);
        out += quoted(*members[i].first);
        out += ": ";
        write(*members[i].second, depth + 1, out);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += '}';
      return;
    }
    case json::Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < value.size(); ++i) {
        indent(depth + 1);
        write(value[i], depth + 1, out);
        out += i + 1 < value.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += ']';
      return;
    }
    case json::Json::value_t::string:
      out += quoted(value.get_ref<const std::string&>());
      return;
    case json::Json::value_t::number_float:
      out += float_text(value.get<double>());
      return;
    case json::Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case json::Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case json::Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::Json::value_t::null:
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";

  // The shortest digits that read back to the same value, d.ddde±x.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // value = 0.digits × 10^point
  const long length = static_cast<long>(digits.size());
  const long point = exponent + 1L;
  if (point >= length && point <= 16) {  // 1234e7 → 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {  // 1234e-2 → 12.34
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {  // 1234e-6 → 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {  // 1e30, 1.234e33, 1.5e-7
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string visible_text(std::string_view text) {
  const std::string valid = text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    const auto c = text::decode_utf8(rest);
    const std::size_t length = c ? c->length : 1;
    if (c && is_control(c->code_point)) {
      append_escape(c->code_point, out);
    } else {
      out.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  return out;
}

std::string pretty_json(const json::Json& value) {
  std::string out;
  write(value, 0, out);
  return out;
}

}  // namespace vorlix::cli
