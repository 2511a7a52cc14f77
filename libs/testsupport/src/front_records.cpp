/*
 * Keeps custom devices and session recordings in memory and answers the front end's requests for
 * them, along with the evidence export of the audit log. A request is offered to the devices, then
 * the recordings, then the evidence export, and the first reply wins. Devices are created and
 * edited through requests, whereas recordings enter through the control call, which a test can use
 * to replace them or to read the stored devices. Edits are checked in full before the stored
 * record changes.
 */
#include "vorlix/testsupport/front_records.h"

#include <algorithm>
#include <set>

#include "vorlix/testsupport/archives.h"
#include "front_replies.h"
#include "vorlix/url/form.h"

namespace vorlix::testsupport {
namespace {

using json::Json;

using front_replies::json_reply;
using front_replies::message;
using front_replies::query_value;

// The same rows go out under both names, and total is the number of rows after filtering.
Json record_list(const std::vector<Json>& items) { return Json{{"data", items}, {"items", items}, {"total", items.size()}}; }

using front_replies::text_field;

// A device's connection settings as the cloud checks them, or why they are refused.
std::optional<std::string> connection_problem(const Json& body) {
  // text_field gives an empty string for a missing or non-string value, so those cases fail the
  // same comparison as an unknown protocol. The match is case-sensitive.
  const std::string protocol = text_field(body, "protocol");
  if (protocol != "socks5" && protocol != "http" && protocol != "https") return "protocol must be socks5, http or https";
  if (text_field(body, "host").empty()) return "host is required";
  const auto port = body.find("port");
  // The type is tested before the value is read, so "8080" as text is refused as well as 0 and
  // 65536.
  if (port == body.end() || !port->is_number_integer() || port->get<int>() < 1 || port->get<int>() > 65535) return "port must be 1-65535";
  // The presence of the key counts, so even an empty password calls for a username.
  if (body.contains("password") && text_field(body, "username").empty()) return "username is required with a password";
  return std::nullopt;
}

// A device as listed: what the cloud shows of it, never its password.
Json shown(const Json& device) {
  // Works on a copy, because the stored device must keep its password for later edits. hasPassword
  // is read from the original, as the copy has already lost the key.
  Json out = device;
  out.erase("password");
  out["hasPassword"] = device.contains("password");
  return out;
}

}  // namespace

// Each family returns an empty optional for paths that are not its own, which passes the request
// on to the next one.
std::optional<Reply> RecordFamilies::handle(const Recorded& r, const std::string& path, const Json& body) {
  if (auto reply = devices(r, path, body)) return reply;
  if (auto reply = recordings(r, path, body)) return reply;
  return evidence(r, path);
}

std::optional<Reply> RecordFamilies::devices(const Recorded& r, const std::string& path, const Json& body) {
  constexpr std::string_view prefix = "/custom-devices";
  if (!path.starts_with(prefix)) return std::nullopt;
  // Must come before the lookup by id below, where "test" would be taken for a device id and
  // answered with 404.
  if (path == "/custom-devices/test" && r.method == "POST") {
    if (auto problem = connection_problem(body)) return message(400, *problem);
    // The documentation range 192.0.2.0/24 never answers: the test fails as a dead device's would.
    if (text_field(body, "host").starts_with("192.0.2.")) {
      // A failed dial is a result of the test, not a failed request, so the status stays 200 and
      // ok is false.
      return json_reply(200, Json{{"ok", false}, {"error", "dial tcp " + text_field(body, "host") + ": i/o timeout"}});
    }
    return json_reply(200, Json{{"ok", true}, {"latencyMs", 42}, {"exitIp", "198.51.100.7"}});
  }
  if (path == prefix && r.method == "GET") {
    std::vector<Json> items;
    // Devices are stored in order of creation and listed newest first.
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) items.push_back(shown(*it));
    return json_reply(200, record_list(items));
  }
  if (path == prefix && r.method == "POST") {
    const std::string name = text_field(body, "name");
    if (name.empty()) return message(400, "name is required");
    if (auto problem = connection_problem(body)) return message(400, *problem);
    // Names are unique by exact comparison. The check comes after the field checks, so a bad port
    // is reported before a taken name.
    if (std::ranges::any_of(devices_, [&](const Json& d) { return text_field(d, "name") == name; })) {
      return json_reply(409, Json{{"error", {{"code", "DEVICE_EXISTS"}, {"message", "已有同名设备"}}}});
    }
    Json device = body;
    // Set after the copy, so an id, status or creation time in the body does not survive.
    device["id"] = "dev-" + std::to_string(++serial_);
    device["status"] = "unverified";
    device["createdAt"] = "2026-12-01T08:00:00Z";
    devices_.push_back(device);
    return json_reply(201, shown(device));
  }
  // The length test keeps the index in range and refuses an empty id; the slash test turns away
  // paths that merely begin with the same letters. "/custom-devices/dev-1" passes and leaves
  // "dev-1".
  if (path.size() <= prefix.size() + 1 || path[prefix.size()] != '/') return std::nullopt;
  const std::string id = path.substr(prefix.size() + 1);
  if (id.contains('/')) return std::nullopt;
  auto it = std::ranges::find_if(devices_, [&](const Json& d) { return text_field(d, "id") == id; });
  // An unknown device gives a 404 for a change, while a GET is passed on unanswered. The explicit
  // optional gives both arms of the choice a common type.
  if (it == devices_.end()) return r.method == "GET" ? std::optional<Reply>() : message(404, "device not found");
  if (r.method == "GET") return json_reply(200, shown(*it));
  if (r.method == "PATCH") {
    // A saved edit: the fields sent, checked as a new device's; a password left out stays.
    Json changed = *it;
    // Fields are merged into a copy, and *it is replaced only after the checks, so a refused edit
    // leaves the stored device untouched. An id in the body is ignored.
    for (const auto& [key, value] : body.items()) {
      if (key != "id") changed[key] = value;
    }
    if (text_field(changed, "name").empty()) return message(400, "name is required");
    // Checks the merged device, so a PATCH of the port alone passes with the host and protocol
    // already stored.
    if (auto problem = connection_problem(changed)) return message(400, *problem);
    const std::string name = text_field(changed, "name");
    // The device itself is left out of the comparison; otherwise saving it under its own name
    // would be a conflict.
    if (std::ranges::any_of(devices_, [&](const Json& d) { return text_field(d, "name") == name && text_field(d, "id") != id; })) {
      return json_reply(409, Json{{"error", {{"code", "DEVICE_EXISTS"}, {"message", "已有同名设备"}}}});
    }
    *it = changed;
    return json_reply(200, shown(*it));
  }
  // Other methods, DELETE among them, are left unanswered for a known device.
  return std::nullopt;
}

