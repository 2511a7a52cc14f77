// What a line from outside the program may carry into the log. A page reports whatever
// it holds (a request's body, a header, a URL, an error's text), so no list of field
// names can be complete. A line keeps its words, numbers, paths and error texts; it
// loses, by shape rather than by name:
//   - the value of every name that says it holds a secret, in any spelling or case
//     ("newPassword", "imap_password", "X-Auth-Token", "otpSecret", "smsCode"), whether
//     the line is JSON, JSON inside a JSON string, escaped JSON, a query or a header;
//   - a URL's user and password, an `Authorization` value and the credentials after
//     "Bearer" or "Basic";
//   - every long opaque value wherever it stands (a JWT, a hex or base64 key).
// The work is linear in the line's length: JSON is read at a bounded number of places
// per line and nested at most a few levels.

#include "vorlix/log/file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/json/json.h"
#include "vorlix/text/ascii.h"

namespace vorlix::log {
namespace {

constexpr std::string_view kCleared = "***";
constexpr auto npos = std::string_view::npos;

// Places in one line where a JSON value is read (or a bracket's end looked for).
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
  name.code_only = name.secret && !other;
  return name;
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

// Where an unquoted value ends. Inside a URL-encoded text "%26" (an encoded "&") ends
// it as well.
std::size_t value_end(std::string_view s, std::size_t at, bool encoded) {
  constexpr std::string_view kEnds = "\"'\\,;&)}]<>";
  for (; at < s.size(); ++at) {
    const char c = s[at];
    if (text::is_ascii_space(c) || kEnds.find(c) != npos) break;
    if (encoded && c == '%' && text::starts_with_ascii_ci(s.substr(at), "%26")) break;
  }
  return at;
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
      } else if (is_word_char(c)) {
        next = word(s, i, out);
      }
      if (next) {
        i = *next;
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }

  bool take_read() {
    if (reads_left_ == 0) return false;
    --reads_left_;
    return true;
  }

  // A JSON object or array: each secret's value cleared, each string read again as a
  // line; written back as it was when nothing in it changed.
  std::optional<std::size_t> read_json(std::string_view s, std::size_t at, int nesting, std::string& out) {
    if (nesting >= kMaxNesting || !take_read()) return std::nullopt;
    const auto close = closing_bracket(s, at);
    if (close == npos) return std::nullopt;
    const auto segment = s.substr(at, close - at + 1);
    auto value = json::parse(segment, kLenient);
    if (!value) return std::nullopt;
    if (clear_json(*value, nesting)) {
      out += dump(*value);
    } else {
      out += segment;
    }
    return close + 1;
  }

  // A JSON string that holds JSON (`"{\"password\":…}"`): its text is read as a line.
  std::optional<std::size_t> read_json_string(std::string_view s, std::size_t at, int nesting, std::string& out) {
    if (nesting >= kMaxNesting || !take_read()) return std::nullopt;
    const auto close = closing_quote(s, at + 1, "\"");
    if (close == npos) return std::nullopt;
    const auto segment = s.substr(at, close - at + 1);
    auto value = json::parse(segment, kLenient);
    if (!value || !value->is_string()) return std::nullopt;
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
          if (member != json::Json(std::string(kCleared))) {
            member = std::string(kCleared);
            changed = true;
          }
        } else {
          changed = clear_json(member, nesting) || changed;
        }
      }
    } else if (value.is_array()) {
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

  static bool may_keep_json(const Name& name, const json::Json& value) {
    if (value.is_null() || value.is_boolean()) return true;
    if (value.is_string()) return may_keep(name, value.get_ref<const std::string&>());
    if (value.is_number()) return may_keep(name, value.dump());
    return false;
  }

  // {"name": "sid", "value": "…", "domain": …}: a cookie, or a header or field given as
  // a name and a value, whose name says it is a secret.
  static bool clear_name_value_pair(json::Json& object) {
    const auto name = object.find("name");
    const auto value = object.find("value");
    if (name == object.end() || value == object.end() || !name->is_string()) return false;
    bool cookie = false;
    for (const char* field : {"domain", "path", "httpOnly", "secure", "sameSite", "expires", "expirationDate"}) {
      if (object.contains(field)) cookie = true;
    }
    const auto named = name_of(name->get_ref<const std::string&>());
    if (!cookie && !(named.secret && !may_keep_json(named, *value))) return false;
    if (*value == json::Json(std::string(kCleared)) || value->is_null()) return false;
    *value = std::string(kCleared);
    return true;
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

  // A word: when it names a secret and a value follows ("name=v", "name: 'v'",
  // "\"name\":\"v\"", "name%3Dv", "name 'v'"), the value goes; "Bearer x" and
  // "Basic <user:password>" lose their credentials.
  std::optional<std::size_t> word(std::string_view s, std::size_t at, std::string& out) {
    std::size_t end = at;
    while (end < s.size() && is_word_char(s[end])) ++end;
    const auto w = s.substr(at, end - at);
    out += w;
    const auto name = name_of(w);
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
    return end;
  }

  std::optional<std::size_t> secret_value(std::string_view s, std::size_t after, const Name& name, std::string& out) {
    std::size_t p = after;
    // The name's own closing quote: "password": and \"password\":
    if (const auto q = quote_at(s, p); !q.empty()) p += q.size();
    p = skip_blanks(s, p);
    bool separated = false, encoded = false;
    if (p < s.size() && (s[p] == ':' || s[p] == '=')) {
      separated = true;
      ++p;
    } else if (text::starts_with_ascii_ci(s.substr(p), "%3D") || text::starts_with_ascii_ci(s.substr(p), "%3A")) {
      separated = encoded = true;
      p += 3;
    }
    if (!separated && p == after) return std::nullopt;  // "token's", "tokens"
    p = skip_blanks(s, p);
    if (p >= s.size()) return std::nullopt;

    if (const auto quote = quote_at(s, p); !quote.empty()) {
      const auto from = p + quote.size();
      auto close = closing_quote(s, from, quote, separated ? npos : kBareQuotedReach);
      if (close == npos) {
        if (!separated) return std::nullopt;
        close = s.size();  // cut short: everything after the name goes
      }
      const auto value = s.substr(from, close - from);
      out += s.substr(after, from - after);
      out += may_keep(name, value) ? value : kCleared;
      return close;
    }
    if (!separated) return std::nullopt;

    out += s.substr(after, p - after);
    if (s[p] == '{' || s[p] == '[') {
      // An object or list under a secret's name in a line that is not JSON (cut short,
      // or escaped): all of it goes.
      const auto close = take_read() ? closing_bracket(s, p) : npos;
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
  int reads_left_ = kJsonReads;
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
