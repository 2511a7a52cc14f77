/*
 * Plays a marketplace from memory: extensions that are bought, installed, run and published,
 * recordings saved as scripts, a publisher's certification, and a store of skills, connectors and
 * scheduled tasks. A request passes through a chain of handlers until one gives a reply; nullopt
 * means the route is not theirs. State carries from one step to the next: an install needs a known
 * extension, a run needs an install, and a run ends only when it is read or streamed. One serial
 * counter numbers the new records of different kinds, so a test should not expect each kind to
 * count from 1. Control replaces or merges this state for a test.
 */
#include "vorlix/testsupport/front_market.h"

#include <algorithm>

#include "front_replies.h"
#include "vorlix/testsupport/front_records.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;
using front_replies::message;
using front_replies::query_value;
using front_replies::text_field;

// The total is the size of the list given, so callers must filter first.
Json market_list(const std::vector<Json>& items) { return Json{{"data", items}, {"total", items.size()}}; }

// The code is for programs to match on and the text is for display. Simple errors such as an
// unknown id use message() instead.
Json refusal(const char* code, const std::string& text) {
  return Json{{"error", {{"code", code}, {"message", text}}}};
}

// The id between a prefix and the next "/" (or the end), and what follows it.
std::pair<std::string, std::string> split_id(const std::string& path, std::string_view prefix) {
  // The path must already start with the prefix. "/market/extensions/ext-1/versions" gives "ext-1"
  // and "/versions"; the action keeps its slash, and it is empty when the path ends with the id.
  const std::string rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return {rest, ""};
  return {rest.substr(0, slash), rest.substr(slash)};
}

}  // namespace

// The recordings belong to the RecordFamilies passed in; this class changes them through records_.
// The two default extensions cover both install paths: ext-1 costs 99 and must be bought first,
// ext-2 is free.
MarketFamilies::MarketFamilies(RecordFamilies& records)
    : records_(records), run_outcome_(Json::object()), certification_(Json{{"status", "none"}}) {
  extensions_.push_back(Json{{"id", "ext-1"}, {"name", "评价监控"}, {"description", "每小时检查新评价并提醒差评"}, {"category", "运营"},
                             {"publisher", "Vorlix 官方"}, {"version", "2.0.1"}, {"price", 99}, {"currency", "CNY"},
                             {"purchased", false}, {"private", false}});
  extensions_.push_back(Json{{"id", "ext-2"}, {"name", "订单助手"}, {"description", "汇总每日订单并导出表格"}, {"category", "订单"},
                             {"publisher", "Vorlix 官方"}, {"version", "1.2.0"}, {"price", 0}, {"currency", "CNY"},
                             {"purchased", false}, {"private", false}});
}

// Returns a pointer into extensions_, or null for an unknown id. Adding to or replacing
// extensions_ can invalidate it, so don't keep it across such a change.
Json* MarketFamilies::extension(const std::string& id) {
  auto it = std::ranges::find_if(extensions_, [&](const Json& e) { return text_field(e, "id") == id; });
  return it == extensions_.end() ? nullptr : &*it;
}

// Looks a run up and, if it is still running, ends it in place, so reading has a side effect. The
// outcome is taken at this moment, not when the run started; a test can therefore set it after
// starting the run. Null means an unknown id.
Json* MarketFamilies::run(const std::string& id) {
  auto it = std::ranges::find_if(runs_, [&](const Json& e) { return text_field(e, "id") == id; });
  if (it == runs_.end()) return nullptr;
  // A run ends when it is next read, as the outcome set for runs says.
  if (text_field(*it, "status") == "running") {
    // With no outcome set, a run succeeds.
    const std::string status = run_outcome_.value("status", std::string("succeeded"));
    (*it)["status"] = status;
    (*it)["finishedAt"] = "2026-12-01T09:01:00Z";
    if (status == "succeeded") (*it)["summary"] = "已处理 12 条记录";
    else (*it)["error"] = run_outcome_.value("error", std::string("script failed"));
  }
  return &*it;
}

