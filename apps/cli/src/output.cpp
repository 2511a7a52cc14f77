#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace vorlix::cli {
namespace {

// Texts that are not UTF-8 (command-line words may be anything) are written with
// U+FFFD in place of the bad bytes.
std::string quoted(const std::string& text) {
  return json::Json(text).dump(-1, ' ', false, json::Json::error_handler_t::replace);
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

std::string pretty_json(const json::Json& value) {
  std::string out;
  write(value, 0, out);
  return out;
}

}  // namespace vorlix::cli
