/*
 * Keeps JSON rows in memory, one list per concrete path in collections_, and answers requests on
 * them like a small REST service. handle tries the member routes first, then the lookups, then the
 * collections that match finds; an empty result leaves the request to whoever called. The three
 * share the same rows, so an invitation posted through handle shows up in members, and a learned
 * provider shows up in handle's list. control seeds, reads or clears those lists directly.
 */
#include "vorlix/testsupport/front_stored.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;
using front_replies::message;
using front_replies::text_field;

// The collections kept, longest first where one lies below another.
constexpr std::array<std::string_view, 10> kCollections = {
    "/enterprises/*/invitations",
    "/url-policies/*/rules",
    "/health/associations",
    "/email-provider/learned",
    "/enterprise-admin/shop-groups/*/members",
    "/enterprise-admin/shop-groups",
    "/departments/*/members",
    "/departments",
    "/webhooks",
    "/notification-channels",
};

// Drops the first character each round without looking at it, so a path must start with a slash.
// "/departments/7" gives "departments" and "7"; a trailing slash gives one more, empty segment.
// The results are views into `path` and must not outlive it.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    path.remove_prefix(1);
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// Where `path` meets a kept collection: the collection's concrete path and the segments below it.
struct Match {
  // A string of its own, used as the key into collections_, while `rest` still points into the
  // path given to match.
  std::string collection;
  std::vector<std::string_view> rest;
};

// Allows at most two segments below a collection: a record's id and an action on it. The order of
// kCollections decides between patterns: "/enterprise-admin/shop-groups/g1/members" would also fit
// "/enterprise-admin/shop-groups" with "g1" and "members" left over, so the longer pattern has to
// be tried first.
std::optional<Match> match(std::string_view path) {
  const auto parts = segments(path);
  for (const std::string_view pattern : kCollections) {
    const auto wanted = segments(pattern);
    if (parts.size() < wanted.size() || parts.size() > wanted.size() + 2) continue;
    bool same = true;
    std::string collection;
    // The key is built from the request's own segments and not from the pattern, so each value
    // under a "*" gets a separate list. The loop stops at the first mismatch, and the half-built
    // key is then dropped.
    for (std::size_t i = 0; i < wanted.size() && same; ++i) {
      same = wanted[i] == "*" || wanted[i] == parts[i];
      collection += "/" + std::string(parts[i]);
    }
    if (same) return Match{collection, {parts.begin() + static_cast<std::ptrdiff_t>(wanted.size()), parts.end()}};
  }
  return std::nullopt;
}

// The same rows go under both "data" and "items", so a client that reads either key finds them.
Json listed(const std::vector<Json>& rows) { return Json{{"data", rows}, {"items", rows}, {"total", rows.size()}}; }

}  // namespace

