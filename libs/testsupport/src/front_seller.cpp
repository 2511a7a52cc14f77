/*
 * Simulates the seller workbench and the pool of elastic IPs from state held in memory. The
 * workbench reads shops from the caller, adds attached accounts to the caller's links, and keeps
 * links between seller accounts, activity, grants, policies and remembered replies itself. One
 * counter supplies both its ids and its clock, so it must be raised before a new record is built.
 * Control calls seed what the pages then read, or hand a test the state that requests have built
 * up. The IP pool is separate, with its own list and counter.
 */
#include "vorlix/testsupport/front_seller.h"

#include <algorithm>
#include <cstdio>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;
using front_replies::message;
using front_replies::query_value;
using front_replies::text_field;

Json listed(const std::vector<Json>& rows) { return Json{{"items", rows}, {"data", rows}, {"total", rows.size()}}; }
// Anything but an array becomes an empty list. That covers entries such as inbox_[id] which were
// never seeded and are null.
Json listed(const Json& rows) { return listed(rows.is_array() ? rows.get<std::vector<Json>>() : std::vector<Json>{}); }

constexpr const char* kMember = "测试用户";

// The sites an attached account can be created on.
Json link_platforms() {
  return Json::array({Json{{"id", "shopify"}, {"name", "Shopify"}, {"siteUrl", "https://admin.shopify.example"}},
                      Json{{"id", "paypal"}, {"name", "PayPal"}, {"siteUrl", "https://www.paypal.example"}}});
}

Json seller_platforms() {
  return Json::array({Json{{"id", "amazon"}, {"name", "Amazon"}}, Json{{"id", "walmart"}, {"name", "Walmart"}},
                      Json{{"id", "shopify"}, {"name", "Shopify"}}});
}

}  // namespace

// Derives the time from serial_, one minute a step, so runs repeat exactly. serial_ 61 gives 09:01
// and 959 gives 23:59; at 960 the hour wraps back to 08.
std::string SellerWorkbench::now() {
  char at[32];
  std::snprintf(at, sizeof at, "2026-12-02T%02d:%02d:00Z", 8 + serial_ / 60 % 16, serial_ % 60);
  return at;
}

// Raises the counter first, so the entry's id and time belong together and are later than those of
// the record it describes. Entries are appended in order; the activity page reverses them.
void SellerWorkbench::record(const std::string& account_id, const std::string& action, const std::string& summary) {
  ++serial_;
  activity_[account_id].push_back(Json{{"id", "act-" + std::to_string(serial_)}, {"action", action}, {"actorName", kMember},
                                       {"summary", summary}, {"createdAt", now()}});
}