std::optional<Reply> MarketFamilies::handle(const Recorded& r, const std::string& path, const Json& body) {
  // The handlers test for different routes, and the first reply wins. The catalogue comes last and
  // its nullopt becomes the answer of the whole chain.
  if (auto reply = recorder(r, path, body)) return reply;
  if (auto reply = certification(r, path, body)) return reply;
  if (auto reply = runs(r, path)) return reply;
  if (auto reply = agent_store(r, path)) return reply;
  return catalogue(r, path, body);
}

// The agent store as kept: its skills with their categories and records, its connectors'
// records, and the scheduled-task templates, each installed once.
std::optional<Reply> MarketFamilies::agent_store(const Recorded& r, const std::string& path) {
  constexpr std::string_view prefix = "/market/openclaw/store/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string rest = path.substr(prefix.size());
  // Finds one row by the given key and answers it unchanged, or 404. Skills are looked up by
  // "slug" and connectors by "platformId".
  const auto kept = [](const std::vector<Json>& rows, const char* key, const std::string& id) {
    auto it = std::ranges::find_if(rows, [&](const Json& row) { return text_field(row, key) == id; });
    return it == rows.end() ? message(404, "not in the store") : json_reply(200, *it);
  };
  if (r.method == "GET" && rest == "skills") return json_reply(200, market_list(store_skills_));
  // Must be tested before the single skill below, which would otherwise take "categories" for a
  // slug.
  if (r.method == "GET" && rest == "skills/categories") {
    std::vector<Json> categories;
    for (const auto& skill : store_skills_) {
      const std::string key = text_field(skill, "category");
      // Skips skills without a category and categories already listed, so the result follows the
      // order of first appearance. The key also serves as the display name.
      if (!key.empty() && std::ranges::none_of(categories, [&](const Json& c) { return text_field(c, "key") == key; })) {
        categories.push_back(Json{{"key", key}, {"name", key}});
      }
    }
    return json_reply(200, market_list(categories));
  }
  // The 7 is the length of "skills/". Searching for a further slash from there keeps deeper paths
  // from being read as a slug.
  if (r.method == "GET" && rest.starts_with("skills/") && rest.find('/', 7) == std::string::npos) return kept(store_skills_, "slug", rest.substr(7));
  if (r.method == "GET" && rest == "connectors") return json_reply(200, market_list(store_connectors_));
  if (r.method == "GET" && rest.starts_with("connectors/") && rest.find('/', 11) == std::string::npos) {
    return kept(store_connectors_, "platformId", rest.substr(11));
  }
  if (r.method == "GET" && rest == "cron-templates") return json_reply(200, market_list(cron_templates_));
  if (r.method == "POST" && rest.starts_with("cron-templates/") && rest.ends_with("/install")) {
    // Cuts the id out between "cron-templates/" (15 characters) and "/install" (8):
    // "cron-templates/t1/install" has 25, which leaves 2 for "t1".
    const std::string id = rest.substr(15, rest.size() - 15 - 8);
    auto it = std::ranges::find_if(cron_templates_, [&](const Json& row) { return text_field(row, "id") == id; });
    if (it == cron_templates_.end()) return message(404, "no such template");
    // The installed flag lives in the template row itself, so a second install is refused until a
    // test loads the store again.
    if (it->value("installed", false)) return json_reply(409, refusal("ALREADY_INSTALLED", "该定时任务已安装"));
    (*it)["installed"] = true;
    return json_reply(201, Json{{"id", "cron-" + std::to_string(++serial_)}, {"templateId", id}, {"schedule", it->value("schedule", "")}});
  }
  return std::nullopt;
}

