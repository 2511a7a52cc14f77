/*
 * Answers the requests of many pages from memory, so that a test needs no real service. A request
 * first meets the replies scripted by the test, then the cloud machine and proxy routes, then the
 * other families, then the single routes written out here, and last a general rule that gives
 * known path families an empty list or a plain success. The order matters: a specific route must
 * come before the general rule, which would otherwise answer for it. Machines and operations
 * change only through requests and control verbs, never with time, so a test decides when
 * something is ready. Nullopt means nobody knew the request.
 */
#include "vorlix/testsupport/front_pages.h"

#include <algorithm>
#include <string_view>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;

using front_replies::text_field;

// Carries the empty array under both "data" and "items", so a page finds an empty list whichever
// of the two it reads.
Json empty_list() { return Json{{"data", Json::array()}, {"items", Json::array()}, {"total", 0}}; }

// Read families of the pages: a GET below one of these answers an empty list unless scripted.
constexpr std::string_view kListed[] = {
    "/seller/shops",        "/seller/infra/eip",     "/browser-profiles",     "/profile-groups",
    "/profile-assignments", "/browser-sessions",     "/fingerprint-templates", "/cloud-vms",
    "/cloud-accounts",      "/exit-ips",             "/proxy-ips",            "/residential-subscriptions",
    "/device-skus",         "/pricing-config",       "/custom-devices",       "/remote-access",
    "/health",              "/url-policies",         "/supervision",          "/recordings",
    "/audit-logs",          "/compliance",           "/account-shares",       "/shares",
    "/market",              "/departments",          "/sub-admins",           "/enterprise-admin",
    "/role-resource-grants", "/sso",                 "/integrations",         "/marketplace",
    "/webhooks",            "/notification-channels", "/ai-config",           "/email-provider",
    "/finance",             "/execution-history",    "/agent-tasks",          "/admin",
    "/platform",            "/enterprises",          "/notifications/catalog", "/notifications/preferences",
    "/notifications/quiet-hours", "/users/me/notifications", "/users/me/profile", "/buyer",
    "/vm-recommendation",   "/seller-platforms",     "/ops",                  "/hris",
    "/api-keys",            "/cloud-credentials",
};

// Actions on a row or a whole list of these families: a POST ending in one of these (or a
// rollback to a version) answers {"status": "ok", "action": <the ending>}.
constexpr std::string_view kActions[] = {
    "accept", "reject", "approve", "deny", "rotate-eip", "redeploy", "diagnose", "check", "check-all",
    "recalculate", "checkout", "verify", "wol", "retry", "run", "install", "purchase", "clone", "test",
    "set-default", "rotate-certs", "sync", "initialize", "preflight-init", "upgrade-shadowsocks", "rotate", "cancel",
    "refresh-cert", "redeploy-cloud-init", "reload-agent", "review", "clear", "learn", "mark-false-positive", "set-leader",
    "apply-template", "contacts",
};

// The machine types the default platform offers, smallest first.
Json instance_types() {
  return Json::array({Json{{"code", "std-2c4g"}, {"name", "标准型"}, {"vcpu", 2}, {"memGb", 4}},
                      Json{{"code", "big-4c8g"}, {"name", "增强型"}, {"vcpu", 4}, {"memGb", 8}}});
}

// Matches whole path segments: "/ops" and "/ops/1" belong to "/ops", "/opsx" does not. Reading the
// character after the prefix is within bounds, because a path equal to the prefix was accepted
// just before.
bool listed(const std::string& path) {
  return std::ranges::any_of(kListed, [&](std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && (path[prefix.size()] == '/' || path[prefix.size()] == '?'));
  });
}

}  // namespace

// The default capabilities serve instance types for which a test has set none. One running machine
// exists from the start, so machine lists are not empty.
PageFamilies::PageFamilies()
    : default_capabilities_(Json{{"systemDiskMin", 40}, {"ipTypes", Json::array({"", "home_ip"})}, {"maxIpCount", 2}}),
      profile_(Json{{"displayName", "测试用户"}, {"email", "me@example.com"}}),
      notification_prefs_(Json::object()) {
  machines_.push_back(Json{{"id", "vm-1"}, {"name", "香港出口 1"}, {"provider", "rainyun"}, {"status", "running"},
                           {"publicIpAddress", "203.0.113.10"}, {"region", "cn-hk"}});
}