std::optional<Reply> StoredFamilies::handle(const Recorded& r, const std::string& path, const Json& body) {
  if (auto reply = members(r, path)) return reply;
  if (auto reply = lookups(r, path, body)) return reply;
  auto found = match(path);
  if (!found) return std::nullopt;
  // Looking up a path creates its list, so a GET on a collection nobody has written to answers 200
  // with no rows and a total of 0.
  auto& rows = collections_[found->collection];
  if (found->rest.empty()) {
    if (r.method == "GET" && found->collection == "/health/associations") {
      // An association marked a false positive no longer counts: the list leaves it out.
      std::vector<Json> at_risk;
      // Only the reply is filtered. The row stays stored, and a GET by its id still returns it.
      std::ranges::copy_if(rows, std::back_inserter(at_risk), [](const Json& row) { return !row.value("falsePositive", false); });
      return json_reply(200, listed(at_risk));
    }
    if (r.method == "GET") return json_reply(200, listed(rows));
    if (r.method != "POST") return std::nullopt;
    Json row = body.is_object() ? body : Json::object();
    // The id replaces one sent in the body. The counter serves all collections and moves before
    // the invitation checks, so a refused or repeated invitation uses up a number too: after
    // "rec-1" and one refusal the next row is "rec-3".
    row["id"] = "rec-" + std::to_string(++serial_);
    if (found->collection.ends_with("/invitations")) {
      if (text_field(body, "email").find('@') == std::string::npos) return message(400, "a valid email is required");
      // Inviting someone already invited sends the pending invitation again.
      auto again = std::ranges::find_if(rows, [&](const Json& o) { return text_field(o, "email") == text_field(body, "email"); });
      // The first invitation keeps its id and its other fields; only the count changes, from 1 to
      // 2 on the second request, and the answer is 200 instead of 201. A seeded row without a
      // count is taken as sent once.
      if (again != rows.end()) {
        (*again)["sentCount"] = again->value("sentCount", 1) + 1;
        return json_reply(200, *again);
      }
      row["status"] = "pending";
      row["sentCount"] = 1;
    }
    // A fixed time, so that replies do not differ from run to run.
    row["createdAt"] = "2026-12-01T08:00:00Z";
    rows.push_back(row);
    return json_reply(201, row);
  }
  const std::string id(found->rest[0]);
  auto it = std::ranges::find_if(rows, [&](const Json& row) { return text_field(row, "id") == id; });
  // A record the test scripted elsewhere, or none: the other families answer.
  if (it == rows.end()) return std::nullopt;
  // Two segments below the collection mean an action on the record, and only POST runs one. Past
  // this line GET and DELETE can only mean the record itself.
  if (found->rest.size() == 2 && r.method != "POST") return std::nullopt;
  if (found->rest.size() == 2 && found->rest[1] == "mark-false-positive") {
    (*it)["falsePositive"] = true;
    return json_reply(200, *it);
  }
  // Erasing makes `it` invalid, so this branch must return at once.
  if (r.method == "DELETE") {
    rows.erase(it);
    return Reply{204, ""};
  }
  if (r.method == "GET") return json_reply(200, *it);
  // The remaining methods merge: fields in the body overwrite or join the record's, the others
  // stay, and the id cannot be changed. Sending {"name":"B"} to a row with a name and a url
  // changes the name alone.
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (key != "id") (*it)[key] = value;
    }
  }
  return json_reply(200, *it);
}

// An organisation's members with the invitations still pending (by "includePending"), and a
// member or pending invitee removed.
std::optional<Reply> StoredFamilies::members(const Recorded& r, const std::string& path) {
  const auto parts = segments(path);
  if (parts.size() < 3 || parts.size() > 4 || parts[0] != "enterprises" || parts[2] != "users") return std::nullopt;
  // This must be spelled just as match builds the key, or invitations posted through handle would
  // not be found here.
  const std::string invitations = "/enterprises/" + std::string(parts[1]) + "/invitations";
  // Both references are in use together, so collections_ has to be a container in which adding an
  // entry leaves references to others valid.
  auto& pending = collections_[invitations];
  auto& people = collections_["/enterprises/" + std::string(parts[1]) + "/users"];
  if (parts.size() == 3 && r.method == "GET") {
    // A copy, so that the pending invitations added for the reply do not become stored members.
    std::vector<Json> rows = people;
    if (r.target.contains("includePending=true")) {
      for (const auto& invite : pending) {
        rows.push_back(Json{{"id", invite["id"]}, {"email", invite.value("email", "")}, {"role", invite.value("role", "")}, {"status", "pending"}});
      }
    }
    return json_reply(200, listed(rows));
  }
  if (parts.size() == 4 && r.method == "DELETE") {
    const auto same = [id = std::string(parts[3])](const Json& row) { return text_field(row, "id") == id; };
    // The id may belong to a member or to an invitee, so both lists are searched. An unchanged
    // total means that neither had it, which gives the 404.
    const auto before = pending.size() + people.size();
    std::erase_if(pending, same);
    std::erase_if(people, same);
    return before == pending.size() + people.size() ? message(404, "no such member") : Reply{204, ""};
  }
  return std::nullopt;
}

