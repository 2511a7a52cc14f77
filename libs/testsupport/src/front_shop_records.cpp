/*
 * Keeps the editable records behind a seller shop: its status, store details, notes and the
 * earlier versions of each note. The status is written into the caller's shop, while the rest is
 * held here by shop id or note id. Changes are validated before anything is stored, then the
 * counter is raised and the clock read from it, so later changes carry later times. Requests that
 * match nothing here, unknown shops included, get no reply.
 */
#include "vorlix/testsupport/front_shop_records.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;

using front_replies::json_reply;
using front_replies::message;

Json shop_list(const std::vector<Json>& items) { return Json{{"items", items}, {"data", items}, {"total", items.size()}}; }

// The fields a PATCH of the detail may set. marketplace and updatedAt also appear in the detail
// but are not accepted from a request.
constexpr std::array<std::string_view, 6> kStoreFields = {"storeName", "sellerId", "companyName", "contactEmail", "contactPhone", "address"};
// The refusal message in handle() spells these out again, so the two have to change together.
constexpr std::array<std::string_view, 4> kStatuses = {"active", "paused", "suspended", "closed"};
// Compared with a size in bytes, at most 4 for a character: 2000 characters fit in any script, and
// plain ASCII passes up to 8000.
constexpr std::size_t kNoteMaxBytes = 2000 * 4;  // 2000 characters of UTF-8
constexpr const char* kAuthor = "测试用户";

// A note's content as sent, or why it is refused.
std::optional<std::string> note_problem(const Json& body) {
  const auto it = body.find("content");
  if (it == body.end() || !it->is_string()) return "content is required";
  const std::string content = it->get<std::string>();
  // Content made up of blanks, tabs and line breaks alone counts as missing.
  if (content.find_first_not_of(" \t\r\n") == std::string::npos) return "content is required";
  if (content.size() > kNoteMaxBytes) return "content is too long";
  return std::nullopt;
}

}  // namespace

void ShopRecords::seed_detail(const std::string& account_id, const Json& detail) {
  // Merges into what is already there, and without the field check that a PATCH goes through. A
  // storeName or marketplace seeded before the first read is not replaced by the shop's own.
  for (const auto& [k, v] : detail.items()) details_[account_id][k] = v;
}

std::optional<Reply> ShopRecords::handle(const Recorded& r, const std::vector<std::string>& parts, const Json& body,
                                         std::map<std::string, Json>& shops) {
  const auto n = parts.size();
  if (n < 3 || parts[0] != "seller" || parts[1] != "shops") return std::nullopt;
  const std::string& id = parts[2];
  auto shop = shops.find(id);
  if (shop == shops.end()) return std::nullopt;
  // Moments in order, one a minute, so that a later change reads later.
  const auto now = [&] {
    char at[32];
    // Hours run from 08 to 23: serial_ 75 gives 09:15, and after 960 steps the clock starts over.
    std::snprintf(at, sizeof at, "2026-12-01T%02d:%02d:00Z", 8 + serial_ / 60 % 16, serial_ % 60);
    return std::string(at);
  };

  if (n == 3 && r.method == "PATCH" && body.contains("status")) {
    const Json& status = body["status"];
    // The type test comes first, as the search reads the value as a string. A bad status stops
    // here, before the other fields of the change are handled anywhere.
    if (!status.is_string() || std::ranges::find(kStatuses, status.get<std::string>()) == kStatuses.end()) {
      return message(400, "status must be one of active, paused, suspended, closed");
    }
    shop->second["status"] = status;
    // Other fields of the same change are the account families' own.
    if (body.size() > 1) return std::nullopt;
    return json_reply(200, shop->second);
  }

  if (n == 4 && parts[3] == "detail") {
    Json& detail = details_[id];
    // Filled from the shop just once, when the field is missing. From then on the detail keeps its
    // own value, and a later edit of it is not overwritten.
    if (!detail.contains("storeName")) detail["storeName"] = shop->second.value("name", "");
    if (!detail.contains("marketplace")) detail["marketplace"] = shop->second.value("marketplace", Json(nullptr));
    if (r.method == "GET") return json_reply(200, detail);
    if (r.method == "PATCH") {
      if (!body.is_object() || body.empty()) return message(400, "nothing to change");
      // A first pass checks all the fields and the write happens in a second loop, so one bad
      // field leaves the whole detail unchanged.
      for (const auto& [k, v] : body.items()) {
        if (std::ranges::find(kStoreFields, std::string_view(k)) == kStoreFields.end()) return message(400, "unknown field " + k);
        if (!v.is_string()) return message(400, k + " must be text");
      }
      // The default x@y lets a change without an e-mail pass, and an empty text passes too, so the
      // address can be cleared. The loop above has already made sure the value is text.
      if (const std::string email = body.value("contactEmail", "x@y"); !email.empty() && email.find('@') == std::string::npos) {
        return message(400, "contactEmail is not an e-mail address");
      }
      for (const auto& [k, v] : body.items()) detail[k] = v;
      // Must precede now(), or updatedAt would repeat the time of the previous change.
      ++serial_;
      detail["updatedAt"] = now();
      return json_reply(200, detail);
    }
    return std::nullopt;
  }

  if (n >= 4 && parts[3] == "notes") {
    auto& notes = notes_[id];
    if (n == 4 && r.method == "GET") {
      std::vector<Json> newest_first(notes.rbegin(), notes.rend());
      return json_reply(200, shop_list(newest_first));
    }
    if (n == 4 && r.method == "POST") {
      if (auto problem = note_problem(body)) return message(400, *problem);
      ++serial_;
      // Both times are equal, as the counter does not move between the two calls; they part at the
      // first edit.
      Json note{{"id", "note-" + std::to_string(serial_)}, {"content", body["content"]}, {"authorName", kAuthor},
                {"createdAt", now()}, {"updatedAt", now()}};
      notes.push_back(note);
      return json_reply(201, note);
    }
    // Guards parts[4], which does not exist for other methods on the bare notes path.
    if (n < 5) return std::nullopt;
    auto note = std::ranges::find_if(notes, [&](const Json& x) { return x.value("id", "") == parts[4]; });
    if (note == notes.end()) return message(404, "note not found");
    if (n == 5 && r.method == "PATCH") {
      if (auto problem = note_problem(body)) return message(400, *problem);
      // Saves the old version before it is overwritten, with the time at which that version was
      // written. After an edit from A to B, the history holds A and the note holds B.
      history_[parts[4]].push_back(Json{{"content", (*note)["content"]}, {"authorName", (*note)["authorName"]}, {"editedAt", (*note)["updatedAt"]}});
      ++serial_;
      (*note)["content"] = body["content"];
      (*note)["updatedAt"] = now();
      return json_reply(200, *note);
    }
    if (n == 6 && parts[5] == "history" && r.method == "GET") {
      // Newest replaced version first. A note that was never edited gives an empty list, while an
      // unknown note was already refused above.
      const auto& versions = history_[parts[4]];
      return json_reply(200, shop_list(std::vector<Json>(versions.rbegin(), versions.rend())));
    }
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