std::optional<Reply> PageFamilies::handle(const Recorded& r, const std::string& path, const Json& body) {
  // Comes first so that a script can override any route, including those that keep state; the
  // state then stays unchanged. The key is the method, one space and the path, as the "script"
  // verb builds it.
  if (auto it = scripted_.find(r.method + " " + path); it != scripted_.end()) {
    return json_reply(it->second.value("status", 200), it->second.value("body", Json(nullptr)));
  }
  // These three run before the general families and the rule for listed paths, which also covers
  // paths below "/cloud-vms", "/platform" and "/proxy-ips".
  if (auto reply = machines(r, path, body)) return reply;
  if (auto reply = vm_ops(r, path)) return reply;
  if (auto reply = proxy_preview(r, path, body)) return reply;

  if (auto reply = records_.handle(r, path, body)) return reply;
  if (auto reply = health_.handle(r, path, body)) return reply;
  if (auto reply = market_.handle(r, path, body)) return reply;
  if (auto reply = platform_.handle(r, path, body)) return reply;
  if (auto reply = stored_.handle(r, path, body)) return reply;
  if (r.method == "POST" && path == "/buyer/accounts/bulk-bind-email") {
    ++buyer_uploads_;
    // A new upload plays the prepared status replies from the first one again.
    buyer_status_at_ = 0;
    // Rows of the uploaded file: its lines after the header inside the form part.
    const auto start = r.body.find("\r\n\r\n");
    // Taken from the end, so that the closing boundary is found rather than a similar line inside
    // the file.
    const auto end = r.body.rfind("\r\n--");
    int rows = 0;
    if (start != std::string::npos && end != std::string::npos && end > start) {
      const std::string file = r.body.substr(start + 4, end - start - 4);
      // Counts line ends, takes off the header, and adds one if the last line has no line end.
      // "email\na\nb" has two line ends: 2 - 1 + 1 = 2 rows; with a final line end it is 3 - 1 + 0
      // = 2 as well.
      rows = static_cast<int>(std::ranges::count(file, '\n')) - 1 + (file.ends_with('\n') ? 0 : 1);
    }
    return json_reply(200, Json{{"importId", "imp-" + std::to_string(buyer_uploads_)}, {"total", std::max(rows, 0)}});
  }
  if (r.method == "GET" && path.starts_with("/buyer/accounts/bulk-bind-email/") && path.ends_with("/status")) {
    // Also guards the index below, where size() - 1 would wrap around on an empty list.
    if (buyer_status_.empty()) {
      return json_reply(200, Json{{"counts", {{"ok", 0}, {"failed", 0}, {"probing", 0}, {"pending", 0}}}, {"failures", Json::array()}});
    }
    // Each poll moves on by one reply and the last one repeats: three replies are given as first,
    // second, third, third and so on.
    const Json& reply = buyer_status_[std::min(buyer_status_at_, buyer_status_.size() - 1)];
    ++buyer_status_at_;
    return json_reply(200, reply);
  }
  if (path.starts_with("/seller/shops/") && path.ends_with("/mailbox-credential")) {
    // The store's binding as kept: read back without its password; none read as 404.
    const std::string shop = path.substr(14, path.size() - 14 - 19);
    if (r.method == "GET") {
      const auto bound = mailboxes_.find(shop);
      return bound == mailboxes_.end() ? json_reply(404, Json{{"message", "no mailbox bound"}}) : json_reply(200, bound->second);
    }
    if (r.method == "DELETE") {
      // Removing a binding that does not exist gives 204 too.
      mailboxes_.erase(shop);
      return Reply{204, ""};
    }
    if (r.method == "POST") {
      if (text_field(body, "loginEmail").empty() || text_field(body, "passwordPlain").empty()) {
        return json_reply(400, Json{{"message", "loginEmail and passwordPlain are required"}});
      }
      // The password "wrong" stands for a failed mail login, so a test can reach this error
      // without a mail server. Nothing is stored then, and an earlier binding stays.
      if (text_field(body, "passwordPlain") == "wrong") return json_reply(422, Json{{"message", "IMAP 登录失败：AUTHENTICATIONFAILED"}});
      Json binding{{"bindingId", "binding-" + std::to_string(++serial_)}, {"latencyMs", 87}};
      Json kept = body;
      // The password is taken out before the binding is stored, because GET returns the stored
      // record as it is.
      kept.erase("passwordPlain");
      kept["bindingId"] = binding["bindingId"];
      kept["status"] = "ok";
      // Replaces an earlier binding of the shop, under a new binding id.
      mailboxes_[shop] = kept;
      return json_reply(200, binding);
    }
  }
  if (path == "/users/me/profile") {
    // Only the display name can be changed; other fields in the body are ignored. The reply below
    // then shows the changed profile.
    if (r.method == "PATCH") profile_["displayName"] = text_field(body, "displayName");
    if (r.method == "GET" || r.method == "PATCH") return json_reply(200, profile_);
  }
  if (path == "/users/me/notifications") {
    // Replaces the preferences as a whole: settings left out of the body are gone afterwards.
    if (r.method == "PUT") notification_prefs_ = body;
    if (r.method == "GET" || r.method == "PUT") return json_reply(200, notification_prefs_);
  }
  if (r.method == "POST" && path.starts_with("/auth/sso/") && path.ends_with("/link/init")) {
    // The provider's page as the fake's own address, so a test sees the page leave for it.
    const std::string provider = path.substr(10, path.size() - 10 - 10);
    auto host = r.headers.find("host");
    // Uses the host the client called, with its port, so the link leads back to this same server.
    // The loopback fallback has no port.
    const std::string origin = "http://" + (host == r.headers.end() ? std::string("127.0.0.1") : host->second);
    if (text_field(body, "app") != "seller" || text_field(body, "returnTo") != "/sso/result") return json_reply(400, Json{{"message", "bad link request"}});
    return json_reply(200, Json{{"authorizeUrl", origin + "/im-authorize/" + provider}});
  }
  if (r.method == "POST" && path.starts_with("/enterprises/") && path.ends_with("/roles") &&
      std::ranges::count(path, '/') == 3) {
    if (text_field(body, "name").empty() || !body.contains("scopes") || !body["scopes"].is_array()) {
      return json_reply(400, Json{{"message", "name and scopes are required"}});
    }
    // The role is only echoed with a new id, not kept here.
    return json_reply(201, Json{{"id", "role-" + std::to_string(++serial_)}, {"name", body["name"]}, {"scopes", body["scopes"]}});
  }
  // Must stand before the general PUT below, which would echo any body without checking the
  // scopes.
  if (r.method == "PUT" && path.starts_with("/enterprises/") && path.ends_with("/direct-scopes")) {
    if (!body.contains("scopes") || !body["scopes"].is_array()) return json_reply(400, Json{{"message", "scopes are required"}});
    return json_reply(200, Json{{"scopes", body["scopes"]}});
  }
  // Reached only when no handler above took the path, so a family with real state is not hidden by
  // an empty list.
  if (r.method == "GET" && listed(path)) return json_reply(200, empty_list());
  // A record of these families removed or changed: done, the change echoed.
  if (r.method == "DELETE" && listed(path)) return Reply{204, ""};
  if ((r.method == "PATCH" || r.method == "PUT") && listed(path)) return json_reply(200, body);
  if (r.method == "POST" && listed(path)) {
    // A rollback ends with the version rather than the action, as in ".../rollback/3", so it is
    // recognised by its middle part. Otherwise the last segment is the action.
    const std::string action = path.contains("/rollback/") ? "rollback" : path.substr(path.rfind('/') + 1);
    // A POST with an unknown ending gets no made-up success; it falls through to nullopt.
    if (action == "rollback" || std::ranges::find(kActions, std::string_view(action)) != std::end(kActions)) {
      return json_reply(200, Json{{"status", "ok"}, {"action", action}});
    }
  }
  return std::nullopt;
}

