/*
 * Answers platform administration requests for tests from five lists of JSON records held in
 * memory. handle() offers a request to one family after another, and a family returns nothing when
 * the request is not its own, so the next one gets a turn. POST requests edit the stored records
 * in place, so later GET requests and state() show the result. control() fills or clears the
 * lists; while a list is empty, its family answers nothing at all, not even with a 404.
 */
#include "vorlix/testsupport/front_platform.h"

#include <algorithm>
#include <ranges>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;

using front_replies::json_reply;
using front_replies::message;
using front_replies::query_value;
using front_replies::text_field;

// The total is the length of the list passed in, so a caller that filters first reports the
// filtered count.
Json platform_list(const std::vector<Json>& items) { return Json{{"data", items}, {"total", items.size()}}; }

// The parts of a path after `prefix` ("/a/b" → {"a", "b"}), or nothing when it does not start there.
std::optional<std::vector<std::string>> platform_path_parts(const std::string& path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::vector<std::string> out;
  // With prefix "/enterprises/", "/enterprises/e1/approve" gives {"e1", "approve"}. A trailing
  // slash adds an empty last part, which then fails the callers' checks on the number of parts.
  for (auto part : std::string_view(path).substr(prefix.size()) | std::views::split('/')) out.emplace_back(part.begin(), part.end());
  return out;
}

// Returns the first match, or end(). The iterator points into the stored list, so writing through
// it changes what later requests see.
std::vector<Json>::iterator platform_find(std::vector<Json>& records, const char* key, const std::string& value) {
  return std::ranges::find_if(records, [&](const Json& r) { return text_field(r, key) == value; });
}

// A review's decision as sent ("approve" or "reject"), or nothing for any other.
std::optional<std::string> review_decision(const Json& body) {
  const std::string decision = text_field(body, "decision");
  // The result is the word stored as the record's status, not the word that was sent.
  if (decision == "approve") return "approved";
  if (decision == "reject") return "rejected";
  return std::nullopt;
}

// Reads the digits from left to right: "25" gives 2, then 25. A missing, zero, signed or otherwise
// non-numeric value gives the fallback.
int positive_query_number(std::string_view target, std::string_view key, int fallback) {
  const std::string text = query_value(target, key);
  int value = 0;
  for (char c : text) {
    // The size check comes before the multiplication, so value never exceeds 1000009 and cannot
    // overflow an int.
    if (c < '0' || c > '9' || value > 100000) return fallback;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? value : fallback;
}

}  // namespace

// An error reply such as 404 or 409 also counts as an answer and ends the search; only an empty
// result passes the request on.
std::optional<Reply> PlatformFamilies::handle(const Recorded& r, const std::string& path, const Json& body) {
  if (auto reply = enterprises(r, path)) return reply;
  if (auto reply = certifications(r, path, body)) return reply;
  if (auto reply = binaries(r, path)) return reply;
  if (auto reply = review(r, path, body)) return reply;
  return runtime(r, path, body);
}

std::optional<Reply> PlatformFamilies::enterprises(const Recorded& r, const std::string& path) {
  if (enterprises_.empty()) return std::nullopt;
  if (r.method == "GET" && path == "/enterprises") {
    const int page = positive_query_number(r.target, "page", 1);
    const int size = positive_query_number(r.target, "pageSize", 20);
    std::vector<Json> rows;
    // Pages count from 1: page 3 of size 20 starts at index 40. A page past the end gives no rows
    // but still a 200 with the full total.
    for (std::size_t i = static_cast<std::size_t>(page - 1) * size; i < enterprises_.size() && rows.size() < static_cast<std::size_t>(size); ++i) {
      rows.push_back(enterprises_[i]);
    }
    return json_reply(200, Json{{"data", rows}, {"total", enterprises_.size()}, {"page", page}, {"pageSize", size}});
  }
  const auto parts = platform_path_parts(path, "/enterprises/");
  if (r.method != "POST" || !parts || parts->size() != 2) return std::nullopt;
  const std::string& action = (*parts)[1];
  // Checked before the lookup, so an unknown action is left unanswered instead of getting a 404
  // for the enterprise.
  if (action != "approve" && action != "suspend" && action != "restore") return std::nullopt;
  auto it = platform_find(enterprises_, "id", (*parts)[0]);
  if (it == enterprises_.end()) return message(404, "enterprise not found");
  const std::string status = text_field(*it, "status");
  // Allowed moves are pending to active, active to suspended, and suspended back to active. Any
  // other returns 409 and leaves the record as it was.
  if (action == "approve") {
    if (status != "pending") return message(409, "enterprise is not awaiting approval");
    (*it)["status"] = "active";
  } else if (action == "suspend") {
    if (status != "active") return message(409, "only an active enterprise can be suspended");
    (*it)["status"] = "suspended";
    (*it)["suspendedAt"] = "2026-12-02T09:00:00Z";
  } else {
    if (status != "suspended") return message(409, "enterprise is not suspended");
    (*it)["status"] = "active";
    // Drops the time set by suspend, so an active enterprise does not still carry it.
    it->erase("suspendedAt");
  }
  return json_reply(200, *it);
}