// Two kinds of links meet here: linked-accounts joins two seller accounts and lives in linked_,
// while account-links holds accounts on other sites and lives in the caller's links.
std::optional<Reply> SellerWorkbench::handle(const Recorded& r, const std::vector<std::string>& parts, const Json& body,
                                              const std::map<std::string, Json>& shops, std::map<std::string, Json>& links) {
  const auto n = parts.size();
  if (n == 1 && parts[0] == "seller-platforms" && r.method == "GET") return json_reply(200, listed(seller_platforms()));
  if (n < 3 || parts[0] != "seller" || parts[1] != "shops") return std::nullopt;
  // Stands before the shop lookup because this word sits where a shop id would, and would
  // otherwise be treated as an unknown shop.
  if (n == 3 && parts[2] == "workbench-capabilities" && r.method == "GET") return json_reply(200, capabilities_);
  const std::string& id = parts[2];
  const auto shop = shops.find(id);
  // Unknown shops and the bare shop path are left unanswered, not refused. Past this line the shop
  // exists and parts[3] can be read.
  if (shop == shops.end() || n < 4) return std::nullopt;
  const std::string& leaf = parts[3];
  // These two branches take methods other than GET, so they come before the line that turns the
  // rest away.
  if (leaf == "linked-accounts") return linked(r, parts, body, shops);
  if (n == 5 && leaf == "account-links" && parts[4] == "create-account" && r.method == "POST") return create_attached(r, id, body, links);
  if (r.method != "GET") return std::nullopt;
  if (n == 4 && leaf == "activity") {
    // An account without activity gets an empty entry here and so an empty list. The reversed copy
    // puts the newest first and leaves the stored order alone.
    const auto& entries = activity_[id];
    return json_reply(200, listed(std::vector<Json>(entries.rbegin(), entries.rend())));
  }
  if (n == 4 && leaf == "inbox") return json_reply(200, listed(inbox_[id]));
  if (n == 4 && leaf == "online-members") return json_reply(200, listed(online_[id]));
  // The default stands in when no policy was seeded and is not stored, so a later seed replaces it
  // without a trace.
  const Json policy = policies_.contains(id) ? policies_[id] : Json{{"loginFieldProtection", true}, {"version", 1}};
  if (n == 4 && leaf == "session-policy") return json_reply(200, policy);
  if (n == 4 && leaf == "protection-status") {
    // Protected while the policy protects the login fields; the guard runs while someone is in the account.
    const bool on = policy.value("loginFieldProtection", false) == true;
    // Tests for an array first, since an account that was never seeded holds null.
    const bool inside = online_[id].is_array() && !online_[id].empty();
    return json_reply(200, Json{{"status", on ? "protected" : "unprotected"}, {"loginFieldProtection", on}, {"guardActive", inside}});
  }
  if (n == 4 && leaf == "provision-profile") {
    const Json& s = shop->second;
    // The shop may carry its exit IP as an object or as a plain value. An object is reduced to its
    // ip member, so the page gets the same shape either way, or null when there is none.
    const Json exit = s.value("exitIp", Json(nullptr));
    return json_reply(200, Json{{"region", s.value("region", Json(nullptr))},
                                {"exitIp", exit.is_object() ? exit.value("ip", Json(nullptr)) : exit},
                                {"browserProfileId", s.value("browserProfileId", Json(nullptr))},
                                {"provisionStatus", s.value("provisionStatus", Json("ready"))}});
  }
  if (n == 5 && leaf == "account-links" && parts[4] == "platforms") return json_reply(200, listed(link_platforms()));
  if (n == 6 && leaf == "account-links" && parts[5] == "grants") {
    auto link = links.find(id);
    // The link has to belong to this shop: the id of a link attached to another shop gives a 404,
    // even if grants exist for it. Using find keeps a read from creating an entry in links.
    const bool known = link != links.end() && std::ranges::any_of(link->second, [&](const Json& l) { return text_field(l, "id") == parts[4]; });
    if (!known) return message(404, "link not found");
    return json_reply(200, listed(grants_[parts[4]]));
  }
  return std::nullopt;
}