// Covers the machine list, the choices for creating a machine, and two ways to create one:
// directly, or by a quote followed by an operation. Both add to machines_, so machines from either
// way show in the same list.
std::optional<Reply> PageFamilies::machines(const Recorded& r, const std::string& path, const Json& body) {
  if (r.method == "GET" && path == "/cloud-credentials") {
    return json_reply(200, Json{{"data", Json::array({
                                             Json{{"id", "cred-rain"}, {"provider", "rainyun"}, {"name", "雨云主账号"}, {"status", "active"}},
                                             Json{{"id", "cred-ali"}, {"provider", "aliyun"}, {"name", "阿里云生产"}, {"status", "active"}},
                                             Json{{"id", "cred-off"}, {"provider", "tencent"}, {"name", "停用账户"}, {"status", "disabled"}},
                                             Json{{"id", "cred-aws"}, {"provider", "aws"}, {"name", "AWS"}, {"status", "active"}, {"accountId", "acct-aws"}},
                                             Json{{"id", "cred-vultr"}, {"provider", "vultr"}, {"name", "Vultr"}, {"status", "active"}, {"accountId", "acct-vultr"}},
                                             Json{{"id", "cred-gcp-off"}, {"provider", "gcp"}, {"name", "GCP 停用"}, {"status", "disabled"}},
                                         })}});
  }
  if (r.method == "GET" && path == "/cloud-vms") return json_reply(200, Json{{"data", machines_}, {"total", machines_.size()}});
  // Must come before the plain options route further down, which then serves only the two
  // credentials excluded here. A request without a credentialId is answered here as well.
  if (r.method == "GET" && path == "/cloud-vms/options" && !r.target.contains("credentialId=cred-rain") &&
      !r.target.contains("credentialId=cred-ali")) {
    // Credentials of the other platforms: regions over several continents, one without.
    return json_reply(200, Json{{"regions", Json::array({
                                                Json{{"code", "eu-central-1"}, {"name", "法兰克福"}, {"country", "德国"}, {"continent", "欧洲"}},
                                                Json{{"code", "us-east-1"}, {"name", "弗吉尼亚"}, {"country", "美国"}, {"continent", "北美"}},
                                                Json{{"code", "af-south-1"}, {"name", "开普敦"}, {"country", "南非"}, {"continent", "非洲"}},
                                                Json{{"code", "ap-northeast-1"}, {"name", "东京"}, {"country", "日本"}, {"continent", "亚太"}},
                                                Json{{"code", "cn-north-1"}, {"name", "北京"}, {"country", "中国"}, {"continent", "中国大陆"}},
                                                Json{{"code", "aq-1"}, {"name", "南极站"}, {"country", "南极"}, {"continent", "南极洲"}},
                                            })},
                                {"instanceTypes", Json::array({
                                                      Json{{"code", "t3.small"}, {"name", "通用型"}, {"vcpu", 2}, {"memGb", 2}},
                                                      Json{{"code", "c5.large"}, {"name", "计算型"}, {"vcpu", 2}, {"memGb", 4}},
                                                  })},
                                {"billingModes", Json::array({"prepaid", "postpaid"})}});
  }
  if (r.method == "GET" && path == "/cloud-vms/zones") {
    // Takes the text after "region=" (7 characters) up to the next "&" or the end. The zone codes
    // are built from it: "eu-central-1" gives "eu-central-1a", of which the first is sold out.
    const auto q = r.target.find("region=");
    std::string region = q == std::string::npos ? "" : r.target.substr(q + 7);
    region = region.substr(0, region.find('&'));
    return json_reply(200, Json{{"data", Json::array({
                                             Json{{"code", region + "a"}, {"name", "A 区"}, {"state", "sold_out"}},
                                             Json{{"code", region + "b"}, {"name", "B 区"}, {"state", "available"}},
                                             Json{{"code", region + "c"}, {"name", "C 区"}, {"state", "available"}},
                                         })}});
  }
  if (r.method == "GET" && path == "/cloud-vms/availability") {
    return json_reply(200, Json{{"data", Json::array({Json{{"instanceType", "c5.large"}, {"status", "sold_out"}},
                                                      Json{{"instanceType", "t3.small"}, {"status", "available"}}})}});
  }
  if (r.method == "GET" && path == "/cloud-vms/price-quote") {
    // Anything but prepaid is priced as postpaid.
    const bool prepaid = r.target.contains("billingType=prepaid");
    return json_reply(200, Json{{"currency", "USD"}, {"billing", prepaid ? "prepaid" : "postpaid"}, {"total", prepaid ? 30.0 : 0.021}});
  }
  if (r.method == "POST" && path == "/cloud-vms") {
    if (text_field(body, "credentialId").empty() || text_field(body, "region").empty() || text_field(body, "instanceType").empty()) {
      return json_reply(400, Json{{"message", "credentialId, region and instanceType are required"}});
    }
    // Counted apart from purchases_, so a test can tell which of the two ways created a machine.
    ++creates_;
    const std::string id = "vm-o-" + std::to_string(++serial_);
    // The machine stays "creating", with no address, until a test changes it through the
    // "vm-machine" verb; a refresh alone does not move it on.
    Json machine{{"id", id}, {"name", text_field(body, "name")}, {"status", "creating"}, {"region", text_field(body, "region")},
                 {"publicIpAddress", nullptr}, {"proxyRunning", false}};
    machines_.push_back(machine);
    return json_reply(201, machine);
  }
  if (r.method == "POST" && path.starts_with("/cloud-vms/") && (path.ends_with("/refresh") || path.ends_with("/check-docker"))) {
    const bool refresh = path.ends_with("/refresh");
    // "/cloud-vms/" has 11 characters, and the last slash starts the action:
    // "/cloud-vms/vm-1/refresh" gives "vm-1".
    const std::string id = path.substr(11, path.rfind('/') - 11);
    auto it = std::ranges::find_if(machines_, [&](const Json& m) { return m.value("id", "") == id; });
    if (it == machines_.end()) return json_reply(404, Json{{"message", "machine not found"}});
    if (refresh) return json_reply(200, *it);
    // Reports the machine's proxyRunning flag; a machine without the flag, such as the default
    // one, counts as not running.
    return json_reply(200, Json{{"running", it->value("proxyRunning", false)}});
  }
  if (r.method == "GET" && path == "/cloud-vms/options") {
    return json_reply(200, Json{{"regions", Json::array({
                                                Json{{"code", "cn-hk"}, {"name", "香港"}, {"country", "中国"}, {"continent", "亚太"}},
                                                Json{{"code", "us-lax"}, {"name", "洛杉矶"}, {"country", "美国"}, {"continent", "北美"}},
                                            })},
                                {"instanceTypes", Json::array({
                                                      Json{{"code", "std-2c4g"}, {"name", "标准型"}, {"vcpu", 2}, {"memGb", 4}},
                                                      Json{{"code", "big-4c8g"}, {"name", "增强型"}, {"vcpu", 4}, {"memGb", 8}},
                                                  })},
                                {"billingModes", Json::array({"prepaid", "postpaid"})}});
  }
  if (r.method == "GET" && path == "/cloud-vms/instance-types") {
    if (front_replies::query_value(r.target, "credentialId").empty() || front_replies::query_value(r.target, "region").empty()) {
      return json_reply(400, Json{{"message", "credentialId and region are required"}});
    }
    return json_reply(200, Json{{"data", instance_types()}});
  }
  if (r.method == "POST" && path == "/vm-recommendation/recommend") {
    // One machine type per size of need, from the types offered: up to 5 accounts the
    // smaller one, more the larger one, each machine holding 10 accounts at most.
    const auto count = body.value("accountCount", Json(0));
    // The type is checked before the value is read, so text or a fraction gets a 400 too, as does
    // a missing count, which defaults to 0.
    if (!count.is_number_integer() || count.get<long long>() < 1) return json_reply(400, Json{{"message", "accountCount of at least 1 is required"}});
    const long long accounts = count.get<long long>();
    // Kept in a variable because chosen refers into it until the reply is built.
    const Json types = instance_types();
    const Json& chosen = accounts <= 5 ? types[0] : types[1];
    // Adding 9 before dividing rounds up: 10 accounts need (10 + 9) / 10 = 1 machine, 11 need 2.
    return json_reply(200, Json{{"instanceType", chosen["code"]}, {"name", chosen["name"]}, {"machines", (accounts + 9) / 10},
                                {"region", body.value("region", Json("cn-hk"))}, {"reason", accounts <= 5 ? "small" : "large"}});
  }
  if (r.method == "GET" && path == "/cloud-vm-create/capabilities") {
    const auto q = r.target.find("instanceType=");
    // Reads the value after "instanceType=" (13 characters). A type without its own entry, or no
    // type at all, gets the defaults.
    std::string type = q == std::string::npos ? "" : r.target.substr(q + 13);
    type = type.substr(0, type.find('&'));
    auto it = capabilities_.find(type);
    return json_reply(200, it == capabilities_.end() ? default_capabilities_ : it->second);
  }
  if (r.method == "GET" && path == "/cloud-vm-create/networks") return json_reply(200, Json{{"data", Json::array()}});
  if (r.method == "POST" && path == "/cloud-vm-create/quote") {
    // The counter both numbers the quotes and tells a test how many were asked for.
    ++quotes_;
    return json_reply(200, Json{{"quoteId", "quote-" + std::to_string(quotes_)},
                                {"currency", "CNY"},
                                {"total", 128.5},
                                {"request", body}});
  }
  if (r.method == "POST" && path == "/cloud-vm-create/operations") {
    const std::string request_id = text_field(body, "requestId");
    // Noted before any check, so refused and repeated attempts are in the list a test reads back,
    // and it can see whether a retry used the same id.
    request_ids_.push_back(request_id);
    if (request_id.empty() || text_field(body, "quoteId").empty()) return json_reply(400, Json{{"message", "quoteId and requestId are required"}});
    // A repeated requestId gets the operation it created before, with 200 instead of 201. Nothing
    // is bought or added again, so a client may resend safely after a lost reply.
    if (auto it = by_request_id_.find(request_id); it != by_request_id_.end()) return json_reply(200, operations_[it->second]);
    ++purchases_;
    const std::string id = "op-" + std::to_string(++serial_);
    // The operation and its machine share one serial number, for instance op-4 and vm-new-4.
    Json operation{{"id", id}, {"vmId", "vm-new-" + std::to_string(serial_)}, {"status", "creating"}, {"instanceId", nullptr},
                   {"publicIpAddress", nullptr}, {"error", nullptr}, {"ipStates", Json::array()}, {"name", text_field(body, "name")}};
    by_request_id_[request_id] = id;
    operations_[id] = operation;
    // New operations go in front, so the lists show the latest first. The id must be in
    // operations_ as well, since the lists look it up there.
    operation_order_.insert(operation_order_.begin(), id);
    machines_.push_back(Json{{"id", operation["vmId"]}, {"name", text_field(body, "name")}, {"status", "creating"}});
    return json_reply(201, operation);
  }
  // A list request with background=true is not answered here and is passed on.
  if (r.method == "GET" && path == "/cloud-vm-create/operations" && r.target.find("background=true") == std::string::npos) {
    Json list = Json::array();
    for (const auto& id : operation_order_) list.push_back(operations_[id]);
    return json_reply(200, Json{{"data", list}});
  }
  if (path.starts_with("/cloud-vm-create/operations/")) {
    std::string id = path.substr(std::string("/cloud-vm-create/operations/").size());
    const bool retry = id.ends_with("/retry");
    // Cuts off "/retry" (6 characters) so that the rest is the operation id.
    if (retry) id.resize(id.size() - 6);
    auto it = operations_.find(id);
    if (it == operations_.end()) return json_reply(404, Json{{"message", "operation not found"}});
    if (retry && r.method == "POST") {
      ++retries_;
      // Stays "checking" until a test sets another status through the "vm-operation" verb. The
      // retry changes the same operation; no new one is made.
      it->second["status"] = "checking";
      return json_reply(200, it->second);
    }
    if (r.method == "GET") return json_reply(200, it->second);
  }
  return std::nullopt;
}

