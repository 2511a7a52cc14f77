// What a line from outside the program may carry into the log. A page reports whatever
// it holds (a request's body, a header, a URL, an error's text), so no list of field
// names can be complete: the page sends its own message and the failure's words, never
// the objects it passes along, and this is the second layer. A line keeps its words,
// numbers, paths and error texts; it loses, by shape rather than by name:
//   - the value of every name that says it holds a secret, in any spelling or case
//     ("newPassword", "imap_password", "X-Auth-Token", "otpSecret", "smsCode") or in the
//     interface's language ("密码"), whether the line is JSON, JSON inside a JSON string,
//     escaped or URL-encoded JSON, a query, a header, a printed array ("[password] =>"),
//     a list of names and values or a name and a value given apart ({"key": "auth",
//     "value": …});
//   - a form field's value, a URL's user and password (with a scheme or without), an
//     `Authorization` value and the credentials after "Bearer" or "Basic";
//   - every long opaque value wherever it stands (a JWT, a hex or base64 key).
// The work is linear in the line's length: JSON that cannot be read is tried at a
// bounded number of places per line, JSON that is read is consumed, and JSON is nested
// at most a few levels.

#include "vorlix/log/file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlix/json/json.h"
#include "vorlix/text/ascii.h"

namespace vorlix::log {
namespace {

constexpr std::string_view kCleared = "***";
constexpr auto npos = std::string_view::npos;

// Places in one line where JSON that cannot be read is tried (its bracket's end looked
// for up to the line's end); JSON that is read is consumed and costs nothing more.
constexpr int kJsonReads = 32;
// JSON held in a string of JSON held in a string ...: deeper ones are read as text.
constexpr int kMaxNesting = 4;
// `token 'x'`: how far the closing quote of a value without a separator may be.
constexpr std::size_t kBareQuotedReach = 256;

// A name whose letters (case and separators aside) hold one of these names a secret:
// "pass" covers password and passwd, "otp" covers totp.
constexpr std::array<std::string_view, 14> kSecretParts = {
    "pass", "pwd", "secret", "token", "key", "cookie", "jwt", "otp", "seed", "code", "auth", "credential", "session",
    "bearer"};

// Names a page writes in the interface's own language: password, pass phrase, token,
// key, verification code, credential, session, authorisation.
constexpr std::array<std::string_view, 13> kSecretWords = {"密码", "口令", "令牌", "密钥", "秘钥", "验证码", "校验码",
                                                           "动态码", "凭证", "凭据", "会话", "授权", "暗号"};

struct Name {
  bool secret = false;
  bool code_only = false;  // names a code and nothing else ("code", "statusCode", "smsCode")
  bool cookie = false;     // a cookie header: its value runs to the end of the line
  bool auth = false;       // an authorization value: a scheme word and its credentials
};

Name name_of(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (text::is_ascii_alpha(c) || text::is_ascii_digit(c)) folded.push_back(text::ascii_lower(c));
  }
  Name name;
  bool other = false;
  for (auto part : kSecretParts) {
    if (folded.find(part) == std::string::npos) continue;
    name.secret = true;
    other = other || part != "code";
    name.cookie = name.cookie || part == "cookie";
    name.auth = name.auth || part == "auth";
  }
  for (auto word : kSecretWords) {
    if (key.find(word) == std::string_view::npos) continue;
    name.secret = true;
    other = true;
  }
  name.code_only = name.secret && !other;
  return name;
}

// The secret word of the interface's language that starts at `at`, or none.
std::string_view secret_word_at(std::string_view s, std::size_t at) {
  for (auto word : kSecretWords) {
    if (s.substr(at).starts_with(word)) return word;
  }
  return {};
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_upper_or_underscore(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return text::is_ascii_digit(c); }
bool is_alpha(char c) { return text::is_ascii_alpha(c); }

// What a secret's name may still carry: no value, or a yes or no. A name that says only
// "code" may also carry a status or error code: an integer of at most three digits
// ("404") or an upper-case name with underscores ("ERR_NETWORK"); a one-time code has
// more digits, an authorisation code is opaque.
bool may_keep(const Name& name, std::string_view value) {
  if (value.empty() || value == "null" || value == "true" || value == "false") return true;
  if (!name.code_only) return false;
  if (value.size() <= 3 && all_of(value, is_digit)) return true;
  return value.find('_') != npos && value.front() != '_' && all_of(value, is_upper_or_underscore);
}

bool is_word_char(char c) { return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_' || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && is_blank(s[at])) ++at;
  return at;
}

// The length of `code` (two hex digits) URL-encoded at `at`, once or more ("%22",
// "%2522"), or 0.
std::size_t encoded_at(std::string_view s, std::size_t at, std::string_view code) {
  if (at >= s.size() || s[at] != '%') return 0;
  std::size_t p = at + 1;
  for (int level = 0; level < 4; ++level) {
    if (text::starts_with_ascii_ci(s.substr(p), code)) return p + code.size() - at;
    if (!text::starts_with_ascii_ci(s.substr(p), "25")) return 0;
    p += 2;
  }
  return 0;
}

// An encoded quote ("%22", "%27", encoded again or not): its length, or 0.
std::size_t encoded_quote_at(std::string_view s, std::size_t at) {
  if (const auto n = encoded_at(s, at, "22")) return n;
  return encoded_at(s, at, "27");
}

// Inside a URL-encoded text, what ends a value: an encoded blank, quote, comma,
// semicolon, "&", bracket or line break, and "+" (a blank in a form).
bool encoded_end_at(std::string_view s, std::size_t at) {
  if (s[at] == '+') return true;
  if (s[at] != '%') return false;
  for (std::string_view code : {"20", "22", "27", "2C", "3B", "26", "29", "7D", "5D", "3C", "3E", "0A", "0D", "09"}) {
    if (encoded_at(s, at, code) > 0) return true;
  }
  return false;
}

// Where an unquoted value ends.
std::size_t value_end(std::string_view s, std::size_t at, bool encoded) {
  constexpr std::string_view kEnds = "\"'\\,;&)}]<>";
  for (; at < s.size(); ++at) {
    const char c = s[at];
    if (text::is_ascii_space(c) || kEnds.find(c) != npos) break;
    if (encoded && encoded_end_at(s, at)) break;
  }
  return at;
}

// A word as people write it: letters only, all lower case or capitalised, or letters
// of another script ("refresh", "Failed", "错误"), a sentence's sign after it aside. A
// value a person chose mixes case, digits or signs.
bool plain_word(std::string_view w) {
  while (!w.empty() && std::string_view(":.!?").find(w.back()) != npos) w.remove_suffix(1);  // "failed:"
  if (w.empty()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto c = static_cast<unsigned char>(w[i]);
    if (c >= 0x80 || (c >= 'a' && c <= 'z')) continue;
    if (c >= 'A' && c <= 'Z' && i == 0) continue;
    return false;
  }
  return true;
}

// Words that name the field of a name and value given apart: {"key": "auth", "value": …}.
bool names_a_pair_field(std::string_view w) {
  for (std::string_view field : {"name", "key", "field", "header", "param", "k"}) {
    if (text::iequals_ascii(w, field)) return true;
  }
  return false;
}

bool names_a_pair_value(std::string_view w) {
  return text::iequals_ascii(w, "value") || text::iequals_ascii(w, "val") || text::iequals_ascii(w, "v");
}

// The quote that opens a value: `"`, `'`, or either escaped once or more (`\"`).
std::string_view quote_at(std::string_view s, std::size_t at) {
  std::size_t q = at;
  while (q < s.size() && s[q] == '\\') ++q;
  if (q < s.size() && (s[q] == '"' || s[q] == '\'')) return s.substr(at, q - at + 1);
  return {};
}

// The closing `quote` from `from` on: a plain double quote skips escaped characters, an
// escaped quote is the same sequence again.
std::size_t closing_quote(std::string_view s, std::size_t from, std::string_view quote, std::size_t reach = npos) {
  const std::size_t last = reach == npos ? s.size() : std::min(s.size(), from + reach);
  if (quote.size() > 1 || quote == "'") {
    const auto at = s.substr(0, last).find(quote, from);
    return at;
  }
  for (std::size_t i = from; i < last; ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return npos;
}

// The bracket that closes the one at `open`, brackets inside JSON strings aside.
std::size_t closing_bracket(std::string_view s, std::size_t open) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return npos;
}

// A bracket that may open JSON: an object starts with a key, an array with a value
// ("[page]", "[auth]" are a line's tags, not JSON).
bool opens_json(std::string_view s, std::size_t at) {
  const auto next = skip_blanks(s, at + 1);
  if (next >= s.size()) return false;
  const char c = s[next];
  if (s[at] == '{') return c == '"' || c == '}';
  return c == '"' || c == '{' || c == '[' || c == ']' || c == '-' || text::is_ascii_digit(c) || c == 't' ||
         c == 'f' || c == 'n';
}

// "Basic <base64>": credentials are a user and password joined by ':'.
bool is_basic_credentials(std::string_view token) {
  if (token.size() < 8 || token.size() % 4 != 0) return false;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  unsigned bits = 0;
  int held = 0;
  for (char c : token) {
    if (c == '=') break;
    const int v = sextet(c);
    if (v < 0) return false;
    bits = ((bits << 6) | static_cast<unsigned>(v)) & 0xFFFFu;
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (((bits >> held) & 0xFFu) == ':') return true;
    }
  }
  return false;
}

// ---- Opaque values -------------------------------------------------------------------

bool in_run(char c) {
  return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || std::string_view("+/=_-.~").find(c) != npos;
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !text::is_ascii_hex(t[i])) return false;
  }
  return true;
}

