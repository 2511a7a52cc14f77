#include "vorlix/cookie_sync/delta.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <memory>
#include <optional>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <stdexcept>

#include "json_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlix::cookie_sync {

namespace {

// SHA-256 of `bytes` written as 64 lower-case hex characters at `out`.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void sha256_into(std::string_view bytes, char* out) {
  const EVP_MD* const md = sha256_md();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr) != 1 || size != 32)
    throw std::runtime_error("SHA-256 is unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
}

void append_canonical(std::string& out, const json::Json& value) {
  using Type = json::Json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: out.append("null"); return;
    case Type::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Type::number_integer: detail::append_int(out, value.get<std::int64_t>()); return;
    case Type::number_unsigned: detail::append_uint(out, value.get<std::uint64_t>()); return;
    case Type::number_float: detail::append_double(out, value.get<double>()); return;
    case Type::string: detail::append_string(out, value.get_ref<const std::string&>()); return;
    case Type::binary: out.append("null"); return;  // never built from JSON text
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical(out, element);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      std::vector<std::pair<std::string_view, const json::Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        detail::append_string(out, members[i].first);
        out.push_back(':');
        append_canonical(out, *members[i].second);
      }
      out.push_back('}');
      return;
    }
  }
}

void append_canonical(std::string& out, const CookieRecord& r) {
  out.append("{\"domain\":");
  detail::append_string(out, r.domain);
  if (r.expires) {
    out.append(",\"expires\":");
    detail::append_int(out, *r.expires);
  }
  if (r.http_only) out.append(*r.http_only ? ",\"httpOnly\":true" : ",\"httpOnly\":false");
  out.append(",\"name\":");
  detail::append_string(out, r.name);
  out.append(",\"path\":");
  detail::append_string(out, r.path);
  if (r.same_site) {
    out.append(",\"sameSite\":\"");
    out.append(r.same_site->text());
    out.push_back('"');
  }
  if (r.secure) out.append(*r.secure ? ",\"secure\":true" : ",\"secure\":false");
  out.append(",\"value\":");
  detail::append_string(out, r.value);
  out.push_back('}');
}

void append_key(std::string& out, const CookieRecord& r) {
  out.append("[");
  detail::append_string(out, r.domain);
  out.push_back(',');
  detail::append_string(out, r.path);
  out.push_back(',');
  detail::append_string(out, r.name);
  out.append(",null]");
}

bool same_identity(const CookieRecord& a, const CookieRecord& b) {
  return a.name == b.name && a.path == b.path && a.domain == b.domain;
}

// Equal in every field but the three of the identity, which the caller has compared.
// The bindings name every field, so a field added to the record stops the build here
// until it is compared too.
bool same_beyond_identity(const CookieRecord& a, const CookieRecord& b) {
  const auto& [a_name, a_value, a_domain, a_path, a_expires, a_http_only, a_secure, a_same_site] = a;
  const auto& [b_name, b_value, b_domain, b_path, b_expires, b_http_only, b_secure, b_same_site] = b;
  return a_value == b_value && a_expires == b_expires && a_http_only == b_http_only && a_secure == b_secure &&
         a_same_site == b_same_site;
}

// The cookies of one side found by identity (domain, path, name: the three fields the
// key text is written from, and written from injectively), in an open-addressed table
// of indices that allocates once.
class IdentityTable {
 public:
  explicit IdentityTable(const std::vector<CookieRecord>& cookies) : cookies_(cookies) {
    std::size_t size = 8;
    while (size < 2 * cookies.size()) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }

  static std::size_t hash_of(const CookieRecord& c) {
    std::uint64_t h = mix(c.domain, 0x243f6a8885a308d3ULL);
    h = mix(c.path, h);
    return static_cast<std::size_t>(mix(c.name, h));
  }