// The publisher's own extensions: a new version (a draft again), submitted for review, and
// published once the review approved it.
std::optional<Reply> MarketFamilies::publishing(const Recorded& r, const std::string& action, Json* ext, const Json& body) {
  // Checks the action before the extension, so that purchase and install requests pass through
  // untouched, even for an unknown id.
  if (r.method != "POST" || (action != "/versions" && action != "/submit" && action != "/publish")) return std::nullopt;
  // An extension that is not marked "mine" gets the same 404 as one that does not exist.
  if (ext == nullptr || !ext->value("mine", false)) return message(404, "extension not found");
  const std::string status = text_field(*ext, "status");
  if (action == "/versions") {
    const std::string version = text_field(body, "version");
    if (version.empty()) return json_reply(400, refusal("VERSION_REQUIRED", "请填写版本号"));
    if (version == text_field(*ext, "version")) return json_reply(409, refusal("VERSION_EXISTS", "该版本号已存在"));
    // The first added version creates the list and puts the current version into it, so that it is
    // not lost. New ones go in front: adding 1.1.0 to 1.0.0 gives 1.1.0, 1.0.0.
    if (!ext->contains("versions")) (*ext)["versions"] = Json::array({Json{{"id", (*ext)["version"]}, {"version", (*ext)["version"]}}});
    (*ext)["versions"].insert((*ext)["versions"].begin(), Json{{"id", version}, {"version", version}, {"changelog", text_field(body, "changelog")}, {"createdAt", "2026-12-02T08:00:00Z"}});
    (*ext)["version"] = version;
    (*ext)["status"] = "draft";
    return json_reply(201, *ext);
  }
  if (action == "/submit") {
    // A rejected extension may be submitted again without a new version.
    if (status != "draft" && status != "rejected") return json_reply(409, refusal("NOT_DRAFT", "已提交审核，请等待审核结果"));
    (*ext)["status"] = "pending_review";
    return json_reply(200, *ext);
  }
  // No route here sets "approved"; a test brings it in by loading extensions with that status. A
  // published one fails this check too, so publishing twice gives 409.
  if (status != "approved") return json_reply(409, refusal("NOT_APPROVED", "审核通过后才能发布"));
  (*ext)["status"] = "published";
  return json_reply(200, *ext);
}

