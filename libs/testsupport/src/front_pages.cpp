#include "vorlix/testsupport/front_pages.h"

#include <algorithm>
#include <string_view>

namespace vorlix::testsupport {
namespace {

using json::Json;

Reply json_reply(int status, const Json& body) { return Reply{status, body.dump()}; }

std::string text(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
    "/api-keys",
};

bool listed(const std::string& path) {
  return std::ranges::any_of(kListed, [&](std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && (path[prefix.size()] == '/' || path[prefix.size()] == '?'));
  });
}

}  // namespace

PageFamilies::PageFamilies()
    : default_capabilities_(Json{{"systemDiskMin", 40}, {"ipTypes", Json::array({"", "home_ip"})}, {"maxIpCount", 2}}) {
  machines_.push_back(Json{{"id", "vm-1"}, {"name", "香港出口 1"}, {"provider", "rainyun"}, {"status", "running"},
                           {"publicIpAddress", "203.0.113.10"}, {"region", "cn-hk"}});
}

std::optional<Reply> PageFamilies::handle(const Recorded& r, const std::string& path, const Json& body) {
  if (auto it = scripted_.find(r.method + " " + path); it != scripted_.end()) {
    return json_reply(it->second.value("status", 200), it->second.value("body", Json(nullptr)));
  }
  if (auto reply = machines(r, path, body)) return reply;
  if (auto reply = vm_ops(r, path)) return reply;

  if (r.method == "POST" && path == "/buyer/accounts/bulk-bind-email") {
    ++buyer_uploads_;
    buyer_status_at_ = 0;
    // Rows of the uploaded file: its lines after the header inside the form part.
    const auto start = r.body.find("\r\n\r\n");
    const auto end = r.body.rfind("\r\n--");
    int rows = 0;
    if (start != std::string::npos && end != std::string::npos && end > start) {
      const std::string file = r.body.substr(start + 4, end - start - 4);
      rows = static_cast<int>(std::ranges::count(file, '\n')) - 1 + (file.ends_with('\n') ? 0 : 1);
    }
    return json_reply(200, Json{{"importId", "imp-" + std::to_string(buyer_uploads_)}, {"total", std::max(rows, 0)}});
  }
  if (r.method == "GET" && path.starts_with("/buyer/accounts/bulk-bind-email/") && path.ends_with("/status")) {
    if (buyer_status_.empty()) {
      return json_reply(200, Json{{"counts", {{"ok", 0}, {"failed", 0}, {"probing", 0}, {"pending", 0}}}, {"failures", Json::array()}});
    }
    const Json& reply = buyer_status_[std::min(buyer_status_at_, buyer_status_.size() - 1)];
    ++buyer_status_at_;
    return json_reply(200, reply);
  }
  if (path.starts_with("/seller/shops/") && path.ends_with("/mailbox-credential")) {
    if (r.method == "DELETE") return Reply{204, ""};
    if (r.method == "POST") {
      if (text(body, "loginEmail").empty() || text(body, "passwordPlain").empty()) {
        return json_reply(400, Json{{"message", "loginEmail and passwordPlain are required"}});
      }
      if (text(body, "passwordPlain") == "wrong") return json_reply(422, Json{{"message", "IMAP 登录失败：AUTHENTICATIONFAILED"}});
      return json_reply(200, Json{{"bindingId", "binding-" + std::to_string(++serial_)}, {"latencyMs", 87}});
    }
  }
  if (r.method == "GET" && listed(path)) return json_reply(200, empty_list());
  return std::nullopt;
}