std::optional<Reply> RecordFamilies::recordings(const Recorded& r, const std::string& path, const Json& body) {
  constexpr std::string_view prefix = "/recordings";
  if (path == prefix && r.method == "GET") {
    // The list leaves the archived ones out; "archived=true" lists only those.
    const bool archived = query_value(r.target, "archived") == "true";
    const std::string account = query_value(r.target, "accountId");
    std::vector<Json> items;
    for (const auto& rec : recordings_) {
      // A recording without the field counts as not archived.
      if (rec.value("archived", false) != archived) continue;
      // Without an accountId in the query, recordings of all accounts pass.
      if (!account.empty() && text_field(rec, "accountId") != account) continue;
      items.push_back(rec);
    }
    return json_reply(200, record_list(items));
  }
  if (path == "/recordings/batch-delete" && r.method == "POST") {
    const auto ids = body.value("ids", Json(nullptr));
    if (!ids.is_array() || ids.empty()) return message(400, "ids are required");
    // All or nothing: one unknown id refuses the whole request.
    std::set<std::string> chosen;
    for (const auto& id : ids) {
      // The type is tested first, because the lookup reads the id as a string. Nothing has been
      // erased yet, so a refusal changes nothing.
      if (!id.is_string() || std::ranges::none_of(recordings_, [&](const Json& rec) { return text_field(rec, "id") == id.get<std::string>(); })) {
        return message(404, "recording not found: " + id.dump());
      }
      chosen.insert(id.get<std::string>());
    }
    // Counts the rows removed, not the ids sent: ["r1", "r1"] deletes one recording and reports 1,
    // provided ids are unique in the list.
    const auto before = recordings_.size();
    std::erase_if(recordings_, [&](const Json& rec) { return chosen.contains(text_field(rec, "id")); });
    return json_reply(200, Json{{"deleted", before - recordings_.size()}});
  }
  // Two slashes mean exactly one part after the prefix: "/recordings/r1" fits, "/recordings/r1/x"
  // does not.
  if (path.starts_with("/recordings/") && r.method == "PATCH" && std::ranges::count(path, '/') == 2) {
    const std::string id = path.substr(prefix.size() + 1);
    auto it = std::ranges::find_if(recordings_, [&](const Json& rec) { return text_field(rec, "id") == id; });
    if (it == recordings_.end()) return message(404, "recording not found");
    const auto archived = body.find("archived");
    // Requires a real boolean before anything is written. Setting false also resets archivedAt to
    // null, so the two fields stay in step.
    if (archived == body.end() || !archived->is_boolean()) return message(400, "archived must be true or false");
    (*it)["archived"] = *archived;
    (*it)["archivedAt"] = archived->get<bool>() ? Json("2026-12-02T09:00:00Z") : Json(nullptr);
    return json_reply(200, *it);
  }
  return std::nullopt;
}