std::optional<Reply> MarketFamilies::catalogue(const Recorded& r, const std::string& path, const Json& body) {
  constexpr std::string_view prefix = "/market/extensions/";
  // Handled ahead of the id routes, because "private" would otherwise be looked up as an extension
  // id.
  if (r.method == "GET" && (path == "/market/extensions" || path == "/market/extensions/private")) {
    const bool own = path.ends_with("/private");
    std::vector<Json> items;
    for (const auto& e : extensions_) {
      // An extension is in exactly one of the two lists; a missing "private" flag counts as
      // public.
      if (e.value("private", false) == own) items.push_back(e);
    }
    return json_reply(200, market_list(items));
  }
  if (r.method == "GET" && path == "/market/publisher/extensions") {
    std::vector<Json> items;
    for (const auto& e : extensions_) {
      if (e.value("mine", false)) items.push_back(e);
    }
    return json_reply(200, market_list(items));
  }
  if (!path.starts_with(prefix)) return std::nullopt;
  const auto parts = split_id(path, prefix);
  const std::string& id = parts.first;
  const std::string& action = parts.second;
  Json* ext = extension(id);
  if (action.empty() && r.method == "GET") {
    if (ext == nullptr) return message(404, "extension not found");
    return json_reply(200, *ext);
  }
  if (action == "/versions" && r.method == "GET") {
    if (ext == nullptr) return message(404, "extension not found");
    if (ext->contains("versions")) return json_reply(200, market_list((*ext)["versions"].get<std::vector<Json>>()));
    // An extension that never got a new version has no list of its own, so its current version is
    // shown as the only entry.
    return json_reply(200, market_list({Json{{"id", (*ext)["version"]}, {"version", (*ext)["version"]}, {"createdAt", "2026-11-20T08:00:00Z"}}}));
  }
  // Called before ext is checked for null, which publishing does itself for its own actions.
  if (auto reply = publishing(r, action, ext, body)) return reply;
  if (action == "/purchase" && r.method == "POST") {
    if (ext == nullptr) return message(404, "extension not found");
    // A missing price counts as 0, so such an extension is free and cannot be bought.
    if (ext->value("price", 0.0) <= 0) return json_reply(400, refusal("FREE_EXTENSION", "此插件免费，无需购买"));
    if (ext->value("purchased", false)) return json_reply(409, refusal("ALREADY_PURCHASED", "已购买此插件"));
    (*ext)["purchased"] = true;
    return json_reply(200, Json{{"extensionId", id}, {"purchased", true}, {"amount", (*ext)["price"]}, {"currency", (*ext)["currency"]}});
  }
  if (action == "/install" && r.method == "POST") {
    if (ext == nullptr) return message(404, "extension not found");
    // Only a priced extension that has not been bought is held back: ext-1 gets 402 until its
    // purchase, ext-2 installs at once.
    if (ext->value("price", 0.0) > 0 && !ext->value("purchased", false)) {
      return json_reply(402, refusal("PAYMENT_REQUIRED", "请先购买此插件"));
    }
    auto it = std::ranges::find_if(installs_, [&](const Json& i) { return text_field(i, "extensionId") == id; });
    // Installing again is no error: it answers 200 with the existing install, where the first time
    // gave 201. There is thus at most one install per extension through this route.
    if (it != installs_.end()) return json_reply(200, *it);
    Json install{{"id", "inst-" + std::to_string(++serial_)}, {"extensionId", id}, {"extensionName", (*ext)["name"]},
                 {"version", (*ext)["version"]}, {"status", "installed"}, {"installedAt", "2026-12-01T08:30:00Z"}};
    installs_.push_back(install);
    return json_reply(201, install);
  }
  return std::nullopt;
}