// A value no person writes: a JWT; 32 or more hex digits; a base32 key; or 20 or more
// letters and digits that change between upper case, lower case and digit at least
// every third character (random text does about two times in three; words, names,
// paths and camelCase far less). Separators ("/", "-", ".", ...) are not counted.
bool opaque(std::string_view t) {
  if (t.size() >= 16 && t.starts_with("eyJ") && t.find('.') != npos) return true;
  if (is_uuid(t)) return false;
  std::size_t length = 0, digits = 0, upper = 0, lower = 0, hex = 0, base32 = 0, changes = 0;
  int last_class = -1;
  for (char c : t) {
    int cls = -1;
    if (text::is_ascii_digit(c)) {
      cls = 0;
      ++digits;
      if (c >= '2' && c <= '7') ++base32;
    } else if (c >= 'A' && c <= 'Z') {
      cls = 1;
      ++upper;
      ++base32;
    } else if (c >= 'a' && c <= 'z') {
      cls = 2;
      ++lower;
    } else {
      continue;
    }
    if (text::is_ascii_hex(c)) ++hex;
    if (last_class >= 0 && cls != last_class) ++changes;
    last_class = cls;
    ++length;
  }
  if (digits == 0 && upper + lower == 0) return false;
  if (hex == length) return length >= 32 && digits > 0 && digits < length;
  if (base32 == length && lower == 0) return length >= 16 && digits > 0 && upper > 0;
  if (digits > 0) return length >= 20 && changes * 3 >= length;
  return length >= 24 && upper > 0 && lower > 0 && changes * 2 >= length;
}

