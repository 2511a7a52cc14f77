/*
 * Converts cookie records and cookie diffs between their C++ structs, compact JSON text and JSON
 * values. Text is written directly, member by member in a fixed order, while to_value fills a JSON
 * object instead. Reading takes one path: the parse functions turn text into a value, the
 * from_value functions check it through json::Fields, and a diff's lists go through
 * records_from_value to record_from_value. The first failure ends a read and its error goes up to
 * the caller, so a half-filled record or diff is not returned.
 */
#include "vorlix/cookie_sync/model.h"

#include <array>

#include "json_text.h"
#include "vorlix/json/fields.h"

namespace vorlix::cookie_sync {

namespace {

// These spellings recur in append_text, to_value and the reads in record_from_value; a renamed
// member has to change in all of them together.
constexpr std::array<std::string_view, 8> kRecordFields = {"name",     "value",  "domain", "path",
                                                           "expires",  "httpOnly", "secure", "sameSite"};
constexpr std::array<std::string_view, 3> kDiffFields = {"added", "changed", "removed"};

// An absent member reads as an empty list, so a diff holding just "added" is complete. Whatever
// get does return must be an array, since records_from_value refuses anything else.
Result<std::vector<CookieRecord>> list_member(const json::Fields& fields, std::string_view name) {
  const json::Json* list = fields.get(name);
  if (list == nullptr) return std::vector<CookieRecord>{};
  return records_from_value(*list);
}

void append_list(std::string& out, const std::vector<CookieRecord>& records) {
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_text(out, records[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string_view SameSite::text() const {
  switch (value_) {
    case Strict: return "Strict";
    case Lax: return "Lax";
    case None: return "None";
  }
  // Reached only if value_ holds something other than the three enumerators.
  return "None";
}

// Takes the exact spelling that text() writes and nothing else: "lax" gives nullopt here, which
// makes record_from_value refuse the record.
std::optional<SameSite> SameSite::parse(std::string_view text) {
  if (text == "Strict") return SameSite(Strict);
  if (text == "Lax") return SameSite(Lax);
  if (text == "None") return SameSite(None);
  return std::nullopt;
}

// Also takes the listed lower-case forms, "unspecified" as Lax and "no_restriction" as None. It
// compares whole words and does not fold case, so "STRICT" still gives nullopt.
std::optional<SameSite> SameSite::from_str_loose(std::string_view text) {
  if (text == "Strict" || text == "strict") return SameSite(Strict);
  if (text == "Lax" || text == "lax" || text == "unspecified") return SameSite(Lax);
  if (text == "None" || text == "none" || text == "no_restriction") return SameSite(None);
  return std::nullopt;
}

std::string default_path() { return "/"; }

// An unset optional is left out, never written as null, while a set false is written: http_only
// unset gives no httpOnly member, http_only false gives "httpOnly":false.
void append_text(std::string& out, const CookieRecord& r) {
  out.append("{\"name\":");
  detail::append_string(out, r.name);
  out.append(",\"value\":");
  detail::append_string(out, r.value);
  out.append(",\"domain\":");
  detail::append_string(out, r.domain);
  out.append(",\"path\":");
  detail::append_string(out, r.path);
  if (r.expires) {
    out.append(",\"expires\":");
    detail::append_int(out, *r.expires);
  }
  if (r.http_only) out.append(*r.http_only ? ",\"httpOnly\":true" : ",\"httpOnly\":false");
  if (r.secure) out.append(*r.secure ? ",\"secure\":true" : ",\"secure\":false");
  if (r.same_site) {
    out.append(",\"sameSite\":\"");
    // Appended without append_string because none of the three possible names holds a character
    // that needs escaping.
    out.append(r.same_site->text());
    out.push_back('"');
  }
  out.push_back('}');
}

std::string to_text(const CookieRecord& record) {
  std::string out;
  append_text(out, record);
  return out;
}

// Members are assigned in alphabetical order, not in the order append_text uses, so compare the
// two forms by their members and not byte for byte.
json::Json to_value(const CookieRecord& r) {
  json::Json out = json::Json::object();
  out["domain"] = r.domain;
  if (r.expires) out["expires"] = *r.expires;
  if (r.http_only) out["httpOnly"] = *r.http_only;
  out["name"] = r.name;
  out["path"] = r.path;
  if (r.same_site) out["sameSite"] = std::string(r.same_site->text());
  if (r.secure) out["secure"] = *r.secure;
  out["value"] = r.value;
  return out;
}

Result<CookieRecord> record_from_value(const json::Json& value) {
  auto fields = json::Fields::of(value, {.struct_name = "CookieRecord", .names = kRecordFields});
  if (!fields) return std::unexpected(fields.error());
  CookieRecord r;
  auto name = fields->string("name");
  if (!name) return std::unexpected(name.error());
  auto val = fields->string("value");
  if (!val) return std::unexpected(val.error());
  auto domain = fields->string("domain");
  if (!domain) return std::unexpected(domain.error());
  r.name = std::move(*name);
  r.value = std::move(*val);
  r.domain = std::move(*domain);
  // Without this check a missing path would be an error like a missing name; with it, the record
  // keeps the path it was constructed with.
  if (fields->has("path")) {
    auto path = fields->string("path");
    if (!path) return std::unexpected(path.error());
    r.path = std::move(*path);
  }
  auto expires = fields->opt_i64("expires");
  if (!expires) return std::unexpected(expires.error());
  r.expires = *expires;
  auto http_only = fields->opt_boolean("httpOnly");
  if (!http_only) return std::unexpected(http_only.error());
  r.http_only = *http_only;
  auto secure = fields->opt_boolean("secure");
  if (!secure) return std::unexpected(secure.error());
  r.secure = *secure;
  auto same_site = fields->opt_string("sameSite");
  if (!same_site) return std::unexpected(same_site.error());
  // There are two layers here: the outer result says whether the member could be read, the inner
  // optional whether it was set. An unknown spelling fails the record instead of being dropped.
  if (*same_site) {
    r.same_site = SameSite::parse(**same_site);
    if (!r.same_site)
      return fail("unknown variant `" + **same_site + "`, expected one of `Strict`, `Lax`, `None`");
  }
  return r;
}

Result<CookieRecord> parse_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return record_from_value(*value);
}

// All or nothing: one bad item refuses the whole array, and the records already read are
// discarded. An empty array gives an empty list.
Result<std::vector<CookieRecord>> records_from_value(const json::Json& array) {
  if (!array.is_array()) return fail("invalid type: " + json::describe_unexpected(array) + ", expected a sequence");
  std::vector<CookieRecord> out;
  out.reserve(array.size());
  for (const auto& item : array) {
    auto record = record_from_value(item);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

std::string to_text(const CookieDiff& diff) {
  std::string out = "{\"added\":";
  append_list(out, diff.added);
  out.append(",\"changed\":");
  append_list(out, diff.changed);
  out.append(",\"removed\":");
  append_list(out, diff.removed);
  out.push_back('}');
  return out;
}

Result<CookieDiff> diff_from_value(const json::Json& value) {
  auto fields = json::Fields::of(value, {.struct_name = "CookieDiff", .names = kDiffFields});
  if (!fields) return std::unexpected(fields.error());
  CookieDiff diff;
  auto added = list_member(*fields, "added");
  if (!added) return std::unexpected(added.error());
  auto changed = list_member(*fields, "changed");
  if (!changed) return std::unexpected(changed.error());
  auto removed = list_member(*fields, "removed");
  if (!removed) return std::unexpected(removed.error());
  diff.added = std::move(*added);
  diff.changed = std::move(*changed);
  diff.removed = std::move(*removed);
  return diff;
}

Result<CookieDiff> parse_diff(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return diff_from_value(*value);
}

}  // namespace vorlix::cookie_sync