std::optional<Reply> RecordFamilies::evidence(const Recorded& r, const std::string& path) {
  // An export in another format is not answered here.
  if (path != "/audit-logs/export" || r.method != "GET" || query_value(r.target, "format") != "evidence") return std::nullopt;
  const std::string from = query_value(r.target, "from");
  const std::string to = query_value(r.target, "to");
  // Compares the texts, which gives the order in time when both are written year first with fixed
  // widths. Equal values pass as a period of one day.
  if (from.empty() || to.empty() || from > to) return message(400, "from and to must name a period");
  const Json manifest{{"kind", "evidence-package"}, {"from", from}, {"to", to}, {"files", Json::array({"audit-logs.csv"})}};
  // The manifest's file list names the one CSV packed beside it, so a file added here has to be
  // added there too. The time is appended to from, which therefore has to be a plain date.
  Reply reply{200, make_zip({ArchiveEntry::file("manifest.json", manifest.dump(2)),
                             ArchiveEntry::file("audit-logs.csv", "time,actor,action\n" + from + "T08:00:00Z,测试用户,login\n")})};
  reply.headers.emplace_back("content-type", "application/zip");
  return reply;
}

// The pointer leads into recordings_ and lets the caller change the record in place. It is null
// for an unknown id, and must not be kept across a batch delete or a control call that replaces
// the list.
Json* RecordFamilies::recording(const std::string& id) {
  auto it = std::ranges::find_if(recordings_, [&](const Json& rec) { return text_field(rec, "id") == id; });
  return it == recordings_.end() ? nullptr : &*it;
}

std::optional<Reply> RecordFamilies::control(const std::string& verb, const Json& body) {
  if (verb == "recordings") {
    // Replaces the whole list; a body without recordings empties it.
    recordings_ = body.value("recordings", Json::array()).get<std::vector<Json>>();
    return Reply{204, ""};
  }
  if (verb == "custom-devices") {
    // Clearing comes first, so the reply then shows an empty list. serial_ runs on, so ids are not
    // reused afterwards.
    if (body.value("clear", false)) devices_.clear();
    // Returns the records as stored, without shown(), so a test can compare the fields that were
    // sent.
    return json_reply(200, Json(devices_));
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