// `t` with its letters and digits replaced, separators around them kept ("/***").
std::string cleared_core(std::string_view t) {
  std::size_t first = 0, last = t.size();
  while (first < last && !text::is_ascii_alpha(t[first]) && !text::is_ascii_digit(t[first])) ++first;
  while (last > first && !text::is_ascii_alpha(t[last - 1]) && !text::is_ascii_digit(t[last - 1])) --last;
  std::size_t tail = last;
  while (tail < t.size() && t[tail] == '=') ++tail;  // base64 padding goes with the value
  return std::string(t.substr(0, first)) + std::string(kCleared) + std::string(t.substr(tail));
}

// A part of a path or query a person wrote: a lower-case word (digits only in a short
// one: "v1", "api2") or a capitalised word.
bool plain(std::string_view part) {
  std::size_t upper = 0, digits = 0, letters = 0;
  bool capital = false;
  for (char c : part) {
    if (c >= 'A' && c <= 'Z') {
      capital = capital || letters == 0;
      ++upper;
    }
    if (text::is_ascii_digit(c)) ++digits;
    if (text::is_ascii_alpha(c)) ++letters;
  }
  if (upper == 0) return digits == 0 || part.size() <= 4;
  return upper == 1 && capital && digits == 0;
}

// A run of value characters. Its parts between "/" and "=" that are opaque go (a key in
// a path or a query); when the run as a whole is opaque (base64 holds "/" and "="),
// every part but the plain words around it goes.
void clear_run(std::string_view run, std::string& out) {
  const bool whole = opaque(run);
  if (whole && run.find_first_of("/=") == npos) {
    out += cleared_core(run);
    return;
  }
  std::size_t start = 0;
  while (start <= run.size()) {
    const auto end = std::min(run.find_first_of("/=", start), run.size());
    const auto part = run.substr(start, end - start);
    const bool clear = opaque(part) || (whole && !part.empty() && !plain(part));
    out += clear ? cleared_core(part) : std::string(part);
    if (end == run.size()) break;
    out += run[end];
    start = end + 1;
  }
}