  // Adds cookies_[index]; false when a cookie of the same identity is already there.
  bool insert(std::uint32_t index, std::size_t hash) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.index == 0) {
        slot = {index + 1, tag};
        return true;
      }
      if (slot.tag == tag && same_identity(cookies_[slot.index - 1], cookies_[index])) return false;
    }
  }

  // The index of the cookie with `cookie`'s identity, or -1.
  std::ptrdiff_t find(const CookieRecord& cookie, std::size_t hash) const {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.index == 0) return -1;
      if (slot.tag == tag && same_identity(cookies_[slot.index - 1], cookie)) return slot.index - 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t index = 0;  // one past the cookie's index; 0 for a free slot
    std::uint32_t tag = 0;    // the hash's high half, checked before the fields
  };
  // A quick multiply-and-fold over 8-byte words; the length goes in too, so that texts
  // split differently between the fields hash apart.
  static std::uint64_t mix(std::string_view text, std::uint64_t h) {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
    auto fold = [&](std::uint64_t word) {
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    };
    const char* p = text.data();
    std::size_t left = text.size();
    for (; left >= 8; p += 8, left -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      fold(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, left);
    fold(tail ^ (static_cast<std::uint64_t>(text.size()) << 56));
    return h;
  }

  const std::vector<CookieRecord>& cookies_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// How a byte is written inside a JSON string literal: 0 as itself, else the letter
// after the backslash ('u' for \u00XX). The same rule as the canonical text's.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

// True when any of the 8 bytes is below 0x20, a double quote or a backslash.
inline bool any_escaped(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (((x - kOnes * 0x20) & ~x & kHighs) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) != 0;
}

// Writes `text` escaped as inside a JSON string literal at `p`, which has room for 6
// bytes per byte of text; gives the end. Runs of 8 plain bytes are copied at once.
char* escape_into(char* p, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) {
    if (end - s >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s, 8);
      if (!any_escaped(word)) {
        std::memcpy(p, s, 8);
        p += 8;
        s += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*s++);
    const char e = kEscapes[c];
    if (e == 0) {
      *p++ = static_cast<char>(c);
    } else if (e != 'u') {
      *p++ = '\\';
      *p++ = e;
    } else {
      std::memcpy(p, "\\u00", 4);
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 0xF];
      p += 6;
    }
  }
  return p;
}

char* put_raw(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* put_quoted(char* p, std::string_view text) {
  *p++ = '"';
  p = escape_into(p, text);
  *p++ = '"';
  return p;
}

// A cookie's canonical text (keys byte-wise), byte for byte as `append_canonical`
// writes it, at `p` (room for `text_room(r)` bytes); gives the end.
char* write_canonical(char* p, const CookieRecord& r) {
  p = put_raw(p, "{\"domain\":");
  p = put_quoted(p, r.domain);
  if (r.expires) {
    p = put_raw(p, ",\"expires\":");
    auto [end, ec] = std::to_chars(p, p + 24, *r.expires);
    p = end;
  }
  if (r.http_only) p = put_raw(p, *r.http_only ? ",\"httpOnly\":true" : ",\"httpOnly\":false");
  p = put_raw(p, ",\"name\":");
  p = put_quoted(p, r.name);
  p = put_raw(p, ",\"path\":");
  p = put_quoted(p, r.path);
  if (r.same_site) {
    p = put_raw(p, ",\"sameSite\":\"");
    p = put_raw(p, r.same_site->text());
    *p++ = '"';
  }
  if (r.secure) p = put_raw(p, *r.secure ? ",\"secure\":true" : ",\"secure\":false");
  p = put_raw(p, ",\"value\":");
  p = put_quoted(p, r.value);
  *p++ = '}';
  return p;
}

// The identity key, byte for byte as `append_key` writes it, at `p` (room for
// `key_room(r)` bytes); gives the end.
char* write_key(char* p, const CookieRecord& r) {
  *p++ = '[';
  p = put_quoted(p, r.domain);
  *p++ = ',';
  p = put_quoted(p, r.path);
  *p++ = ',';
  p = put_quoted(p, r.name);
  return put_raw(p, ",null]");
}

std::size_t key_room(const CookieRecord& r) { return 6 * (r.domain.size() + r.path.size() + r.name.size()) + 16; }

std::size_t text_room(const CookieRecord& r) {
  return 6 * (r.name.size() + r.value.size() + r.domain.size() + r.path.size()) + 160;
}

// True when `text` has a byte that a JSON string literal escapes.
bool needs_escape(std::string_view text) {
  const char* s = text.data();
  const char* const end = s + text.size();
#if defined(__SSE2__)
  // Sixteen bytes a step, two steps a round with one branch: the digest checks every
  // text of the jar, and most are long runs of plain bytes.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1f);
  auto escaped = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                        _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));
  };
  for (; end - s >= 32; s += 32) {
    if (_mm_movemask_epi8(_mm_or_si128(escaped(s), escaped(s + 16))) != 0) return true;
  }