std::optional<Reply> PlatformFamilies::certifications(const Recorded& r, const std::string& path, const Json& body) {
  if (certifications_.empty()) return std::nullopt;
  if (r.method == "GET" && path == "/admin/certification/requests") return json_reply(200, platform_list(certifications_));
  const auto parts = platform_path_parts(path, "/admin/certification/");
  if (r.method != "POST" || !parts || parts->size() != 2 || (*parts)[1] != "review") return std::nullopt;
  auto it = platform_find(certifications_, "id", (*parts)[0]);
  if (it == certifications_.end()) return message(404, "certification request not found");
  const auto decision = review_decision(body);
  if (!decision) return message(400, "decision must be approve or reject");
  // A decision is final: once the status has left pending, a second review gets 409. All checks
  // come before the first write, so a refused request changes nothing.
  if (text_field(*it, "status") != "pending") return message(409, "request was already reviewed");
  (*it)["status"] = *decision;
  (*it)["reviewedAt"] = "2026-12-02T09:00:00Z";
  if (body.contains("comment")) (*it)["comment"] = body["comment"];
  return json_reply(200, *it);
}

// Each record's top-level fields describe the version in use, while its "history" array holds the
// versions that can be rolled back to.
std::optional<Reply> PlatformFamilies::binaries(const Recorded& r, const std::string& path) {
  if (binaries_.empty()) return std::nullopt;
  if (r.method == "GET" && path == "/platform/browser-binaries") {
    std::vector<Json> rows;
    for (const auto& b : binaries_) {
      Json row = b;
      // Erased from the copy only; the stored record keeps its history for the two routes below.
      row.erase("history");
      rows.push_back(row);
    }
    return json_reply(200, platform_list(rows));
  }
  // /{kind}/{platform}/history and /{kind}/{platform}/rollback/{version}
  const auto parts = platform_path_parts(path, "/platform/browser-binaries/");
  // Guarantees that parts 0 to 2 exist before they are indexed below.
  if (!parts || parts->size() < 3) return std::nullopt;
  auto it = std::ranges::find_if(binaries_, [&](const Json& b) { return text_field(b, "kind") == (*parts)[0] && text_field(b, "platform") == (*parts)[1]; });
  const bool history = r.method == "GET" && parts->size() == 3 && (*parts)[2] == "history";
  const bool rollback = r.method == "POST" && parts->size() == 4 && (*parts)[2] == "rollback";
  if (!history && !rollback) return std::nullopt;
  // Tested only after the route is known, so other paths under this prefix stay unanswered. The
  // iterator must not be dereferenced before this point.
  if (it == binaries_.end()) return message(404, "no binary of this kind for this platform");
  // Held as a separate string because a rollback overwrites the record's "version", and the old
  // value is still needed for "rolledBackFrom".
  const std::string current = text_field(*it, "version");
  auto& versions = (*it)["history"];
  if (history) {
    std::vector<Json> rows;
    for (const auto& v : versions) {
      Json row = v;
      // Worked out for each reply by comparing versions, not stored, so it follows a rollback
      // without further updates.
      row["current"] = text_field(v, "version") == current;
      rows.push_back(row);
    }
    return json_reply(200, platform_list(rows));
  }
  const std::string& version = (*parts)[3];
  const auto chosen = std::ranges::find_if(versions, [&](const Json& v) { return text_field(v, "version") == version; });
  if (chosen == versions.end()) return message(404, "version not found in history");
  if (version == current) return message(409, "version is already current");
  // Copies the chosen entry's fields over the record; fields the entry lacks keep their old
  // values. Rolling back from 1.3 to 1.2 leaves version 1.2 and rolledBackFrom 1.3, with the
  // history list still in place.
  for (const auto& [key, value] : chosen->items()) (*it)[key] = value;
  (*it)["rolledBackFrom"] = current;
  Json shown = *it;
  shown.erase("history");
  return json_reply(200, shown);
}