std::optional<Reply> PageFamilies::machines(const Recorded& r, const std::string& path, const Json& body) {
  if (r.method == "GET" && path == "/cloud-credentials") {
    return json_reply(200, Json{{"data", Json::array({
                                             Json{{"id", "cred-rain"}, {"provider", "rainyun"}, {"name", "雨云主账号"}, {"status", "active"}},
                                             Json{{"id", "cred-ali"}, {"provider", "aliyun"}, {"name", "阿里云生产"}, {"status", "active"}},
                                             Json{{"id", "cred-off"}, {"provider", "tencent"}, {"name", "停用账户"}, {"status", "disabled"}},
                                             Json{{"id", "cred-aws"}, {"provider", "aws"}, {"name", "AWS"}, {"status", "active"}},
                                         })}});
  }
  if (r.method == "GET" && path == "/cloud-vms") return json_reply(200, Json{{"data", machines_}, {"total", machines_.size()}});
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
  if (r.method == "GET" && path == "/cloud-vm-create/capabilities") {
    const auto q = r.target.find("instanceType=");
    std::string type = q == std::string::npos ? "" : r.target.substr(q + 13);
    type = type.substr(0, type.find('&'));
    auto it = capabilities_.find(type);
    return json_reply(200, it == capabilities_.end() ? default_capabilities_ : it->second);
  }
  if (r.method == "GET" && path == "/cloud-vm-create/networks") return json_reply(200, Json{{"data", Json::array()}});
  if (r.method == "POST" && path == "/cloud-vm-create/quote") {
    ++quotes_;
    return json_reply(200, Json{{"quoteId", "quote-" + std::to_string(quotes_)},
                                {"currency", "CNY"},
                                {"total", 128.5},
                                {"request", body}});
  }
  if (r.method == "POST" && path == "/cloud-vm-create/operations") {
    const std::string request_id = text(body, "requestId");
    request_ids_.push_back(request_id);
    if (request_id.empty() || text(body, "quoteId").empty()) return json_reply(400, Json{{"message", "quoteId and requestId are required"}});
    if (auto it = by_request_id_.find(request_id); it != by_request_id_.end()) return json_reply(200, operations_[it->second]);
    ++purchases_;
    const std::string id = "op-" + std::to_string(++serial_);
    Json operation{{"id", id}, {"vmId", "vm-new-" + std::to_string(serial_)}, {"status", "creating"}, {"instanceId", nullptr},
                   {"publicIpAddress", nullptr}, {"error", nullptr}, {"ipStates", Json::array()}, {"name", text(body, "name")}};
    by_request_id_[request_id] = id;
    operations_[id] = operation;
    operation_order_.insert(operation_order_.begin(), id);
    machines_.push_back(Json{{"id", operation["vmId"]}, {"name", text(body, "name")}, {"status", "creating"}});
    return json_reply(201, operation);
  }
  if (r.method == "GET" && path == "/cloud-vm-create/operations" && r.target.find("background=true") == std::string::npos) {
    Json list = Json::array();
    for (const auto& id : operation_order_) list.push_back(operations_[id]);
    return json_reply(200, Json{{"data", list}});
  }
  if (path.starts_with("/cloud-vm-create/operations/")) {
    std::string id = path.substr(std::string("/cloud-vm-create/operations/").size());
    const bool retry = id.ends_with("/retry");
    if (retry) id.resize(id.size() - 6);
    auto it = operations_.find(id);
    if (it == operations_.end()) return json_reply(404, Json{{"message", "operation not found"}});
    if (retry && r.method == "POST") {
      ++retries_;
      it->second["status"] = "checking";
      return json_reply(200, it->second);
    }
    if (r.method == "GET") return json_reply(200, it->second);
  }
  return std::nullopt;
}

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
    if (ssh_credential_.is_null()) return json_reply(404, Json{{"message", "no credential for this machine"}});
    return json_reply(200, ssh_credential_);
  }
  if (r.method == "POST" && path.starts_with(machine_prefix) && path.ends_with("/terminal-sessions")) {
    return json_reply(200, Json{{"auditId", "audit-" + std::to_string(++audits_)}});
  }
  if (r.method == "PATCH" && path.starts_with("/platform/vm-ops/terminal-sessions/")) return Reply{204, ""};
  return std::nullopt;
}

std::optional<Reply> PageFamilies::control(const std::string& verb, const Json& body) {
  if (verb == "vm-credential") {
    // {"credential": {host, port, user, password[, hostKeyFingerprint]}}: every machine's reply; null: 404.
    ssh_credential_ = body.value("credential", Json(nullptr));
    return Reply{204, ""};
  }
  if (verb == "script") {
    // {"method": "GET", "path": "/recordings", "status": 200, "body": {...}}: that reply from now on.
    scripted_[(body.contains("method") ? text(body, "method") : std::string("GET")) + " " + text(body, "path")] =
        Json{{"status", body.value("status", 200)}, {"body", body.value("body", Json(nullptr))}};
    return Reply{204, ""};
  }
  if (verb == "vm-capabilities") {
    capabilities_[text(body, "instanceType")] = body.value("capabilities", Json::object());
    return Reply{204, ""};
  }
  if (verb == "vm-operation") {
    // Merges the given fields into an operation: {"id": "op-1", "status": "ready", ...}.
    auto it = operations_.find(text(body, "id"));
    if (it == operations_.end()) return json_reply(404, Json{{"message", "no such operation"}});
    for (const auto& [key, value] : body.items()) it->second[key] = value;
    return Reply{204, ""};
  }
  if (verb == "vm-purchases") {
    Json ops = Json::array();
    for (const auto& id : operation_order_) ops.push_back(operations_[id]);
    return json_reply(200, Json{{"purchases", purchases_}, {"quotes", quotes_}, {"retries", retries_}, {"requestIds", request_ids_}, {"operations", ops}});
  }
  if (verb == "buyer-status") {
    buyer_status_ = body.value("replies", Json::array()).get<std::vector<Json>>();
    buyer_status_at_ = 0;
    return Reply{204, ""};
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