// Serves the operator's view of the machines. It reads the same machines_ as the routes above,
// while the operations run on a machine are kept separately, by machine id.
std::optional<Reply> PageFamilies::vm_ops(const Recorded& r, const std::string& path) {
  constexpr std::string_view machine_prefix = "/platform/vm-ops/vms/";
  if (r.method == "GET" && path == "/platform/vm-ops/vms") {
    Json rows = Json::array();
    for (const auto& m : machines_) {
      rows.push_back(Json{{"id", m["id"]}, {"name", m["name"]}, {"provider", m["provider"]}, {"region", m["region"]},
                          {"status", m["status"]}, {"publicIp", m["publicIpAddress"]}});
    }
    return json_reply(200, Json{{"data", rows}, {"total", rows.size()}});
  }
  if (r.method == "POST" && path.starts_with(machine_prefix) && path.ends_with("/ssh-credential")) {
    // One credential serves every machine; until a test sets it, and after it is set to null, the
    // answer is 404.
    if (ssh_credential_.is_null()) return json_reply(404, Json{{"message", "no credential for this machine"}});
    return json_reply(200, ssh_credential_);
  }
  if (r.method == "POST" && path.starts_with(machine_prefix) && path.ends_with("/terminal-sessions")) {
    return json_reply(200, Json{{"auditId", "audit-" + std::to_string(++audits_)}});
  }
  if (r.method == "PATCH" && path.starts_with("/platform/vm-ops/terminal-sessions/")) return Reply{204, ""};
  // A machine's operations: each certificate renewal, re-initialisation or agent restart is
  // kept as one, listed with the others and read on its own.
  if (!path.starts_with(machine_prefix)) return std::nullopt;
  // Splits what follows the prefix: "vm-1/ops/vmop-3" gives the machine "vm-1" and the tail
  // "ops/vmop-3".
  const std::string rest = path.substr(machine_prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string vm = rest.substr(0, slash);
  const std::string tail = rest.substr(slash + 1);
  // Creates the entry on first use, so a machine without operations gets a total of 0 and not a
  // 404. The id is not checked against machines_.
  auto& ops = vm_operations_[vm];
  if (r.method == "POST" && (tail == "refresh-cert" || tail == "redeploy-cloud-init" || tail == "reload-agent")) {
    // An operation is complete as soon as it is requested, with fixed start and end times, so a
    // test need not wait. The returned opId reads it back under "ops/".
    Json op{{"id", "vmop-" + std::to_string(++serial_)}, {"kind", tail}, {"status", "succeeded"},
            {"startedAt", "2026-12-01T09:00:00Z"}, {"finishedAt", "2026-12-01T09:00:05Z"}, {"output", tail + ": done"}};
    ops.push_back(op);
    return json_reply(200, Json{{"status", "ok"}, {"action", tail}, {"opId", op["id"]}});
  }
  if (r.method == "GET" && tail == "ops") return json_reply(200, Json{{"data", ops}, {"total", ops.size()}});
  if (r.method == "GET" && tail.starts_with("ops/")) {
    auto it = std::ranges::find_if(ops, [id = tail.substr(4)](const Json& op) { return op.value("id", "") == id; });
    return it == ops.end() ? json_reply(404, Json{{"message", "no such operation"}}) : json_reply(200, *it);
  }
  return std::nullopt;
}

// Returns a copy for the test to inspect; later changes to the machine do not show in it. An
// unknown id gives nullopt.
std::optional<Json> PageFamilies::machine(const std::string& id) const {
  auto it = std::ranges::find_if(machines_, [&](const Json& m) { return m.value("id", "") == id; });
  return it == machines_.end() ? std::nullopt : std::optional<Json>(*it);
}

// A proxy purchase priced before it is made.
std::optional<Reply> PageFamilies::proxy_preview(const Recorded& r, const std::string& path, const Json& body) {
  if (r.method == "POST" && path == "/proxy-ips/preview") {
    const auto quantity = body.value("quantity", Json(0));
    // The integer check guards the conversion after it; a missing quantity defaults to 0 and is
    // refused.
    if (text_field(body, "region").empty() || !quantity.is_number_integer() || quantity.get<long long>() < 1) {
      return json_reply(400, Json{{"message", "region and a quantity of at least 1 are required"}});
    }
    const double unit = 15.0;
    // A quantity of 3 gives 15 * 3 = 45. Nothing is stored, so the preview can be asked for
    // repeatedly.
    return json_reply(200, Json{{"region", body["region"]}, {"quantity", quantity}, {"unitPrice", unit},
                                {"total", unit * static_cast<double>(quantity.get<long long>())}, {"currency", "CNY"}});
  }
  return std::nullopt;
}

// The test's side of the fake: verbs set up or report state. The families are asked first, so a
// verb one of them knows does not reach the ones below.
std::optional<Reply> PageFamilies::control(const std::string& verb, const Json& body) {
  if (auto reply = records_.control(verb, body)) return reply;
  if (auto reply = health_.control(verb, body)) return reply;
  if (auto reply = market_.control(verb, body)) return reply;
  if (auto reply = platform_.control(verb, body)) return reply;
  if (auto reply = stored_.control(verb, body)) return reply;
  if (verb == "vm-credential") {
    // {"credential": {host, port, user, password[, hostKeyFingerprint]}}: every machine's reply; null: 404.
    ssh_credential_ = body.value("credential", Json(nullptr));
    return Reply{204, ""};
  }
  if (verb == "script") {
    // {"method": "GET", "path": "/recordings", "status": 200, "body": {...}}: that reply from now on;
    // {"path": ..., "clear": true} drops it again.
    const std::string key = (body.contains("method") ? text_field(body, "method") : std::string("GET")) + " " + text_field(body, "path");
    if (body.value("clear", false)) {
      scripted_.erase(key);
      return Reply{204, ""};
    }
    // A second script for the same key replaces the first. An error status can be sent without a
    // body, which then is null.
    scripted_[key] =
        Json{{"status", body.value("status", 200)}, {"body", body.value("body", Json(nullptr))}};
    return Reply{204, ""};
  }
  if (verb == "vm-capabilities") {
    // Replaces the type's entry whole; fields left out are not filled in from the default
    // capabilities.
    capabilities_[text_field(body, "instanceType")] = body.value("capabilities", Json::object());
    return Reply{204, ""};
  }
  if (verb == "vm-operation") {
    // Merges the given fields into an operation: {"id": "op-1", "status": "ready", ...}.
    auto it = operations_.find(text_field(body, "id"));
    if (it == operations_.end()) return json_reply(404, Json{{"message", "no such operation"}});
    // The next read of the operation shows the new fields, which is how a test moves it to ready
    // or failed. Other fields keep their values.
    for (const auto& [key, value] : body.items()) it->second[key] = value;
    return Reply{204, ""};
  }
  if (verb == "vm-machine") {
    // Merges the given fields into a machine: {"id": "vm-o-3", "publicIpAddress": "...", "proxyRunning": true}.
    auto it = std::ranges::find_if(machines_, [&](const Json& m) { return m.value("id", "") == text_field(body, "id"); });
    if (it == machines_.end()) return json_reply(404, Json{{"message", "no such machine"}});
    // New fields may be added too, for example proxyRunning on a machine that had none.
    for (const auto& [key, value] : body.items()) (*it)[key] = value;
    return Reply{204, ""};
  }
  if (verb == "vm-purchases") {
    Json ops = Json::array();
    for (const auto& id : operation_order_) ops.push_back(operations_[id]);
    // Purchases count new operations only, while requestIds holds each attempt; two attempts with
    // one id give one purchase and two entries.
    return json_reply(200, Json{{"purchases", purchases_}, {"creates", creates_}, {"quotes", quotes_}, {"retries", retries_}, {"requestIds", request_ids_}, {"operations", ops}});
  }
  if (verb == "buyer-status") {
    buyer_status_ = body.value("replies", Json::array()).get<std::vector<Json>>();
    // Starts the new replies from the first, however many polls came before.
    buyer_status_at_ = 0;
    return Reply{204, ""};
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