// What the cloud finds for a person's words: the member a share would go to (by e-mail or
// name, among the members kept), a provider learned by the e-mail domain and its servers,
// and a member's roles set.
std::optional<Reply> StoredFamilies::lookups(const Recorded& r, const std::string& path, const Json& body) {
  if (r.method == "GET" && path == "/account-shares/lookup-target") {
    const std::string target = front_replies::query_value(r.target, "target");
    if (target.empty()) return message(400, "target is required");
    // Searches the members of every enterprise, since the request names none. The e-mail or name
    // must be equal in full, and the first hit is returned.
    for (const auto& [collection, rows] : collections_) {
      if (!collection.ends_with("/users")) continue;
      for (const auto& row : rows) {
        if (text_field(row, "email") == target || text_field(row, "name") == target) {
          return json_reply(200, Json{{"userId", row["id"]}, {"email", row.value("email", "")}, {"displayName", row.value("name", "")}, {"found", true}});
        }
      }
    }
    return message(404, "找不到该邮箱或用户名对应的成员");
  }
  auto& learned = collections_["/email-provider/learned"];
  if (r.method == "POST" && path == "/email-provider/learn") {
    if (text_field(body, "domain").empty() || text_field(body, "imapHost").empty()) return message(400, "domain and imapHost are required");
    Json row = body;
    row["id"] = "rec-" + std::to_string(++serial_);
    // Keeps one row per domain: learning a domain again replaces its old row, and the new one has
    // a new id.
    std::erase_if(learned, [&](const Json& o) { return text_field(o, "domain") == text_field(body, "domain"); });
    learned.push_back(row);
    return json_reply(201, row);
  }
  if (r.method == "GET" && path == "/email-provider/config") {
    const std::string email = front_replies::query_value(r.target, "email");
    const auto at = email.find('@');
    if (at == std::string::npos) return message(400, "a valid email is required");
    // Everything after the first "@" is the domain, so "a@b" looks up "b".
    const std::string domain = email.substr(at + 1);
    auto it = std::ranges::find_if(learned, [&](const Json& o) { return text_field(o, "domain") == domain; });
    if (it == learned.end()) return message(404, "还没有这个邮箱域名的服务器设置");
    // A copy, so the address asked about goes into the reply and not into the learned row.
    Json config = *it;
    config["email"] = email;
    return json_reply(200, config);
  }
  const auto parts = segments(path);
  if (r.method == "PUT" && parts.size() == 5 && parts[0] == "enterprises" && parts[2] == "members" && parts[4] == "roles") {
    // A body that is not an object contains no key, so it is refused here as well.
    if (!body.contains("roles") || !body["roles"].is_array()) return message(400, "roles are required");
    // The request path says "members", but the rows live under "/users", the list that members()
    // reads.
    auto& people = collections_["/enterprises/" + std::string(parts[1]) + "/users"];
    auto it = std::ranges::find_if(people, [&](const Json& row) { return text_field(row, "id") == parts[3]; });
    if (it == people.end()) return message(404, "no such member");
    (*it)["roles"] = body["roles"];
    return json_reply(200, *it);
  }
  return std::nullopt;
}

// Serves the test's side of the store. "clear" empties every list but leaves serial_ running, so
// ids are not handed out again. Without "rows" the list at "path" comes back as a plain array;
// with them it is replaced whole. Seeded rows get no id here, so handle can reach one by id only
// if the test supplied it.
std::optional<Reply> StoredFamilies::control(const std::string& verb, const Json& body) {
  if (verb != "stored") return std::nullopt;
  if (body.value("clear", false)) {
    collections_.clear();
    return Reply{204, ""};
  }
  const std::string path = text_field(body, "path");
  if (!body.contains("rows")) return json_reply(200, Json(collections_[path]));
  collections_[path] = body["rows"].get<std::vector<Json>>();
  return Reply{204, ""};
}

}  // namespace vorlix::testsupport