std::optional<Reply> PlatformFamilies::review(const Recorded& r, const std::string& path, const Json& body) {
  if (review_.empty()) return std::nullopt;
  if (r.method == "GET" && path == "/platform/marketplace/review/pending") {
    std::vector<Json> rows;
    for (const auto& item : review_) {
      if (text_field(item, "status") == "pending") rows.push_back(item);
    }
    return json_reply(200, platform_list(rows));
  }
  const auto parts = platform_path_parts(path, "/platform/marketplace/review/");
  if (r.method != "POST" || !parts || parts->size() != 2) return std::nullopt;
  // Kind and id must both match, so the same id may appear under different kinds.
  auto it = std::ranges::find_if(review_, [&](const Json& item) { return text_field(item, "kind") == (*parts)[0] && text_field(item, "id") == (*parts)[1]; });
  if (it == review_.end()) return message(404, "review item not found");
  const auto decision = review_decision(body);
  if (!decision) return message(400, "decision must be approve or reject");
  // A decided item also drops out of the pending list above, which filters on this status.
  if (text_field(*it, "status") != "pending") return message(409, "item was already reviewed");
  (*it)["status"] = *decision;
  if (body.contains("reason")) (*it)["reason"] = body["reason"];
  return json_reply(200, *it);
}

std::optional<Reply> PlatformFamilies::runtime(const Recorded& r, const std::string& path, const Json& body) {
  if (runtime_.empty()) return std::nullopt;
  if (r.method == "GET" && path == "/platform/openclaw-runtime") return json_reply(200, platform_list(runtime_));
  if (r.method != "POST" || path != "/platform/openclaw-runtime/rollback") return std::nullopt;
  const std::string platform = text_field(body, "platform");
  const std::string version = text_field(body, "version");
  if (platform.empty() || version.empty()) return message(400, "platform and version are required");
  auto it = std::ranges::find_if(runtime_, [&](const Json& v) { return text_field(v, "platform") == platform && text_field(v, "version") == version; });
  if (it == runtime_.end()) return message(404, "runtime version not found");
  // A record without the flag counts as not current.
  if (it->value("current", false)) return message(409, "version is already current");
  // Clears the flag on the platform's records before setting it on the chosen one, so one version
  // per platform ends up current. The reverse order would clear the new flag too. Other platforms
  // are untouched.
  for (auto& v : runtime_) {
    if (text_field(v, "platform") == platform) v["current"] = false;
  }
  (*it)["current"] = true;
  return json_reply(200, *it);
}

// Uses the same keys that control() reads, so this output can be sent back as a control body to
// restore the lists.
Json PlatformFamilies::state() const {
  return Json{{"enterprises", enterprises_}, {"certifications", certifications_}, {"binaries", binaries_}, {"review", review_}, {"runtime", runtime_}};
}

std::optional<Reply> PlatformFamilies::control(const std::string& verb, const Json& body) {
  if (verb != "platform") return std::nullopt;
  const auto replace = [&](const char* key, std::vector<Json>& records) {
    // Clearing comes first, so a body with "clear" and only "review" empties the other four lists
    // and loads that one.
    if (body.value("clear", false)) records.clear();
    // A missing or non-array key leaves the list alone, while an empty array empties it and so
    // switches its family off.
    if (const auto it = body.find(key); it != body.end() && it->is_array()) records = it->get<std::vector<Json>>();
  };
  replace("enterprises", enterprises_);
  replace("certifications", certifications_);
  replace("binaries", binaries_);
  replace("review", review_);
  replace("runtime", runtime_);
  return json_reply(200, state());
}

}  // namespace vorlix::testsupport
