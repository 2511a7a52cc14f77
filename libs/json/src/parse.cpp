// A strict JSON reader. Files written by other tools are read elsewhere by a
// serde_json-style reader, so acceptance, number kinds, error wording and error
// positions all follow that reader: a file this one rejects must be rejected there
// with the same text, and the other way round.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"

namespace vorlix::json {
namespace {

// Objects up to this many keys look up duplicates by scanning; larger ones keep
// a hash index so a big object does not cost quadratic time.
constexpr std::size_t kLinearKeyScan = 16;

constexpr std::uint32_t kReplacement = 0xFFFD;

struct SyntaxError {
  std::string text;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

class TextReader {
 public:
  // The reference reader counts down from 128 and fails when the count reaches
  // zero, so 127 nested containers pass and the 128th fails.
  TextReader(std::string_view text, ParseOptions options)
      : s_(text), options_(options), depth_budget_(std::max(options.max_depth, 0) + 1) {}

  Json read_document() {
    Json value;
    parse_value(value);
    if (skip_whitespace() != kEof) peek_error("trailing characters");
    return value;
  }

 private:
  static constexpr int kEof = -1;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEof; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : kEof; }

  int skip_whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }

  // Positions follow the reference reader: an error about a byte already
  // consumed points at that byte, one about a peeked byte points at the peeked
  // byte; both are capped at the end of the text.
  [[noreturn]] void fail_at(std::size_t index, std::string_view message) const {
    std::string_view before = s_.substr(0, index);
    std::size_t last_newline = before.rfind('\n');
    std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    std::size_t column = index - line_start;
    throw SyntaxError{std::string(message) + " at line " + std::to_string(line) + " column " +
                      std::to_string(column)};
  }
  [[noreturn]] void error(std::string_view message) const { fail_at(i_, message); }
  [[noreturn]] void peek_error(std::string_view message) const {
    fail_at(std::min(s_.size(), i_ + 1), message);
  }

  void parse_value(Json& out) {
    int c = skip_whitespace();
    switch (c) {
      case kEof:
        peek_error("EOF while parsing a value");
      case 'n':
        ++i_;
        parse_ident("ull");
        out = nullptr;
        return;
      case 't':
        ++i_;
        parse_ident("rue");
        out = true;
        return;
      case 'f':
        ++i_;
        parse_ident("alse");
        out = false;
        return;
      case '-':
        ++i_;
        parse_number(false, out);
        return;
      case '"':
        ++i_;
        out = parse_string();
        return;
      case '[':
        enter_container();
        ++i_;
        parse_array(out);
        ++depth_budget_;
        return;
      case '{':
        enter_container();
        ++i_;
        parse_object(out);
        ++depth_budget_;
        return;
      default:
        if (is_digit(c)) {
          parse_number(true, out);
          return;
        }
        peek_error("expected value");
    }
  }