std::optional<Reply> MarketFamilies::runs(const Recorded& r, const std::string& path) {
  if (r.method == "GET" && path == "/market/installs") {
    const std::string ext = query_value(r.target, "extensionId");
    std::vector<Json> items;
    for (const auto& i : installs_) {
      // Without an extensionId in the query the whole list is returned.
      if (ext.empty() || text_field(i, "extensionId") == ext) items.push_back(i);
    }
    return json_reply(200, market_list(items));
  }
  if (r.method == "POST" && path.starts_with("/market/installs/") && path.ends_with("/run")) {
    const auto parts = split_id(path, "/market/installs/");
    const std::string& id = parts.first;
    const std::string& action = parts.second;
    // The suffix test above also lets through deeper paths such as "/market/installs/a/b/run";
    // there the action is "/b/run" and the request is declined.
    if (action != "/run") return std::nullopt;
    auto install = std::ranges::find_if(installs_, [&](const Json& i) { return text_field(i, "id") == id; });
    if (install == installs_.end()) return message(404, "install not found");
    // Looks at the stored status without calling run(), since that would end the earlier run and
    // the conflict could never show. Once a test reads that run, the next start is accepted.
    if (std::ranges::any_of(runs_, [&](const Json& each) { return text_field(each, "installId") == id && text_field(each, "status") == "running"; })) {
      return json_reply(409, refusal("RUN_IN_PROGRESS", "上一次运行尚未结束"));
    }
    Json started{{"id", "mrun-" + std::to_string(++serial_)}, {"installId", id}, {"extensionId", (*install)["extensionId"]},
             {"extensionName", (*install)["extensionName"]}, {"status", "running"}, {"startedAt", "2026-12-01T09:00:00Z"},
             {"finishedAt", nullptr}};
    // Stores a copy, so this reply still says "running" although the stored run ends on the next
    // read.
    runs_.push_back(started);
    return json_reply(201, started);
  }
  if (r.method == "POST" && path.starts_with("/market/installs/") && path.ends_with("/run-stream")) {
    // The run starts and its events follow as one event stream, which ends with the run.
    const std::string id = split_id(path, "/market/installs/").first;
    auto install = std::ranges::find_if(installs_, [&](const Json& i) { return text_field(i, "id") == id; });
    if (install == installs_.end()) return message(404, "install not found");
    const std::string run_id = "mrun-" + std::to_string(++serial_);
    runs_.push_back(Json{{"id", run_id}, {"installId", id}, {"extensionId", (*install)["extensionId"]},
                         {"extensionName", (*install)["extensionName"]}, {"status", "running"}, {"startedAt", "2026-12-01T09:00:00Z"},
                         {"finishedAt", nullptr}});
    // Ends the run at once by reading it. The pointer cannot be null, as the run was added just
    // above, and the copy keeps the outcome for the last event.
    const Json ended = *run(run_id);
    std::string stream;
    // Frames one server-sent event; the blank line after the data is what ends it for the reader.
    const auto event = [&](const Json& data) { stream += "data: " + data.dump() + "\n\n"; };
    event(Json{{"type", "started"}, {"runId", run_id}, {"message", "运行开始"}});
    event(Json{{"type", "log"}, {"runId", run_id}, {"message", "打开店铺后台"}});
    // A successful run has a "summary" and a failed one an "error"; whichever is there becomes the
    // message.
    event(Json{{"type", "finished"}, {"runId", run_id}, {"status", ended["status"]}, {"message", ended.value("summary", ended.value("error", std::string()))}});
    return Reply{200, stream, {{"content-type", "text/event-stream"}}};
  }
  if (r.method == "GET" && path == "/market/runs") {
    // Called for its side effect: runs still open are ended before the list is built. It changes
    // the entries in place and adds none, so looping over runs_ meanwhile is fine.
    for (auto& each : runs_) run(text_field(each, "id"));
    return json_reply(200, market_list(runs_));
  }
  if (r.method == "GET" && path.starts_with("/market/runs/")) {
    Json* found = run(path.substr(std::string_view("/market/runs/").size()));
    if (found == nullptr) return message(404, "run not found");
    return json_reply(200, *found);
  }
  return std::nullopt;
}

std::optional<Reply> MarketFamilies::recorder(const Recorded& r, const std::string& path, const Json& body) {
  constexpr std::string_view prefix = "/recordings/";
  if (r.method != "POST" || !path.starts_with(prefix)) return std::nullopt;
  const auto parts = split_id(path, prefix);
  const std::string& id = parts.first;
  const std::string& action = parts.second;
  // Other actions on a recording are not handled here and go on down the chain.
  if (action != "/stop" && action != "/save-as-extension") return std::nullopt;
  // Points to the stored recording, so the changes below are seen by later reads of it.
  Json* rec = records_.recording(id);
  if (rec == nullptr) return message(404, "recording not found");
  const bool recording = text_field(*rec, "status") == "recording";
  if (action == "/stop") {
    if (!recording) return json_reply(409, refusal("NOT_RECORDING", "录制已经结束"));
    (*rec)["status"] = "completed";
    (*rec)["endedAt"] = "2026-12-01T10:30:00Z";
    return json_reply(200, *rec);
  }
  // Stopping needs a running recording and saving needs an ended one, so the order is stop, then
  // save.
  if (recording) return json_reply(409, refusal("STILL_RECORDING", "录制尚未结束，请先停止录制"));
  const std::string name = text_field(body, "name");
  if (name.empty()) return message(400, "name is required");
  // Only private extensions are compared; a script may share its name with a public one.
  if (std::ranges::any_of(extensions_, [&](const Json& e) { return e.value("private", false) && text_field(e, "name") == name; })) {
    return json_reply(409, refusal("NAME_TAKEN", "已有同名脚本"));
  }
  Json script{{"id", "script-" + std::to_string(++serial_)}, {"name", name}, {"description", text_field(body, "description")},
              {"category", "脚本"}, {"version", "1.0.0"}, {"price", 0}, {"currency", "CNY"}, {"purchased", false},
              {"private", true}, {"sourceRecordingId", id}, {"createdAt", "2026-12-01T10:31:00Z"}};
  // From here the script is an ordinary private extension: it shows in the private list and, at
  // price 0, can be installed without a purchase. The link is kept both ways, by sourceRecordingId
  // and extensionId.
  extensions_.push_back(script);
  (*rec)["extensionId"] = script["id"];
  return json_reply(201, script);
}