#endif
  for (; end - s >= 8; s += 8) {
    std::uint64_t word;
    std::memcpy(&word, s, 8);
    if (any_escaped(word)) return true;
  }
  for (; s < end; ++s) {
    if (kEscapes[static_cast<unsigned char>(*s)] != 0) return true;
  }
  return false;
}

// A cookie's compact text (declared key order, as `append_text` writes it) after its
// opening {"name":", read as a run of pieces without being written out: the four texts
// (escaped, or as they are when they need no escape) between the fixed texts that join
// them, then the short tail of the optional fields, written only when a comparison
// reaches it.
class TextCursor {
 public:
  TextCursor(const std::array<std::string_view, 4>& fields, const CookieRecord& record)
      : fields_(fields), record_(record) {}

  // The unread rest of the current piece; empty only at the end of the text.
  std::string_view current() {
    while (rest_.empty() && piece_ < kPieces) load(piece_++);
    return rest_;
  }
  void advance(std::size_t n) { rest_.remove_prefix(n); }

 private:
  static constexpr int kPieces = 8;
  void load(int piece) {
    static constexpr std::string_view kJoins[] = {"\",\"value\":\"", "\",\"domain\":\"", "\",\"path\":\""};
    if (piece == 7) {
      rest_ = {tail_, static_cast<std::size_t>(write_tail(tail_) - tail_)};
    } else if (piece % 2 == 0) {
      rest_ = fields_[static_cast<std::size_t>(piece / 2)];
    } else {
      rest_ = kJoins[piece / 2];
    }
  }
  // The closing quote of the path, the optional fields and the closing brace.
  char* write_tail(char* p) const {
    const CookieRecord& r = record_;
    *p++ = '"';
    if (r.expires) {
      p = put_raw(p, ",\"expires\":");
      auto [end, ec] = std::to_chars(p, p + 24, *r.expires);
      p = end;
    }
    if (r.http_only) p = put_raw(p, *r.http_only ? ",\"httpOnly\":true" : ",\"httpOnly\":false");
    if (r.secure) p = put_raw(p, *r.secure ? ",\"secure\":true" : ",\"secure\":false");
    if (r.same_site) {
      p = put_raw(p, ",\"sameSite\":\"");
      p = put_raw(p, r.same_site->text());
      *p++ = '"';
    }
    *p++ = '}';
    return p;
  }

  std::array<std::string_view, 4> fields_;
  const CookieRecord& record_;
  std::string_view rest_;
  int piece_ = 0;
  char tail_[128];
};

// One cookie in the digest's order: the first 16 bytes of its compact text after the
// opening {"name":", read big-endian, order most cookies without reading further.
struct DigestEntry {
  std::uint64_t head0;
  std::uint64_t head1;
  std::uint32_t index;  // the cookie's place in the list
  std::uint32_t plain;  // 1 when none of its four texts needs an escape
};

