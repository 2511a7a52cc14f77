/*
 * Plays the cloud's side of the profile pages in memory: batch edits, fingerprints and drift,
 * templates, groups, assignments and per-profile checks. One handler picks a branch by the first
 * path part, the number of parts and the method, and gives no reply when none fits. The profiles
 * belong to the caller and are changed in place, while groups, assignments, imported templates and
 * counters stay in the object. Later answers build on earlier requests: a batch edit shows up as
 * drift, and check runs raise the health score.
 */
#include "vorlix/testsupport/front_profiles.h"

#include <algorithm>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;
using front_replies::message;

// A list reply's body: the items under both names the pages read, and their count.
Json list_body(const Json& items) { return Json{{"items", items}, {"data", items}, {"total", items.size()}}; }

// The profile ids a batch request names; empty when the body names none or a non-string.
std::vector<std::string> profile_ids(const Json& body) {
  // Duplicates are kept, so ["a", "a"] yields two ids and a batch reply then counts 2.
  std::vector<std::string> ids;
  const auto it = body.find("profileIds");
  if (it == body.end() || !it->is_array()) return {};
  for (const auto& id : *it) {
    // One entry that is no string drops the ids gathered so far, which makes batch() refuse the
    // whole request.
    if (!id.is_string()) return {};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

// The path arrives split, so browser-profiles, p1, drift gives n = 3. An empty optional means the
// request was not handled here; a request that is handled but refused gets a 4xx reply instead.
std::optional<Reply> ProfileFamilies::handle(const Recorded& r, const std::vector<std::string>& parts, const Json& body,
                                             std::map<std::string, Json>& profiles) {
  const auto n = parts.size();
  if (n == 0) return std::nullopt;
  // Yields an iterator into groups_, or its end when no group has the id. It holds only until
  // groups_ next grows or shrinks.
  const auto group_named = [&](const std::string& id) {
    return std::ranges::find_if(groups_, [&](const Json& g) { return g.value("id", "") == id; });
  };
  // Checks every id before the caller writes to any profile, so a batch is all or nothing. It also
  // means that the later profiles[id] lookups find an existing entry and do not insert a new one.
  const auto batch = [&]() -> std::optional<std::vector<std::string>> {
    auto ids = profile_ids(body);
    if (ids.empty()) return std::nullopt;
    for (const auto& id : ids) {
      if (!profiles.contains(id)) return std::nullopt;
    }
    return ids;
  };

  if (parts[0] == "browser-profiles" && n == 2 && r.method == "POST" && parts[1] == "batch-move-group") {
    auto ids = batch();
    if (!ids) return message(400, "profileIds must name known profiles");
    const std::string group = body.value("groupId", "");
    auto g = group_named(group);
    // The group is looked up after the ids, so a request wrong in both gets the 400, not the 404.
    if (g == groups_.end()) return message(404, "no such group");
    for (const auto& id : *ids) {
      // Both the id and the name are copied into the profile; the PATCH of a group further down
      // touches groups_ alone.
      profiles[id]["groupId"] = group;
      profiles[id]["groupName"] = (*g)["name"];
    }
    return json_reply(200, Json{{"moved", ids->size()}});
  }
  if (parts[0] == "browser-profiles" && n == 2 && r.method == "POST" && parts[1] == "batch-edit-fingerprint") {
    auto ids = batch();
    // The null default turns a missing fingerprint into a non-object, so the check below covers
    // absent, mistyped and empty changes together.
    const auto changes = body.value("fingerprint", Json(nullptr));
    if (!ids || !changes.is_object() || changes.empty()) return message(400, "profileIds and fingerprint are required");
    for (const auto& id : *ids) {
      Json& fp = profiles[id]["fingerprint"];
      // A profile without a fingerprint yields null here, which becomes an object before fields
      // are set on it.
      if (!fp.is_object()) fp = Json::object();
      // Merges field by field: {"a":1,"b":2} changed by {"b":3} ends as {"a":1,"b":3}.
      for (const auto& [key, value] : changes.items()) fp[key] = value;
    }
    return json_reply(200, Json{{"updated", ids->size()}});
  }
  if (parts[0] == "browser-profiles" && n == 3 && r.method == "POST" && (parts[2] == "preflight-check" || parts[2] == "regenerate-fingerprint")) {
    auto p = profiles.find(parts[1]);
    if (p == profiles.end()) return message(404, "profile not found");
    if (parts[2] == "preflight-check") {
      // Ready when nothing is missing; a profile without a proxy still starts, direct.
      const bool proxied = p->second.contains("proxy") && !p->second["proxy"].is_null();
      return json_reply(200, Json{{"profileId", parts[1]}, {"ready", true}, {"proxy", proxied ? "ok" : "direct"}, {"kernel", "ok"},
                                  {"fingerprint", p->second.contains("fingerprint") ? "custom" : "default"}});
    }
    // The count is kept per profile and raised first, so a profile p1 with no earlier run gets the
    // seed p1-seed-1, then p1-seed-2.
    const int generation = ++generations_[parts[1]];
    p->second["fingerprintSeed"] = parts[1] + "-seed-" + std::to_string(generation);
    // Dropping the edited fields takes the profile back to "default" in the preflight check and
    // empties its drift list.
    p->second.erase("fingerprint");
    return json_reply(200, Json{{"profileId", parts[1]}, {"fingerprintSeed", p->second["fingerprintSeed"]}});
  }
  if (parts[0] == "browser-profiles" && n == 3 && parts[2] == "drift" && r.method == "GET") {
    auto p = profiles.find(parts[1]);
    if (p == profiles.end()) return message(404, "profile not found");
    // One drift per fingerprint field changed by a batch edit.
    Json items = Json::array();
    // A profile without a fingerprint falls back to an empty object and so answers with an empty
    // list, not an error.
    const Json fingerprint = p->second.value("fingerprint", Json::object());
    for (const auto& [key, value] : fingerprint.items()) {
      // The id joins profile and field, so the same drift keeps its id from one read to the next.
      items.push_back(Json{{"id", parts[1] + "-" + key}, {"field", key}, {"expected", value}, {"severity", "warning"},
                           {"detectedAt", "2026-12-01T08:00:00Z"}});
    }
    return json_reply(200, list_body(items));
  }

  // A bare fingerprint-templates path has n = 1, skips this block and ends at the last return.
  if (parts[0] == "fingerprint-templates" && n >= 2) {
    if (n == 2 && parts[1] == "preview" && r.method == "POST") {
      const std::string id = body.value("templateId", "");
      // Any non-empty id gets the same preview; the id is not looked up.
      if (id.empty()) return message(400, "templateId is required");
      return json_reply(200, Json{{"templateId", id}, {"timezone", "Asia/Tokyo"}, {"language", "ja-JP"}, {"screen", "1920x1080"}});
    }
    if (n == 2 && parts[1] == "import" && r.method == "POST") {
      if (!body.is_object() || body.value("name", "").empty()) return message(400, "not a template: name is missing");
      Json made = body;
      // Set after the copy, so an id inside the imported body is overwritten. serial_ is shared
      // with groups and assignments: a template numbered tpl-1 may be followed by grp-2.
      made["id"] = "tpl-" + std::to_string(++serial_);
      imported_.push_back(made);
      return json_reply(201, made);
    }
    if (n == 3 && parts[2] == "apply-batch" && r.method == "POST") {
      auto ids = batch();
      if (!ids) return message(400, "profileIds must name known profiles");
      // The template id is stored as it stands in the path, without a lookup in imported_.
      for (const auto& id : *ids) profiles[id]["templateId"] = parts[1];
      return json_reply(200, Json{{"applied", ids->size()}});
    }
    if (n == 3 && parts[2] == "export" && r.method == "GET") {
      // The body carries a name, which import demands, so an export can be posted back as an
      // import.
      return json_reply(200, Json{{"name", "模板 " + parts[1]}, {"fingerprint", {{"timezone", "Asia/Tokyo"}, {"language", "ja-JP"}}}});
    }
    return std::nullopt;
  }

  if (parts[0] == "profile-groups") {
    if (n == 1 && r.method == "GET") return json_reply(200, list_body(Json(groups_)));
    if (n == 1 && r.method == "POST") {
      const std::string name = body.value("name", "");
      if (name.empty()) return message(400, "name is required");
      // parentId is null when the request names no parent.
      Json group{{"id", "grp-" + std::to_string(++serial_)}, {"name", name}, {"parentId", body.value("parentId", Json(nullptr))}};
      groups_.push_back(group);
      return json_reply(201, group);
    }
    if (n >= 2) {
      auto g = group_named(parts[1]);
      // Answers for an unknown group before the method is looked at, so the branches below can use
      // g freely.
      if (g == groups_.end()) return message(404, "no such group");
      if (n == 2 && r.method == "DELETE") {
        // Erasing ends the life of g, so the reply must not read from it.
        groups_.erase(g);
        return Reply{204, ""};
      }
      if (n == 2 && r.method == "PATCH") {
        // Only the name is taken from the body; a PATCH without one returns the group unchanged.
        if (body.contains("name")) (*g)["name"] = body["name"];
        return json_reply(200, *g);
      }
      // A move without a parentId stores null, which detaches the group from its parent.
      if (n == 3 && parts[2] == "move" && r.method == "POST") {
        (*g)["parentId"] = body.value("parentId", Json(nullptr));
        return json_reply(200, *g);
      }
    }
    return std::nullopt;
  }

  if (parts[0] == "profile-assignments") {
    if (n == 1 && r.method == "GET") return json_reply(200, list_body(Json(assignments_)));
    if (n == 2 && parts[1] == "bulk" && r.method == "POST") {
      auto ids = batch();
      const std::string member = body.value("memberId", "");
      if (!ids || member.empty()) return message(400, "profileIds and memberId are required");
      Json made = Json::array();
      for (const auto& id : *ids) {
        // Each id gets its own record, and a profile without a name is shown under its id.
        Json a{{"id", "asg-" + std::to_string(++serial_)}, {"profileId", id}, {"memberId", member},
               {"profileName", profiles[id].value("name", id)}};
        assignments_.push_back(a);
        made.push_back(a);
      }
      // Lists just the records made by this request, not the assignments that existed before.
      return json_reply(200, list_body(made));
    }
    if (n == 3 && parts[1] == "member" && r.method == "GET") {
      Json items = Json::array();
      for (const auto& a : assignments_) {
        if (a.value("memberId", "") == parts[2]) items.push_back(a);
      }
      return json_reply(200, list_body(items));
    }
    if (n == 2 && r.method == "DELETE") {
      // The size from before the erase tells whether anything matched; an equal size afterwards
      // means an unknown id and gives the 404.
      const auto before = assignments_.size();
      std::erase_if(assignments_, [&](const Json& a) { return a.value("id", "") == parts[1]; });
      return assignments_.size() == before ? message(404, "no such assignment") : Reply{204, ""};
    }
    return std::nullopt;
  }

  if (parts[0] == "profiles" && n >= 3) {
    auto p = profiles.find(parts[1]);
    if (p == profiles.end()) return message(404, "profile not found");
    // Joins the third and fourth parts so the branches compare one string, such as cdp/status.
    // With n = 3 there is no parts[3] to read.
    const std::string rest = n == 3 ? parts[2] : parts[2] + "/" + parts[3];
    if (rest == "fingerprint/check" && r.method == "POST") {
      const int run = ++checks_[parts[1]];
      return json_reply(200, Json{{"id", parts[1] + "-check-" + std::to_string(run)}, {"score", 92}, {"status", "ok"},
                                  {"checkedAt", "2026-12-01T09:00:00Z"}});
    }
    if (rest == "fingerprint/reports" && r.method == "GET") {
      Json items = Json::array();
      // Reports are not stored but rebuilt from the run count, newest first: 3 runs give check-3,
      // check-2, check-1, with the ids the check replies used. No runs give an empty list.
      for (int i = checks_[parts[1]]; i >= 1; --i) {
        items.push_back(Json{{"id", parts[1] + "-check-" + std::to_string(i)}, {"score", 92}, {"status", "ok"},
                             {"checkedAt", "2026-12-01T09:00:00Z"}});
      }
      return json_reply(200, list_body(items));
    }
    if (rest == "cdp/status" && r.method == "GET") {
      return json_reply(200, Json{{"connected", false}, {"activeSessions", 0}, {"lastSeenAt", "2026-12-01T09:00:00Z"}});
    }
    if (rest == "cdp/sessions" && r.method == "GET") return json_reply(200, list_body(Json::array()));
    if (rest == "health/recalculate" && r.method == "POST") {
      // Each fingerprint check run raises the score, up to full.
      const int score = std::min(100, 70 + 10 * checks_[parts[1]]);
      p->second["healthScore"] = score;
      return json_reply(200, Json{{"profileId", parts[1]}, {"score", score}, {"calculatedAt", "2026-12-01T09:30:00Z"}});
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