std::optional<Reply> MarketFamilies::certification(const Recorded& r, const std::string& path, const Json& body) {
  if (r.method == "GET" && path == "/market/publisher/certification/status") return json_reply(200, certification_);
  if (r.method != "POST" || path != "/market/publisher/certification/apply") return std::nullopt;
  // Only "pending" and "approved" block a new application, so one may apply again after a
  // rejection.
  const std::string status = text_field(certification_, "status");
  if (status == "pending") return json_reply(409, refusal("APPLICATION_PENDING", "已有待审核的申请"));
  if (status == "approved") return json_reply(409, refusal("ALREADY_CERTIFIED", "已通过开发者认证"));
  const std::string email = text_field(body, "contactEmail");
  if (text_field(body, "developerName").empty() || !email.contains('@')) {
    return message(400, "developerName and a valid contactEmail are required");
  }
  // Replaces the whole record, so the result and review time of an earlier application do not
  // carry over.
  certification_ = Json{{"id", "cert-" + std::to_string(++serial_)}, {"status", "pending"}, {"submittedAt", "2026-12-01T11:00:00Z"}};
  for (const char* key : {"developerName", "contactEmail", "companyName", "website", "description"}) {
    // Fields left blank are not stored at all, rather than kept as empty strings.
    if (!text_field(body, key).empty()) certification_[key] = text_field(body, key);
  }
  return json_reply(201, certification_);
}

std::optional<Reply> MarketFamilies::control(const std::string& verb, const Json& body) {
  if (verb == "market-extensions") {
    extensions_ = body.value("extensions", Json::array()).get<std::vector<Json>>();
    // Installs and runs refer to extension ids, so they are dropped with the old list. The serial
    // counter goes on, so ids are not used twice.
    installs_.clear();
    runs_.clear();
    return Reply{204, ""};
  }
  if (verb == "market-run-outcome") {
    // Applies to runs that end from now on, including those already started; it replaces the
    // earlier outcome as a whole.
    run_outcome_ = body;
    return Reply{204, ""};
  }
  if (verb == "certification") {
    // Merges instead of replacing, so a test can send just a status and the applicant's details
    // stay.
    for (const auto& [key, value] : body.items()) certification_[key] = value;
    if (text_field(body, "status") != "pending") certification_["reviewedAt"] = "2026-12-02T09:00:00Z";
    return Reply{204, ""};
  }
  if (verb == "openclaw-store") {
    // The three lists are replaced together; one left out of the body becomes empty.
    store_skills_ = body.value("skills", Json::array()).get<std::vector<Json>>();
    store_connectors_ = body.value("connectors", Json::array()).get<std::vector<Json>>();
    cron_templates_ = body.value("cronTemplates", Json::array()).get<std::vector<Json>>();
    return Reply{204, ""};
  }
  // Only the templates are reported, as they are the one part of the store that requests change.
  if (verb == "openclaw-store-state") return json_reply(200, Json{{"cronTemplates", cron_templates_}});
  if (verb == "market") {
    // Shows the runs as stored: unlike the GET routes, this does not end a running one.
    return json_reply(200, Json{{"extensions", extensions_}, {"installs", installs_}, {"runs", runs_}, {"certification", certification_}});
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