// Links between two seller accounts: one record, shown from either side.
std::optional<Reply> SellerWorkbench::linked(const Recorded& r, const std::vector<std::string>& parts, const Json& body,
                                             const std::map<std::string, Json>& shops) {
  const std::string& id = parts[2];
  auto& mine = linked_[id];
  if (parts.size() == 4 && r.method == "GET") return json_reply(200, listed(mine));
  if (parts.size() == 4 && r.method == "POST") {
    const std::string other = text_field(body, "accountId");
    if (other.empty()) return message(400, "accountId is required");
    const auto found = shops.find(other);
    if (found == shops.end()) return message(404, "account not found");
    // Besides refusing a link to itself, this ensures that the two push_back calls below go to
    // different lists, so mine.back() is still this side's entry.
    if (other == id) return message(409, "an account cannot be linked to itself");
    // Looking at one side is enough, as a pair made here is present in both lists.
    if (std::ranges::any_of(mine, [&](const Json& l) { return text_field(l, "accountId") == other; })) return message(409, "already linked");
    // Raised once for the pair. Both sides are built before record() raises it again, so they
    // share the id and linkedAt.
    ++serial_;
    const std::string link_id = "lnk-" + std::to_string(serial_);
    // Describes the shop it is given, as seen from the opposite account: the list of A receives
    // the details of B, and the list of B those of A.
    const auto side = [&](const Json& shop) {
      return Json{{"id", link_id}, {"accountId", shop.value("id", "")}, {"name", shop.value("name", "")},
                  {"platform", shop.value("platform", Json(nullptr))}, {"marketplace", shop.value("marketplace", Json(nullptr))},
                  {"relation", "manual"}, {"linkedAt", now()}};
    };
    mine.push_back(side(found->second));
    linked_[other].push_back(side(shops.at(id)));
    // Each account's activity names the other one, falling back to its id when it has no name.
    // With the link at lnk-5, the two entries are act-6 and act-7.
    record(id, "account.link", found->second.value("name", other));
    record(other, "account.link", shops.at(id).value("name", id));
    return json_reply(201, mine.back());
  }
  if (parts.size() != 5) return std::nullopt;
  auto it = std::ranges::find_if(mine, [&](const Json& l) { return text_field(l, "id") == parts[4]; });
  if (it == mine.end()) return message(404, "link not found");
  if (r.method == "GET") return json_reply(200, *it);
  if (r.method != "DELETE") return std::nullopt;
  // Copied out before the erase, which ends the life of it; both values are needed afterwards.
  const std::string other = text_field(*it, "accountId");
  const std::string name = text_field(*it, "name");
  mine.erase(it);
  // The other side is found by the shared link id, not by its position.
  std::erase_if(linked_[other], [&](const Json& l) { return text_field(l, "id") == parts[4]; });
  record(id, "account.unlink", name);
  return Reply{204, ""};
}

// Creates an account on another site, attaches it to the shop and grants access to its creator.
// The request must carry an idempotency key, under which the finished answer is remembered.
std::optional<Reply> SellerWorkbench::create_attached(const Recorded& r, const std::string& account_id, const Json& body,
                                                      std::map<std::string, Json>& links) {
  const auto key = r.headers.find("idempotency-key");
  if (key == r.headers.end() || key->second.empty()) return message(400, "Idempotency-Key header is required");
  // The same attempt again: its first answer, nothing created twice.
  if (auto done = created_.find(key->second); done != created_.end()) return json_reply(201, done->second);
  const std::string platform = text_field(body, "platformId");
  // Held in a variable because site points into it and is still read when the link is built.
  const Json sites = link_platforms();
  const auto site = std::ranges::find_if(sites, [&](const Json& p) { return text_field(p, "id") == platform; });
  if (site == sites.end()) return message(400, "unknown platformId");
  if (text_field(body, "name").empty() || text_field(body, "loginUsername").empty()) return message(400, "name and loginUsername are required");
  // One number serves the link and its grant, as in alink-5 and grant-5; the activity entry
  // written afterwards takes the next, act-6.
  ++serial_;
  const std::string link_id = "alink-" + std::to_string(serial_);
  Json link{{"id", link_id}, {"name", body["name"]}, {"platform", platform}, {"siteUrl", (*site)["siteUrl"]},
            {"loginUsername", body["loginUsername"]}};
  // A shop without links yields null here, which has to become an array before the append.
  Json& list = links[account_id];
  if (!list.is_array()) list = Json::array();
  list.push_back(link);
  grants_[link_id].push_back(Json{{"id", "grant-" + std::to_string(serial_)}, {"granteeName", kMember}, {"purpose", "create"},
                                  {"status", "active"}, {"createdAt", now()}});
  record(account_id, "link.create", text_field(body, "name"));
  // Stored after all the changes are made, so a remembered key stands for an account that was
  // really attached.
  created_[key->second] = Json{{"link", link}, {"status", "created"}};
  return json_reply(201, created_[key->second]);
}