std::uint64_t big_endian_at(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

// The cookies in the byte order of their compact texts, found without writing those
// texts. Checked, the texts of cookies that need an escape are written, escaped, aside;
// taken as plain, no text is read beyond its first bytes (the caller then checks each
// cookie as it reads it anyway, and must not use this order if one needs an escape).
// Equal texts come from equal cookies and are written alike, so their order among
// themselves does not matter and the sort need not be stable.
class DigestOrder {
 public:
  enum class Texts { checked, taken_as_plain };

  DigestOrder(const std::vector<CookieRecord>& cookies, Texts texts) : cookies_(cookies) {
    entries_.reserve(cookies.size());
    if (texts == Texts::taken_as_plain) {
      for (std::size_t i = 0; i < cookies.size(); ++i) entries_.push_back({0, 0, static_cast<std::uint32_t>(i), 1U});
    } else {
      check_and_escape();
    }
    for (auto& e : entries_) {
      char head[16] = {};
      TextCursor cursor(fields(e.index), cookies[e.index]);
      for (std::size_t filled = 0; filled < sizeof head;) {
        const auto piece = cursor.current();
        if (piece.empty()) break;
        const std::size_t n = std::min(piece.size(), sizeof head - filled);
        std::memcpy(head + filled, piece.data(), n);
        cursor.advance(n);
        filled += n;
      }
      e.head0 = big_endian_at(head);
      e.head1 = big_endian_at(head + 8);
    }
    std::sort(entries_.begin(), entries_.end(), [this](const DigestEntry& a, const DigestEntry& b) {
      if (a.head0 != b.head0) return a.head0 < b.head0;
      if (a.head1 != b.head1) return a.head1 < b.head1;
      return compare(a.index, b.index) < 0;
    });
  }

  const std::vector<DigestEntry>& entries() const { return entries_; }

 private:
  void check_and_escape() {
    fields_.resize(cookies_.size());
    std::size_t room = 0;
    for (std::size_t i = 0; i < cookies_.size(); ++i) {
      const CookieRecord& c = cookies_[i];
      fields_[i] = {c.name, c.value, c.domain, c.path};
      const bool plain = std::ranges::none_of(fields_[i], needs_escape);
      if (!plain) room += 6 * (c.name.size() + c.value.size() + c.domain.size() + c.path.size());
      entries_.push_back({0, 0, static_cast<std::uint32_t>(i), plain ? 1U : 0U});
    }
    if (room == 0) return;
    escaped_ = std::make_unique_for_overwrite<char[]>(room);
    char* p = escaped_.get();
    for (const auto& e : entries_) {
      if (e.plain) continue;
      for (auto& field : fields_[e.index]) {
        char* const end = escape_into(p, field);
        field = {p, static_cast<std::size_t>(end - p)};
        p = end;
      }
    }
  }

  // The four texts as the compact text holds them.
  std::array<std::string_view, 4> fields(std::uint32_t i) const {
    if (!fields_.empty()) return fields_[i];
    const CookieRecord& c = cookies_[i];
    return {c.name, c.value, c.domain, c.path};
  }

  // The byte-wise comparison of two cookies' compact texts (bytes as unsigned, as
  // std::string compares them).
  int compare(std::uint32_t a, std::uint32_t b) const {
    TextCursor x(fields(a), cookies_[a]);
    TextCursor y(fields(b), cookies_[b]);
    for (;;) {
      const auto p = x.current();
      const auto q = y.current();
      if (p.empty() || q.empty()) return p.empty() ? (q.empty() ? 0 : -1) : 1;
      const std::size_t n = std::min(p.size(), q.size());
      if (const int c = std::memcmp(p.data(), q.data(), n); c != 0) return c;
      x.advance(n);
      y.advance(n);
    }
  }

  const std::vector<CookieRecord>& cookies_;
  std::vector<std::array<std::string_view, 4>> fields_;  // empty when taken as plain
  std::unique_ptr<char[]> escaped_;
  std::vector<DigestEntry> entries_;
};

// SHA-256 fed through a fixed buffer: the digest's array text is never built whole.
class DigestSink {
 public:
  DigestSink() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is unavailable");
  }
  ~DigestSink() { EVP_MD_CTX_free(ctx_); }
  DigestSink(const DigestSink&) = delete;
  DigestSink& operator=(const DigestSink&) = delete;

  void put_raw(std::string_view text) {
    if (kSize - used_ >= text.size()) {
      std::memcpy(buf_.data() + used_, text.data(), text.size());
      used_ += text.size();
      return;
    }
    while (!text.empty()) {
      if (used_ == kSize) flush();
      const std::size_t n = std::min(kSize - used_, text.size());
      std::memcpy(buf_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
  }
  // Room for `size` bytes to be written at `cursor()`, flushing first when needed;
  // false when the buffer cannot hold that many.
  bool reserve(std::size_t size) {
    if (kSize - used_ < size) flush();
    return kSize - used_ >= size;
  }
  char* cursor() { return buf_.data() + used_; }
  void advance_to(char* end) { used_ = static_cast<std::size_t>(end - buf_.data()); }
  // `text` escaped as inside a JSON string literal.
  void put_escaped(std::string_view text) {
    while (!text.empty()) {
      constexpr std::size_t kMaxPiece = kSize / 6;
      const auto piece = text.substr(0, kMaxPiece);
      if (kSize - used_ < 6 * piece.size()) flush();
      used_ = static_cast<std::size_t>(escape_into(buf_.data() + used_, piece) - buf_.data());
      text.remove_prefix(piece.size());
    }
  }
  // `text` escaped twice: first as inside the cookie's own text, then again as that
  // text is inside the array's string literal. Plain text stays as it is both times.
  void put_escaped_twice(std::string_view text) {
    if (!needs_escape(text)) {
      put_raw(text);
      return;
    }
    scratch_.resize(6 * text.size());
    char* const end = escape_into(scratch_.data(), text);
    put_escaped({scratch_.data(), static_cast<std::size_t>(end - scratch_.data())});
  }
  std::string finish() {
    flush();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1 || size != 32) throw std::runtime_error("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
  }

 private:
  static constexpr std::size_t kSize = 16 * 1024;
  void flush() {
    if (used_ > 0 && EVP_DigestUpdate(ctx_, buf_.data(), used_) != 1) throw std::runtime_error("SHA-256 failed");
    used_ = 0;
  }
  EVP_MD_CTX* ctx_;
  std::array<char, kSize> buf_;
  std::size_t used_ = 0;
  std::string scratch_;
};

// A cookie's compact text as a JSON string literal of the digest's array, written
// field by field: the same bytes as escaping the text `append_text` writes, with the
// text's own quotes and the fields' escapes escaped once more.
void put_text_literal(DigestSink& sink, const CookieRecord& r) {
  sink.put_raw(R"("{\"name\":\")");
  sink.put_escaped_twice(r.name);
  sink.put_raw(R"(\",\"value\":\")");
  sink.put_escaped_twice(r.value);
  sink.put_raw(R"(\",\"domain\":\")");
  sink.put_escaped_twice(r.domain);
  sink.put_raw(R"(\",\"path\":\")");
  sink.put_escaped_twice(r.path);
  sink.put_raw(R"(\")");
  if (r.expires) {
    sink.put_raw(R"(,\"expires\":)");
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *r.expires);
    sink.put_raw({digits, static_cast<std::size_t>(end - digits)});
  }
  if (r.http_only) sink.put_raw(*r.http_only ? R"(,\"httpOnly\":true)" : R"(,\"httpOnly\":false)");
  if (r.secure) sink.put_raw(*r.secure ? R"(,\"secure\":true)" : R"(,\"secure\":false)");
  if (r.same_site) {
    sink.put_raw(R"(,\"sameSite\":\")");
    sink.put_raw(r.same_site->text());
    sink.put_raw(R"(\")");
  }
  sink.put_raw(R"(}")");
}

// The same literal as `put_text_literal` for a cookie whose texts need no escape, at
// `p` (room for `plain_literal_room(r)` bytes); gives the end.
char* write_plain_literal(char* p, const CookieRecord& r) {
  p = put_raw(p, R"("{\"name\":\")");
  p = put_raw(p, r.name);
  p = put_raw(p, R"(\",\"value\":\")");
  p = put_raw(p, r.value);
  p = put_raw(p, R"(\",\"domain\":\")");
  p = put_raw(p, r.domain);
  p = put_raw(p, R"(\",\"path\":\")");
  p = put_raw(p, r.path);
  p = put_raw(p, R"(\")");
  if (r.expires) {
    p = put_raw(p, R"(,\"expires\":)");
    auto [end, ec] = std::to_chars(p, p + 24, *r.expires);
    p = end;
  }
  if (r.http_only) p = put_raw(p, *r.http_only ? R"(,\"httpOnly\":true)" : R"(,\"httpOnly\":false)");
  if (r.secure) p = put_raw(p, *r.secure ? R"(,\"secure\":true)" : R"(,\"secure\":false)");
  if (r.same_site) {
    p = put_raw(p, R"(,\"sameSite\":\")");
    p = put_raw(p, r.same_site->text());
    p = put_raw(p, R"(\")");
  }
  return put_raw(p, R"(}")");
}

std::size_t plain_literal_room(const CookieRecord& r) {
  return r.name.size() + r.value.size() + r.domain.size() + r.path.size() + 200;
}


}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::string out(64, '0');
  sha256_into(bytes, out.data());
  return out;
}

std::string canonical(const json::Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string canonical(const CookieRecord& record) {
  std::string out;
  append_canonical(out, record);
  return out;
}

std::string identity_key(const CookieRecord& record) {
  std::string out;
  append_key(out, record);
  return out;
}

Result<std::map<std::string, CookieRecord>> indexed(const std::vector<CookieRecord>& cookies) {
  std::map<std::string, CookieRecord> out;
  for (const auto& cookie : cookies) {
    if (!out.emplace(identity_key(cookie), cookie).second) return fail(std::string(kDuplicateIdentity));
  }
  return out;
}

namespace {

using ChangePairs = std::vector<std::pair<const CookieRecord*, const CookieRecord*>>;  // (before, after), either may be null

// The cookies that differ between the two sides, paired by identity.
Result<ChangePairs> changed_pairs(const std::vector<CookieRecord>& before, const std::vector<CookieRecord>& after) {
  // Unchanged cookies, usually nearly all of them, cost a comparison and a place in the
  // table that finds repeats; only the changed ones get key texts, hashes and a place in
  // the sort. A browser lists an unchanged jar in the same order, so the new side's
  // cookie is first compared with the old side's at the same place, in the same pass
  // that files the old one.
  IdentityTable old_side(before);
  std::vector<char> kept(before.size(), 0);
  ChangePairs changes;
  std::vector<std::size_t> elsewhere;  // new-side cookies not at their old place
  for (std::size_t k = 0; k < std::max(before.size(), after.size()); ++k) {
    if (k < before.size() && !old_side.insert(static_cast<std::uint32_t>(k), IdentityTable::hash_of(before[k])))
      return fail(std::string(kDuplicateIdentity));
    if (k >= after.size()) continue;
    if (k < before.size() && same_identity(before[k], after[k])) {
      kept[k] = 1;
      if (!same_beyond_identity(before[k], after[k])) changes.emplace_back(&before[k], &after[k]);
    } else {
      elsewhere.push_back(k);
    }
  }
  // A repeat on the new side either meets an old cookie a second time or repeats an
  // added one; only the added ones need a table of their own.
  std::optional<IdentityTable> added;
  for (const auto j : elsewhere) {
    const auto hash = IdentityTable::hash_of(after[j]);
    const auto i = old_side.find(after[j], hash);
    if (i < 0) {
      if (!added) added.emplace(after);
      if (!added->insert(static_cast<std::uint32_t>(j), hash)) return fail(std::string(kDuplicateIdentity));
      changes.emplace_back(nullptr, &after[j]);
      continue;
    }
    const CookieRecord& old_cookie = before[static_cast<std::size_t>(i)];
    if (kept[static_cast<std::size_t>(i)]) return fail(std::string(kDuplicateIdentity));
    kept[static_cast<std::size_t>(i)] = 1;
    if (!same_beyond_identity(old_cookie, after[j])) changes.emplace_back(&old_cookie, &after[j]);
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!kept[i]) changes.emplace_back(&before[i], nullptr);
  }
  return changes;
}

// The changed cookies' keys are written into one buffer and sorted as views; each entry
// is then built once, in key order, and its previous state's canonical text is written
// into a reused buffer for its hash.
std::vector<CookieDeltaEntry> entries_in_key_order(const ChangePairs& changes) {
  struct Change {
    std::string_view key;
    const CookieRecord* before;
    const CookieRecord* after;
  };
  std::size_t key_bytes = 0, canonical_bytes = 0;
  for (const auto& [old_cookie, new_cookie] : changes) {
    key_bytes += key_room(new_cookie != nullptr ? *new_cookie : *old_cookie);
    if (old_cookie != nullptr) canonical_bytes = std::max(canonical_bytes, text_room(*old_cookie));
  }
  const auto keys = std::make_unique_for_overwrite<char[]>(key_bytes + 1);
  std::vector<Change> ordered;
  ordered.reserve(changes.size());
  char* p = keys.get();
  for (const auto& [old_cookie, new_cookie] : changes) {
    char* const end = write_key(p, new_cookie != nullptr ? *new_cookie : *old_cookie);
    ordered.push_back({{p, static_cast<std::size_t>(end - p)}, old_cookie, new_cookie});
    p = end;
  }
  std::sort(ordered.begin(), ordered.end(), [](const Change& a, const Change& b) { return a.key < b.key; });

  const auto scratch = std::make_unique_for_overwrite<char[]>(canonical_bytes + 1);
  std::vector<CookieDeltaEntry> out(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    CookieDeltaEntry& entry = out[i];
    entry.key.assign(ordered[i].key);
    if (ordered[i].before != nullptr) {
      const char* const end = write_canonical(scratch.get(), *ordered[i].before);
      entry.before_hash.emplace(64, '0');
      sha256_into({scratch.get(), static_cast<std::size_t>(end - scratch.get())}, entry.before_hash->data());
    }
    if (ordered[i].after != nullptr) entry.after = *ordered[i].after;
  }
  return out;
}

}  // namespace

Result<std::vector<CookieDeltaEntry>> between(const std::vector<CookieRecord>& before,
                                              const std::vector<CookieRecord>& after) {
  auto changes = changed_pairs(before, after);
  if (!changes) return std::unexpected(std::move(changes.error()));
  return entries_in_key_order(*changes);
}

json::Json to_value(const CookieDeltaEntry& entry) {
  json::Json out = json::Json::object();
  out["after"] = entry.after ? to_value(*entry.after) : json::Json(nullptr);
  out["beforeHash"] = entry.before_hash ? json::Json(*entry.before_hash) : json::Json(nullptr);
  out["key"] = entry.key;
  return out;
}

std::string delta_text(const std::vector<CookieDeltaEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"after\":");
    if (entries[i].after)
      append_canonical(out, *entries[i].after);
    else
      out.append("null");
    out.append(",\"beforeHash\":");
    if (entries[i].before_hash)
      detail::append_string(out, *entries[i].before_hash);
    else
      out.append("null");
    out.append(",\"key\":");
    detail::append_string(out, entries[i].key);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

namespace {

// The digest when no cookie's texts need an escape, the usual jar: sorted without
// reading the texts whole, each cookie checked as it is hashed; nothing when one needs
// an escape (the order taken is then not the texts' order).
std::optional<std::string> digest_of_plain(const std::vector<CookieRecord>& cookies) {
  const DigestOrder order(cookies, DigestOrder::Texts::taken_as_plain);
  DigestSink sink;
  sink.put_raw("[");
  bool first = true;
  for (const auto& e : order.entries()) {
    const CookieRecord& cookie = cookies[e.index];
    if (!std::ranges::none_of(std::array<std::string_view, 4>{cookie.name, cookie.value, cookie.domain, cookie.path},
                              needs_escape))
      return std::nullopt;
    if (!first) sink.put_raw(",");
    first = false;
    if (sink.reserve(plain_literal_room(cookie)))
      sink.advance_to(write_plain_literal(sink.cursor(), cookie));
    else
      put_text_literal(sink, cookie);
  }
  sink.put_raw("]");
  return sink.finish();
}

}  // namespace

std::string digest_input(const std::vector<CookieRecord>& cookies) {
  const DigestOrder order(cookies, DigestOrder::Texts::checked);
  std::string out;
  out.push_back('[');
  bool first = true;
  for (const auto& e : order.entries()) {
    if (!first) out.push_back(',');
    first = false;
    detail::append_string(out, to_text(cookies[e.index]));
  }
  out.push_back(']');
  return out;
}

std::string cookie_digest(const std::vector<CookieRecord>& cookies) {
  if (auto plain = digest_of_plain(cookies)) return *std::move(plain);
  const DigestOrder order(cookies, DigestOrder::Texts::checked);
  DigestSink sink;
  sink.put_raw("[");
  bool first = true;
  for (const auto& e : order.entries()) {
    if (!first) sink.put_raw(",");
    first = false;
    const CookieRecord& cookie = cookies[e.index];
    if (e.plain && sink.reserve(plain_literal_room(cookie)))
      sink.advance_to(write_plain_literal(sink.cursor(), cookie));
    else
      put_text_literal(sink, cookie);
  }
  sink.put_raw("]");
  return sink.finish();
}

}  // namespace vorlix::cookie_sync