  void enter_container() {
    if (--depth_budget_ == 0) peek_error("recursion limit exceeded");
  }

  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      int c = next();
      if (c == kEof) error("EOF while parsing a value");
      if (c != static_cast<unsigned char>(expected)) error("expected ident");
    }
  }

  void parse_array(Json& out) {
    out = Json::array();
    bool first = true;
    for (;;) {
      int c = skip_whitespace();
      if (c == ']') {
        ++i_;
        return;
      }
      if (c == ',' && !first) {
        ++i_;
        c = skip_whitespace();
      } else if (c == kEof) {
        peek_error("EOF while parsing a list");
      } else if (first) {
        first = false;
      } else {
        peek_error("expected `,` or `]`");
      }
      if (c == ']') peek_error("trailing comma");
      if (c == kEof) peek_error("EOF while parsing a value");
      Json element;
      parse_value(element);
      out.push_back(std::move(element));
    }
  }

  // The object's own storage keeps its keys const, so each time it grew it would copy
  // every member with all it holds; the members gather in a list they move through and
  // enter the object once, in their order.
  using Members = std::vector<std::pair<std::string, Json>>;

  void parse_object(Json& out) {
    out = Json::object();
    Members members;
    std::unordered_map<std::string, std::size_t> index;  // filled once the object grows
    bool first = true;
    for (;;) {
      int c = skip_whitespace();
      if (c == '}') {
        ++i_;
        auto& object = out.get_ref<Json::object_t&>();
        object.reserve(members.size());
        for (auto& [key, value] : members) object.emplace_back(std::move(key), std::move(value));
        return;
      }
      if (c == ',' && !first) {
        ++i_;
        c = skip_whitespace();
      } else if (c == kEof) {
        peek_error("EOF while parsing an object");
      } else if (first) {
        first = false;
      } else {
        peek_error("expected `,` or `}`");
      }
      if (c == '}') peek_error("trailing comma");
      if (c == kEof) peek_error("EOF while parsing a value");
      if (c != '"') peek_error("key must be a string");
      ++i_;
      std::string key = parse_string();

      std::size_t existing = find_key(members, index, key);
      if (existing != kNotFound && options_.duplicates == Duplicates::reject) {
        error("duplicate field `" + key + "`");
      }

      c = skip_whitespace();
      if (c == ':') {
        ++i_;
      } else if (c == kEof) {
        peek_error("EOF while parsing an object");
      } else {
        peek_error("expected `:`");
      }

      Json value;
      parse_value(value);
      if (existing != kNotFound) {
        (members.begin() + static_cast<std::ptrdiff_t>(existing))->second = std::move(value);  // later value wins, in place
        continue;
      }
      members.emplace_back(key, std::move(value));
      if (!index.empty()) {
        index.emplace(std::move(key), members.size() - 1);
      } else if (members.size() > kLinearKeyScan) {
        std::size_t k = 0;
        for (const auto& member : members) index.emplace(member.first, k++);
      }
    }
  }

  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  static std::size_t find_key(const Members& members,
                              const std::unordered_map<std::string, std::size_t>& index,
                              const std::string& key) {
    if (!index.empty()) {
      auto it = index.find(key);
      return it == index.end() ? kNotFound : it->second;
    }
    std::size_t k = 0;
    for (const auto& member : members) {
      if (member.first == key) return k;
      ++k;
    }
    return kNotFound;
  }

  // ---- strings ----

  std::string parse_string() {
    std::string out;
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) error("EOF while parsing a string");
      char c = s_[i_];
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (c == '"') {
        if (!text::valid_utf8(out)) error("invalid unicode code point");
        return out;
      }
      if (c != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
      parse_escape(out);
      start = i_;
    }
  }

  void parse_escape(std::string& out) {
    int c = next();
    switch (c) {
      case kEof:
        error("EOF while parsing a string");
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default:
        error("invalid escape");
    }
    std::uint32_t n1 = decode_hex_escape();
    const bool replace = options_.lone_surrogates == LoneSurrogates::replace;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
      if (!replace) error("lone leading surrogate in hex escape");
      text::append_utf8(out, kReplacement);
      return;
    }
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      text::append_utf8(out, n1);
      return;
    }
    if (replace) {
      // Paired when a trailing surrogate escape follows at once; otherwise whatever
      // follows is read on its own.
      if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        const std::size_t after_lead = i_;
        i_ += 2;
        std::uint32_t n2 = decode_hex_escape();
        if (n2 >= 0xDC00 && n2 <= 0xDFFF) {
          text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
          return;
        }
        i_ = after_lead;
      }
      text::append_utf8(out, kReplacement);
      return;
    }
    // A leading surrogate must be followed directly by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
      int p = peek();
      if (p == kEof) error("EOF while parsing a string");
      ++i_;
      if (p != expected) error("unexpected end of hex escape");
    }
    std::uint32_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  std::uint32_t decode_hex_escape() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      error("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = text::hex_digit_value(s_[i_]);
      ++i_;
      if (v < 0) error("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
  }

  // ---- numbers ----

  // Called with the sign already consumed. Integers that fit stay integers;
  // everything else becomes a double, with the same errors (and positions) as
  // the reference reader's digit-by-digit scanner.
  void parse_number(bool positive, Json& out) {
    const std::size_t start = i_;
    int c = next();
    if (c == kEof) error("EOF while parsing a value");
    if (!is_digit(c)) error("invalid number");
    const auto significand = scan_integer_part(c);
    int p = peek();
    if (significand && p != '.' && p != 'e' && p != 'E') {
      out = whole_number(positive, *significand);
      return;
    }
    if (p == '.') {
      scan_fraction();
      p = peek();
    }
    const std::size_t mantissa_end = i_;
    Exponent exponent;
    if (p == 'e' || p == 'E') exponent = scan_exponent();
    out = floating_number(positive, start, mantissa_end, exponent);
  }

  // The integer part's digits after the first one; its value while it fits 64 bits.
  std::optional<std::uint64_t> scan_integer_part(int first) {
    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    bool fits = true;
    if (first == '0') {
      if (is_digit(peek())) peek_error("invalid number");
      return significand;
    }
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) significand = significand * 10 + digit;
      ++i_;
    }
    if (!fits) return std::nullopt;
    return significand;
  }

  static Json whole_number(bool positive, std::uint64_t significand) {
    if (positive) return Json(significand);
    // "-0" keeps its sign as the float -0.0: as the integer 0 it would pass for an
    // unsigned value and come back from a round trip as "0".
    if (significand == 0) return Json(-0.0);
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Json(static_cast<std::int64_t>(0 - significand));
    }
    return Json(-static_cast<double>(significand));
  }

  // The '.' and the fraction's digits, at least one.
  void scan_fraction() {
    ++i_;
    if (!is_digit(peek())) {
      if (peek() == kEof) peek_error("EOF while parsing a value");
      peek_error("invalid number");
    }
    while (is_digit(peek())) ++i_;
  }

  struct Exponent {
    bool overflow = false;  // beyond 32 bits: scanning stopped at the digit that overflowed
    bool positive = true;
  };

  // The 'e' or 'E', a sign and the exponent's digits.
  Exponent scan_exponent() {
    Exponent exponent;
    ++i_;
    if (peek() == '+' || peek() == '-') exponent.positive = next() == '+';
    int d = next();
    if (d == kEof) error("EOF while parsing a value");
    if (!is_digit(d)) error("invalid number");
    std::int32_t exp = d - '0';
    while (is_digit(peek())) {
      int digit = next() - '0';
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        exponent.overflow = true;
        break;
      }
      exp = exp * 10 + digit;
    }
    return exponent;
  }

  // The number from `start` to here as a double.
  Json floating_number(bool positive, std::size_t start, std::size_t mantissa_end, const Exponent& exponent) {
    std::string_view mantissa = s_.substr(start, mantissa_end - start);
    bool zero = mantissa.find_first_of("123456789") == std::string_view::npos;
    if (exponent.overflow) {
      // An exponent beyond 32 bits: huge numbers fail right at that digit,
      // tiny ones are zero.
      if (!zero && exponent.positive) error("number out of range");
      while (is_digit(peek())) ++i_;
      return Json(positive ? 0.0 : -0.0);
    }
    std::string_view digits = s_.substr(start, i_ - start);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(mantissa, s_.substr(mantissa_end, i_ - mantissa_end)) > 0) {
        error("number out of range");
      }
      value = 0.0;
    } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      error("invalid number");
    }
    return Json(positive ? value : -value);
  }

  // Power of ten of the leading significant digit; only its sign matters, to tell
  // overflow from underflow when the conversion reports a range error.
  static long long decimal_magnitude(std::string_view mantissa, std::string_view exponent_part) {
    long long magnitude = 0;
    std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    std::size_t lead = int_part.find_first_not_of('0');
    if (lead != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - lead) - 1;
    } else if (dot != std::string_view::npos) {
      std::string_view frac = mantissa.substr(dot + 1);
      magnitude = -static_cast<long long>(frac.find_first_not_of('0')) - 1;
    }
    if (exponent_part.size() > 1) {
      std::string_view e = exponent_part.substr(1);
      bool negative = e.front() == '-';
      if (e.front() == '+' || e.front() == '-') e.remove_prefix(1);
      long long exp = 0;
      std::from_chars(e.data(), e.data() + e.size(), exp);
      magnitude += negative ? -exp : exp;
    }
    return magnitude;
  }

  std::string_view s_;
  ParseOptions options_;
  std::size_t i_ = 0;
  int depth_budget_;
};

}  // namespace

Result<Json> parse(std::string_view text, ParseOptions options) {
  try {
    return TextReader(text, options).read_document();
  } catch (const SyntaxError& e) {
    return fail(e.text);
  }
}

}  // namespace vorlix::json
