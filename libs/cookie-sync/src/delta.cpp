#include "vorlix/cookie_sync/delta.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <stdexcept>

#include "json_text.h"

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

// A cookie's compact text in declared key order, byte for byte as `append_text`
// writes it, at `p` (room for `text_room(r)` bytes); gives the end.
char* write_text(char* p, const CookieRecord& r) {
  p = put_raw(p, "{\"name\":");
  p = put_quoted(p, r.name);
  p = put_raw(p, ",\"value\":");
  p = put_quoted(p, r.value);
  p = put_raw(p, ",\"domain\":");
  p = put_quoted(p, r.domain);
  p = put_raw(p, ",\"path\":");
  p = put_quoted(p, r.path);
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

std::size_t text_room(const CookieRecord& r) {
  return 6 * (r.name.size() + r.value.size() + r.domain.size() + r.path.size()) + 160;
}

// The cookies' compact texts (declared key order) in one buffer, sorted byte-wise;
// a stable sort, so duplicates stay.
void sorted_texts(const std::vector<CookieRecord>& cookies, std::unique_ptr<char[]>& arena,
                  std::vector<std::string_view>& texts) {
  std::size_t room = 0;
  for (const auto& c : cookies) room += text_room(c);
  arena = std::make_unique_for_overwrite<char[]>(room + 1);
  texts.reserve(cookies.size());
  char* p = arena.get();
  for (const auto& c : cookies) {
    char* const end = write_text(p, c);
    texts.emplace_back(p, static_cast<std::size_t>(end - p));
    p = end;
  }
  std::stable_sort(texts.begin(), texts.end());
}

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

  void put(char c) {
    if (used_ == kSize) flush();
    buf_[used_++] = c;
  }
  // `text` as a JSON string literal.
  void put_string(std::string_view text) {
    put('"');
    while (!text.empty()) {
      constexpr std::size_t kMaxPiece = kSize / 6;
      const auto piece = text.substr(0, kMaxPiece);
      if (kSize - used_ < 6 * piece.size()) flush();
      used_ = static_cast<std::size_t>(escape_into(buf_.data() + used_, piece) - buf_.data());
      text.remove_prefix(piece.size());
    }
    put('"');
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
};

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

Result<std::vector<CookieDeltaEntry>> between(const std::vector<CookieRecord>& before,
                                              const std::vector<CookieRecord>& after) {
  // Unchanged cookies, usually nearly all of them, cost a comparison and a place in the
  // table that finds repeats; only the changed ones get key texts, hashes and a place in
  // the sort. A browser lists an unchanged jar in the same order, so the new side's
  // cookie is first compared with the old side's at the same place, in the same pass
  // that files the old one.
  IdentityTable old_side(before);
  std::vector<char> kept(before.size(), 0);
  std::vector<std::pair<const CookieRecord*, const CookieRecord*>> changes;  // (before, after), either may be null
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

  std::vector<CookieDeltaEntry> out;
  out.reserve(changes.size());
  std::string scratch;
  for (const auto& [old_cookie, new_cookie] : changes) {
    CookieDeltaEntry entry;
    const CookieRecord& named = new_cookie != nullptr ? *new_cookie : *old_cookie;
    entry.key.reserve(named.domain.size() + named.path.size() + named.name.size() + 16);
    append_key(entry.key, named);
    if (old_cookie != nullptr) {
      scratch.clear();
      append_canonical(scratch, *old_cookie);
      entry.before_hash.emplace(64, '0');
      sha256_into(scratch, entry.before_hash->data());
    }
    if (new_cookie != nullptr) entry.after = *new_cookie;
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const CookieDeltaEntry& a, const CookieDeltaEntry& b) { return a.key < b.key; });
  return out;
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

std::string digest_input(const std::vector<CookieRecord>& cookies) {
  std::unique_ptr<char[]> arena;
  std::vector<std::string_view> texts;
  sorted_texts(cookies, arena, texts);
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    detail::append_string(out, texts[i]);
  }
  out.push_back(']');
  return out;
}

std::string cookie_digest(const std::vector<CookieRecord>& cookies) {
  std::unique_ptr<char[]> arena;
  std::vector<std::string_view> texts;
  sorted_texts(cookies, arena, texts);
  DigestSink sink;
  sink.put('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) sink.put(',');
    sink.put_string(texts[i]);
  }
  sink.put(']');
  return sink.finish();
}

}  // namespace vorlix::cookie_sync