std::optional<Reply> SellerWorkbench::control(const std::string& verb, const Json& body) {
  if (verb != "seller-workbench") return std::nullopt;
  // A read returns at once and ignores other fields in the body, so it cannot change the state. It
  // exposes the links and the remembered answers, which lets a test count what was created.
  if (body.value("read", false)) {
    Json linked = Json::object();
    for (const auto& [id, rows] : linked_) linked[id] = rows;
    Json created = Json::object();
    for (const auto& [key, reply] : created_) created[key] = reply;
    return json_reply(200, Json{{"linked", linked}, {"created", created}});
  }
  if (body.contains("capabilities")) capabilities_ = body["capabilities"];
  if (body.contains("grants")) {
    // Grants are keyed by link id, so they need no accountId. The rows sent replace those of the
    // named links; other links keep theirs.
    for (const auto& [link, rows] : body["grants"].items()) grants_[link] = rows.get<std::vector<Json>>();
  }
  // The four fields below are stored under this account, each replacing its earlier value; a field
  // that is absent leaves the stored one as it is.
  const std::string id = text_field(body, "accountId");
  if (body.contains("inbox")) inbox_[id] = body["inbox"];
  if (body.contains("onlineMembers")) online_[id] = body["onlineMembers"];
  // Expected oldest first, because the activity page lists the entries in reverse.
  if (body.contains("activity")) activity_[id] = body["activity"].get<std::vector<Json>>();
  if (body.contains("sessionPolicy")) policies_[id] = body["sessionPolicy"];
  return Reply{204, ""};
}

// Serves the elastic IPs: list, allocate, read one and retire. Paths outside seller/infra/eip are
// left unanswered.
std::optional<Reply> SellerInfra::handle(const Recorded& r, const std::vector<std::string>& parts, const Json& body) {
  const auto n = parts.size();
  if (n < 3 || parts[0] != "seller" || parts[1] != "infra" || parts[2] != "eip") return std::nullopt;
  if (n == 3 && r.method == "GET") {
    const bool only_managed = query_value(r.target, "onlyManaged") == "1";
    std::vector<Json> rows;
    for (const auto& e : eips_) {
      // With the filter on, an entry that lacks the managed field is left out, the same as one set
      // to false.
      if (!only_managed || e.value("managed", false) == true) rows.push_back(e);
    }
    return json_reply(200, listed(rows));
  }
  if (n == 4 && parts[3] == "allocate" && r.method == "POST") {
    const std::string region = text_field(body, "region");
    if (region.empty()) return message(400, "region is required");
    // The number feeds the id, the last part of the IP and the allocation id: 3 gives eip-new-3,
    // 103 and alloc-3.
    ++serial_;
    eips_.push_back(Json{{"id", "eip-new-" + std::to_string(serial_)}, {"ip", "203.0.113." + std::to_string(100 + serial_)},
                         {"region", region}, {"status", "available"}, {"managed", true}, {"allocationId", "alloc-" + std::to_string(serial_)}});
    return json_reply(201, eips_.back());
  }
  if (n < 4) return std::nullopt;
  auto eip = std::ranges::find_if(eips_, [&](const Json& e) { return text_field(e, "id") == parts[3]; });
  if (eip == eips_.end()) return message(404, "elastic IP not found");
  if (n == 4 && r.method == "GET") return json_reply(200, *eip);
  if (n == 5 && parts[4] == "retire" && r.method == "POST") {
    // Retiring is allowed once. The entry stays in the list with its new status and loses its
    // bound account, so a second attempt finds it and gets the 409, not a 404.
    if (text_field(*eip, "status") == "retired") return message(409, "elastic IP is already retired");
    (*eip)["status"] = "retired";
    (*eip)["boundAccountName"] = nullptr;
    return json_reply(200, *eip);
  }
  return std::nullopt;
}

std::optional<Reply> SellerInfra::control(const std::string& verb, const Json& body) {
  if (verb != "eips") return std::nullopt;
  // Without an eips field the call reads the pool; with one it replaces the pool as a whole.
  if (!body.contains("eips")) return json_reply(200, Json(eips_));
  eips_ = body["eips"].get<std::vector<Json>>();
  return Reply{204, ""};
}

}  // namespace vorlix::testsupport
