#include "vorlix/cookie_sync/delta.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "json_text.h"

namespace vorlix::cookie_sync {

namespace {

// SHA-256 of `bytes` written as 64 lower-case hex characters at `out`.
void sha256_into(std::string_view bytes, char* out) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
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

struct Keyed {
  std::string_view key;
  const CookieRecord* cookie;
};

// The cookies' keys in one buffer, sorted; false when an identity repeats.
bool sorted_keys(const std::vector<CookieRecord>& cookies, std::string& arena, std::vector<Keyed>& out) {
  std::size_t estimate = 0;
  for (const auto& c : cookies) estimate += c.domain.size() + c.path.size() + c.name.size() + 16;
  arena.reserve(estimate);
  out.reserve(cookies.size());
  // Offsets first: the buffer may still grow while the keys go in.
  std::vector<std::size_t> ends;
  ends.reserve(cookies.size());
  for (const auto& c : cookies) {
    append_key(arena, c);
    ends.push_back(arena.size());
  }
  std::size_t begin = 0;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    out.push_back({std::string_view(arena).substr(begin, ends[i] - begin), &cookies[i]});
    begin = ends[i];
  }
  std::sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  return std::adjacent_find(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) { return a.key == b.key; }) ==
         out.end();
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

Result<std::vector<CookieDeltaEntry>> between(const std::vector<CookieRecord>& before,
                                              const std::vector<CookieRecord>& after) {
  std::string before_arena, after_arena;
  std::vector<Keyed> old_side, new_side;
  if (!sorted_keys(before, before_arena, old_side)) return fail(std::string(kDuplicateIdentity));
  if (!sorted_keys(after, after_arena, new_side)) return fail(std::string(kDuplicateIdentity));

  std::vector<CookieDeltaEntry> out;
  std::string scratch;
  auto before_hash = [&](const CookieRecord& cookie) {
    scratch.clear();
    append_canonical(scratch, cookie);
    return sha256_hex(scratch);
  };
  std::size_t i = 0, j = 0;
  while (i < old_side.size() || j < new_side.size()) {
    if (j == new_side.size() || (i < old_side.size() && old_side[i].key < new_side[j].key)) {
      out.push_back({std::string(old_side[i].key), before_hash(*old_side[i].cookie), std::nullopt});
      ++i;
    } else if (i == old_side.size() || new_side[j].key < old_side[i].key) {
      out.push_back({std::string(new_side[j].key), std::nullopt, *new_side[j].cookie});
      ++j;
    } else {
      if (!(*old_side[i].cookie == *new_side[j].cookie))
        out.push_back({std::string(new_side[j].key), before_hash(*old_side[i].cookie), *new_side[j].cookie});
      ++i;
      ++j;
    }
  }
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
  std::string arena;
  std::size_t estimate = 0;
  for (const auto& c : cookies) estimate += c.name.size() + c.value.size() + c.domain.size() + c.path.size() + 120;
  arena.reserve(estimate);
  std::vector<std::size_t> ends;
  ends.reserve(cookies.size());
  for (const auto& c : cookies) {
    append_text(arena, c);
    ends.push_back(arena.size());
  }
  std::vector<std::string_view> texts;
  texts.reserve(cookies.size());
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    texts.push_back(std::string_view(arena).substr(begin, end - begin));
    begin = end;
  }
  std::stable_sort(texts.begin(), texts.end());
  std::string out;
  out.reserve(arena.size() + arena.size() / 4 + 2 * texts.size() + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    detail::append_string(out, texts[i]);
  }
  out.push_back(']');
  return out;
}

std::string cookie_digest(const std::vector<CookieRecord>& cookies) { return sha256_hex(digest_input(cookies)); }

}  // namespace vorlix::cookie_sync