std::string clear_opaque(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!in_run(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && in_run(s[j])) ++j;
    clear_run(s.substr(i, j - i), out);
    i = j;
  }
  return out;
}

// ---- Names, values and JSON ----------------------------------------------------------

class Clearer {
 public:
  std::string text(std::string_view s, int nesting) { return clear_opaque(structure(s, nesting)); }

 private:
  std::string structure(std::string_view s, int nesting) {
    // A text inside this one (a string of JSON) is read with its own positions.
    const auto outer_searched = std::exchange(searched_to_, 0);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      std::optional<std::size_t> next;
      if ((c == '{' || c == '[') && opens_json(s, i)) {
        next = read_json(s, i, nesting, out);
      } else if (c == '"' && i + 1 < s.size() && (s[i + 1] == '{' || s[i + 1] == '[')) {
        next = read_json_string(s, i, nesting, out);
      } else if (c == ':' && s.substr(i).starts_with("://")) {
        next = user_info(s, i, out);
      } else if (c == '<' && text::starts_with_ascii_ci(s.substr(i), "<input")) {
        next = input_tag(s, i, out);
      } else if (is_word_char(c)) {
        next = word(s, i, out);
      } else if (const auto w = secret_word_at(s, i); !w.empty()) {
        out += w;
        next = secret_value(s, i + w.size(), name_of(w), out).value_or(i + w.size());
      }
      if (next) {
        i = *next;
      } else {
        out += c;
        ++i;
      }
    }
    searched_to_ = outer_searched;
    return out;
  }

  // JSON that could not be read costs one of a line's few tries (the search for its end
  // may run to the line's end); JSON read is consumed, so reading it never repeats.
  bool may_try() const { return failures_left_ > 0; }
  std::nullopt_t failed() {
    --failures_left_;
    return std::nullopt;
  }

  // A JSON object or array: each secret's value cleared, each string read again as a
  // line; written back as it was when nothing in it changed.
  std::optional<std::size_t> read_json(std::string_view s, std::size_t at, int nesting, std::string& out) {
    if (nesting >= kMaxNesting || !may_try()) return std::nullopt;
    const auto close = closing_bracket(s, at);
    if (close == npos) return failed();
    const auto segment = s.substr(at, close - at + 1);
    auto value = json::parse(segment, kLenient);
    if (!value) return failed();
    if (clear_json(*value, nesting)) {
      out += dump(*value);
    } else {
      out += segment;
    }
    return close + 1;
  }

  // A JSON string that holds JSON (`"{\"password\":…}"`): its text is read as a line.
  std::optional<std::size_t> read_json_string(std::string_view s, std::size_t at, int nesting, std::string& out) {
    if (nesting >= kMaxNesting || !may_try()) return std::nullopt;
    const auto close = closing_quote(s, at + 1, "\"");
    if (close == npos) return failed();
    const auto segment = s.substr(at, close - at + 1);
    auto value = json::parse(segment, kLenient);
    if (!value || !value->is_string()) return failed();
    const auto& inner = value->get_ref<const std::string&>();
    auto cleared = text(inner, nesting + 1);
    if (cleared != inner) {
      out += dump(json::Json(std::move(cleared)));
    } else {
      out += segment;
    }
    return close + 1;
  }

  bool clear_json(json::Json& value, int nesting) {
    bool changed = false;
    if (value.is_object()) {
      changed = clear_name_value_pair(value);
      for (auto& [key, member] : value.items()) {
        const auto name = name_of(key);
        if (name.secret && !may_keep_json(name, member)) {
          changed = clear_member(member) || changed;
        } else {
          changed = clear_json(member, nesting) || changed;
        }
      }
    } else if (value.is_array()) {
      changed = clear_listed_pairs(value);
      for (auto& member : value) changed = clear_json(member, nesting) || changed;
    } else if (value.is_string()) {
      const auto& held = value.get_ref<const std::string&>();
      auto cleared = text(held, nesting + 1);
      if (cleared != held) {
        value = std::move(cleared);
        changed = true;
      }
    }
    return changed;
  }

  static bool clear_member(json::Json& member) {
    if (member == json::Json(std::string(kCleared))) return false;
    member = std::string(kCleared);
    return true;
  }

  static bool may_keep_json(const Name& name, const json::Json& value) {
    if (value.is_null() || value.is_boolean()) return true;
    if (value.is_string()) return may_keep(name, value.get_ref<const std::string&>());
    if (value.is_number()) return may_keep(name, value.dump());
    return false;
  }

  // The name a string of JSON gives when it is a name and nothing more (no blanks, short).
  static Name name_in(const json::Json& value) {
    if (!value.is_string()) return {};
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 64 || text.find_first_of(" \t") != std::string::npos) return {};
    return name_of(text);
  }

  // ["password", "x"], [["user", "u"], ["token", "x"]]: a list of names each followed by
  // its value.
  static bool clear_listed_pairs(json::Json& list) {
    bool changed = false;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      const auto name = name_in(list[i]);
      if (!name.secret || may_keep_json(name, list[i + 1])) continue;
      changed = clear_member(list[i + 1]) || changed;
      ++i;
    }
    return changed;
  }

  // {"name": "sid", "value": "…", "domain": …}, {"key": "auth", "value": …}: a cookie,
  // or a header or field given as a name and a value, whose name says it is a secret.
  static bool clear_name_value_pair(json::Json& object) {
    auto value = object.end();
    for (const char* field : {"value", "val", "v"}) {
      if (value == object.end()) value = object.find(field);
    }
    if (value == object.end() || value->is_null()) return false;
    bool cookie = false;
    for (const char* field : {"domain", "path", "httpOnly", "secure", "sameSite", "expires", "expirationDate"}) {
      if (object.contains(field)) cookie = true;
    }
    bool secret = false;
    for (const char* field : {"name", "key", "field", "header", "param", "k"}) {
      const auto named = object.find(field);
      if (named == object.end()) continue;
      const auto name = name_in(*named);
      secret = secret || (name.secret && !may_keep_json(name, *value));
    }
    if (!cookie && !secret) return false;
    return clear_member(*value);
  }

  // "scheme://user:password@host": the user and password go.
  static std::optional<std::size_t> user_info(std::string_view s, std::size_t at, std::string& out) {
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < s.size() && !text::is_ascii_space(s[end]) && std::string_view("/?#\"'\\<>").find(s[end]) == npos) ++end;
    out += "://";
    const auto user_end = s.substr(start, end - start).rfind('@');
    if (user_end == npos) {
      out += s.substr(start, end - start);
      return end;
    }
    out += kCleared;
    return start + user_end;
  }

  // "user:password@host" without a scheme (after the user `w`, which ends at `colon`):
  // the user and password go. Looked for within a short reach of the colon; a stretch
  // found without "@" is not searched again for the colons within it ("a:b:c").
  std::optional<std::size_t> user_at_host(std::string_view s, std::size_t colon, std::string_view w, std::string& out) {
    constexpr std::size_t kReach = 256;
    if (colon >= s.size() || s[colon] != ':' || s.substr(colon).starts_with("://")) return std::nullopt;
    if (colon < searched_to_) return std::nullopt;
    std::size_t end = colon + 1;
    const auto last = std::min(s.size(), colon + 1 + kReach);
    while (end < last && !text::is_ascii_space(s[end]) && std::string_view("/?#\"'\\<>,;").find(s[end]) == npos) ++end;
    const auto found = s.substr(colon + 1, end - colon - 1).rfind('@');
    if (found == npos) searched_to_ = end;
    if (found == npos || found == 0) return std::nullopt;
    const auto at = colon + 1 + found;
    if (at + 1 >= end) return std::nullopt;
    const char host = s[at + 1];
    if (!text::is_ascii_alpha(host) && !text::is_ascii_digit(host) && host != '[') return std::nullopt;
    out.resize(out.size() - w.size());
    out += kCleared;
    return at;
  }

  // <input … value="x">: what a form field holds never goes into a line. The tag runs to
  // its ">" or to the line's end.
  static std::optional<std::size_t> input_tag(std::string_view s, std::size_t at, std::string& out) {
    const auto close = s.find('>', at);
    const auto end = close == npos ? s.size() : close;
    const auto tag = s.substr(at, end - at);
    std::size_t i = 0;
    while (i < tag.size()) {
      const bool attribute = i > 0 && is_blank(tag[i - 1]) && text::starts_with_ascii_ci(tag.substr(i), "value");
      auto p = skip_blanks(tag, i + 5);
      if (!attribute || p >= tag.size() || tag[p] != '=') {
        out += tag[i++];
        continue;
      }
      p = skip_blanks(tag, p + 1);
      out += tag.substr(i, p - i);
      std::size_t value_to = value_end(tag, p, false);
      if (const auto quote = quote_at(tag, p); !quote.empty()) {
        const auto closing = closing_quote(tag, p + quote.size(), quote);
        out += quote;
        p += quote.size();
        value_to = closing == npos ? tag.size() : closing;
      }
      out += kCleared;
      i = value_to;
    }
    return end;
  }

  // A word: when it names a secret and a value follows ("name=v", "name: 'v'",
  // "\"name\":\"v\"", "name%3Dv", "[name] => v", "name 'v'", "wrong name v"), the value
  // goes; "Bearer x" and "Basic <user:password>" lose their credentials; "user:pw@host"
  // loses its user and password.
  std::optional<std::size_t> word(std::string_view s, std::size_t at, std::string& out) {
    std::size_t end = at;
    while (end < s.size() && is_word_char(s[end])) ++end;
    const auto w = s.substr(at, end - at);
    out += w;
    auto name = name_of(w);
    if (!name.secret && names_a_pair_value(w) && pair_names_secret(s, at)) name.secret = true;
    if (name.secret) {
      if (auto next = secret_value(s, end, name, out)) return next;
    }
    if (text::iequals_ascii(w, "bearer") || text::iequals_ascii(w, "basic")) {
      const auto from = skip_blanks(s, end);
      const auto to = value_end(s, from, false);
      if (from > end && to > from && (text::iequals_ascii(w, "bearer") || is_basic_credentials(s.substr(from, to - from)))) {
        out += s.substr(end, from - end);
        out += kCleared;
        return to;
      }
    }
    if (auto next = user_at_host(s, end, w, out)) return next;
    return end;
  }

  // Before the value word at `at`, in the same object and within a short reach: a
  // field that names the pair ("key", "name") followed by a secret's name.
  static bool pair_names_secret(std::string_view s, std::size_t at) {
    constexpr std::size_t kReach = 128;
    auto window = s.substr(at > kReach ? at - kReach : 0, std::min(at, kReach));
    if (const auto open = window.rfind('{'); open != npos) window.remove_prefix(open);
    bool after_field = false;
    for (std::size_t i = 0; i < window.size();) {
      if (!is_word_char(window[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < window.size() && is_word_char(window[j])) ++j;
      const auto w = window.substr(i, j - i);
      if (after_field && name_of(w).secret) return true;
      after_field = names_a_pair_field(w);
      i = j;
    }
    return false;
  }

  // What stands between a secret's name and its value.
  struct Gap {
    std::size_t value_at = 0;  // where the value starts
    bool separated = false;    // by ":", "=", "=>", "->", their full-width forms or encoded ones
    bool encoded = false;      // the line is URL-encoded here
    bool blank_only = false;   // only blanks: "wrong password x"
  };

  static Gap gap_after(std::string_view s, std::size_t after) {
    Gap gap;
    std::size_t p = after;
    bool quoted = false;
    // The name's own closing quote or bracket: "password": \"password\": %22password%22 [password] =>
    if (const auto q = quote_at(s, p); !q.empty()) {
      p += q.size();
      quoted = true;
    } else if (const auto n = encoded_quote_at(s, p)) {
      p += n;
      quoted = gap.encoded = true;
    }
    const bool bracketed = !quoted && p < s.size() && s[p] == ']';
    if (bracketed) ++p;
    p = skip_blanks(s, p);
    gap.blank_only = !quoted && !bracketed && p > after;
    const auto rest = s.substr(p);
    std::size_t sep = 0;
    if (rest.starts_with("=>") || rest.starts_with("->")) {
      sep = 2;
    } else if (rest.starts_with(":") || rest.starts_with("=")) {
      sep = 1;
    } else if (rest.starts_with("：") || rest.starts_with("＝")) {
      sep = std::string_view("：").size();
    } else if (const auto n = std::max(encoded_at(s, p, "3D"), encoded_at(s, p, "3A"))) {
      sep = n;
      gap.encoded = true;
    } else if (quoted && rest.starts_with(",")) {
      // ["password", "x"]: a listed name, then its value in quotes.
      const auto next = skip_blanks(s, p + 1);
      if (!quote_at(s, next).empty()) sep = 1;
    }
    gap.separated = sep > 0;
    p += sep;
    if (gap.separated) gap.blank_only = false;
    while (p < s.size()) {
      const auto blank = gap.encoded ? encoded_at(s, p, "20") : 0;
      if (blank > 0) {
        p += blank;
      } else if (is_blank(s[p]) || (gap.encoded && s[p] == '+')) {
        ++p;
      } else {
        break;
      }
    }
    gap.value_at = p;
    return gap;
  }

  std::optional<std::size_t> secret_value(std::string_view s, std::size_t after, const Name& name, std::string& out) {
    const auto gap = gap_after(s, after);
    const auto p = gap.value_at;
    if (!gap.separated && (p == after || s.substr(after, p - after) == "]")) return std::nullopt;  // "token's", "tokens"
    if (p >= s.size()) return std::nullopt;
    auto quote = quote_at(s, p);
    if (quote.empty() && gap.encoded) quote = s.substr(p, encoded_quote_at(s, p));
    if (!quote.empty()) {
      const auto from = p + quote.size();
      const bool escaped_or_encoded = quote.size() > 1;
      auto close = escaped_or_encoded ? s.substr(0, gap.separated ? npos : std::min(s.size(), from + kBareQuotedReach))
                                            .find(quote, from)
                                      : closing_quote(s, from, quote, gap.separated ? npos : kBareQuotedReach);
      if (close == npos) {
        if (!gap.separated) return std::nullopt;
        close = s.size();  // cut short: everything after the name goes
      }
      const auto value = s.substr(from, close - from);
      out += s.substr(after, from - after);
      out += may_keep(name, value) ? value : kCleared;
      return close;
    }
    if (!gap.separated) return gap.blank_only ? bare_value(s, after, p, name, out) : std::nullopt;
    out += s.substr(after, p - after);
    return separated_value(s, p, name, gap.encoded, out);
  }

  // "wrong password x": a value after a blank goes unless it is a word as people write
  // it ("token refresh failed").
  static std::optional<std::size_t> bare_value(std::string_view s, std::size_t after, std::size_t p, const Name& name,
                                               std::string& out) {
    const auto end = value_end(s, p, false);
    const auto value = s.substr(p, end - p);
    if (value.empty() || may_keep(name, value) || plain_word(value)) return std::nullopt;
    out += s.substr(after, p - after);
    out += kCleared;
    return end;
  }

  std::optional<std::size_t> separated_value(std::string_view s, std::size_t p, const Name& name, bool encoded,
                                             std::string& out) {
    if (s[p] == '{' || s[p] == '[') {
      // An object or list under a secret's name in a line that is not JSON (cut short,
      // or escaped): all of it goes.
      const auto close = may_try() ? closing_bracket(s, p) : npos;
      if (close == npos && may_try()) (void)failed();
      out += kCleared;
      return close == npos ? s.size() : close + 1;
    }
    if (name.cookie) {
      // "Cookie: a=1; b=2": every pair, up to the end of the line or of a quoted text.
      auto end = p;
      while (end < s.size() && s[end] != '"' && s[end] != '\'' && s[end] != '\\') ++end;
      out += kCleared;
      return end;
    }
    const auto end = value_end(s, p, encoded);
    const auto value = s.substr(p, end - p);
    if (may_keep(name, value)) {
      out += value;
      return end;
    }
    out += kCleared;
    if (name.auth && all_of(value, is_alpha)) {
      // "Authorization: Basic dXNlcjpwYXNz": the scheme and its credentials.
      const auto from = skip_blanks(s, end);
      const auto to = value_end(s, from, encoded);
      if (from > end && to > from) {
        out += s.substr(end, from - end);
        out += kCleared;
        return to;
      }
    }
    return end;
  }

  static std::string dump(const json::Json& value) {
    return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  }

  static constexpr json::ParseOptions kLenient{.duplicates = json::Duplicates::last_wins,
                                               .lone_surrogates = json::LoneSurrogates::replace,
                                               .max_depth = 32};
  int failures_left_ = kJsonReads;
  std::size_t searched_to_ = 0;  // of the line being read, for user_at_host
};

// The cut falls before a UTF-8 continuation byte never.
std::size_t char_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string foreign_line(std::string_view text, std::size_t max_bytes) {
  bool cut = false;
  if (text.size() > max_bytes) {
    text = text.substr(0, char_boundary(text, max_bytes));
    cut = true;
  }
  std::string line;
  line.reserve(text.size() + 3);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    line.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  line = Clearer().text(line, 0);
  if (cut) line += "…";
  return line;
}

}  // namespace vorlix::log
