#include "vorlix/testsupport/front_accounts.h"

#include <algorithm>

namespace vorlix::testsupport {
namespace {

using json::Json;

Reply json_reply(int status, const Json& body) { return Reply{status, body.dump()}; }
Reply message(int status, const std::string& text) { return json_reply(status, Json{{"message", text}}); }

std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    const auto end = std::min(rest.find('&', at), rest.size());
    const std::string pair = rest.substr(at, end - at);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(raw[i] == '+' ? ' ' : raw[i]);
        }
      }
      return out;
    }
    at = end + 1;
  }
  return {};
}

// "/a/b/c" → {"a", "b", "c"}
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 1;
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void merge(Json& into, const Json& over) {
  if (!over.is_object()) return;
  for (const auto& [k, v] : over.items()) into[k] = v;
}

}  // namespace

AccountCloud::AccountCloud() : claims_(std::make_unique<ClaimCloud>()) {}

Json AccountCloud::sessions() const {
  std::lock_guard lock(mutex_);
  return Json(sessions_);
}

Json AccountCloud::launch_package(const std::string& profile_id) {
  const auto& profile = profiles_[profile_id];
  const std::string session_id = "ls-" + std::to_string(++serial_);
  Json pkg{{"profileId", profile_id},
           {"sellerAccountId", profile.value("sellerAccountId", Json(nullptr))},
           {"launchSession", {{"id", session_id}}},
           {"extensionSync", {{"enabled", false}, {"strategy", "cas"}, {"optoutExtIds", Json::array()}}},
           {"fingerprintConfig", Json::object()},
           {"userAgent", nullptr},
           {"proxyConfig", nullptr},
           {"homePageUrl", nullptr},
           {"browserKind", "vorlix_browser"},
           {"accountDisplayName", profile.value("name", profile_id)},
           {"urlPolicy", nullptr},
           {"lockHomeTab", false},
           {"loginAssistMode", "manual"}};
  if (auto over = packages_.find(profile_id); over != packages_.end()) merge(pkg, over->second);
  if (pkg["launchSession"].is_object() && pkg["launchSession"].contains("id")) {
    sessions_.push_back(Json{{"id", pkg["launchSession"]["id"]}, {"profileId", profile_id}, {"status", "active"},
                             {"heartbeats", 0}, {"ended", false}, {"endedBy", nullptr}});
  }
  return pkg;
}

Json AccountCloud::runtime_status(const std::string& account_id, const std::string& device_id) {
  const auto claim = claims_->account(account_id);
  const bool live = claim.holder.has_value();
  Json status{{"protocol", 4},
              {"epoch", claim.epoch},
              {"version", claim.version},
              {"updatedAt", "2024-05-01T10:00:00.250+08:00"},
              {"live", live},
              {"onThisDevice", live && claim.device == device_id},
              {"thisDeviceRuntimeIds", live && claim.device == device_id ? Json::array({*claim.holder}) : Json::array()},
              {"liveMemberCount", live ? 1 : 0},
              {"handoffPending", !live && claim.epoch > 0 && !claim.handoff_ready},
              {"environmentId", claim.epoch > 0 ? Json("env-" + account_id) : Json(nullptr)},
              {"canRecover", !live && claim.epoch > 0},
              {"hasSnapshot", claim.version > 0},
              {"syncPaused", claim.paused}};
  if (auto over = statuses_.find(account_id); over != statuses_.end()) merge(status, over->second);
  return status;
}

std::optional<Reply> AccountCloud::handle(const Recorded& r, const std::string& path, const Json& body) {
  const auto parts = segments(path);
  const auto n = parts.size();
  // The runtime claim protocol and the sync centre's reads of it.
  if (n >= 4 && parts[0] == "seller" && parts[1] == "accounts" && parts[3] == "runtime") {
    const std::string& id = parts[2];
    const std::string action = n == 5 ? parts[4] : (n == 6 ? parts[4] + "/" + parts[5] : "");
    if (action == "status" && r.method == "POST") {
      std::lock_guard lock(mutex_);
      if (auto over = statuses_.find(id); over != statuses_.end() && over->second.contains("__status")) {
        return json_reply(over->second["__status"].get<int>(), Json{{"message", "status refused"}});
      }
      return json_reply(200, runtime_status(id, body.value("deviceId", "")));
    }
    if (action == "recover" && r.method == "POST") {
      std::lock_guard lock(mutex_);
      recoveries_.push_back(Json{{"accountId", id}, {"body", body}});
      return json_reply(200, Json{{"ok", true}});
    }
    return claims_->handle(r);
  }
  std::lock_guard lock(mutex_);
  if (n >= 2 && parts[0] == "seller" && parts[1] == "shops") {
    if (n == 2 && r.method == "GET") {
      const std::string search = query_value(r.target, "search");
      const bool starred = query_value(r.target, "starred") == "true";
      const bool trashed = query_value(r.target, "trashed") == "true";
      const std::string type = query_value(r.target, "accountType");
      const std::string ids = query_value(r.target, "ids");
      Json items = Json::array();
      for (const auto& id : shop_order_) {
        const auto& shop = shops_[id];
        const bool deleted = !shop.value("deletedAt", Json(nullptr)).is_null();
        if (deleted != trashed) continue;
        if (starred && !shop.value("starred", false)) continue;
        if (!type.empty() && shop.value("accountType", "") != type) continue;
        if (!search.empty() && shop.value("name", "").find(search) == std::string::npos) continue;
        if (!ids.empty() && ("," + ids + ",").find("," + id + ",") == std::string::npos) continue;
        items.push_back(shop);
      }
      return json_reply(200, Json{{"items", items}, {"data", items}, {"total", items.size()}});
    }
    if (n == 2 && r.method == "POST") {
      const std::string name = body.value("name", "");
      for (const auto& [id, shop] : shops_) {
        if (shop.value("name", "") == name) return message(409, "duplicate account name");
      }
      if (body.value("platformId", "") != "amazon") return message(400, "invalid platformId");
      const std::string id = "shop-" + std::to_string(++serial_);
      Json shop = body;
      shop["id"] = id;
      shop["browserProfileId"] = nullptr;
      shops_[id] = shop;
      shop_order_.push_back(id);
      return json_reply(201, shop);
    }
    if (n == 4 && parts[2] == "import" && parts[3] == "csv" && r.method == "POST") {
      if (import_reply_) return json_reply(200, *import_reply_);
      return json_reply(200, Json{{"total", 0}, {"inserted", 0}, {"skipped", 0}});
    }
    if (n < 3) return std::nullopt;
    const std::string& id = parts[2];
    auto shop = shops_.find(id);
    // Accounts of other pages' tests are left to their families.
    if (shop == shops_.end()) return std::nullopt;
    if (n == 3 && r.method == "GET") return json_reply(200, shop->second);
    if (n == 3 && r.method == "DELETE") {
      shop->second["deletedAt"] = "2024-05-01T10:00:00Z";
      return Reply{204, ""};
    }
    if (n == 4 && parts[3] == "restore" && r.method == "POST") {
      shop->second["deletedAt"] = nullptr;
      return Reply{204, ""};
    }
    if (n == 4 && parts[3] == "star" && r.method == "POST") {
      shop->second["starred"] = body.value("starred", true);
      return Reply{204, ""};
    }
    if (n == 4 && parts[3] == "passkeys" && r.method == "GET") {
      auto card = passkeys_.find(id);
      return json_reply(200, card == passkeys_.end() ? Json{{"enabled", false}} : card->second);
    }
    if (n == 4 && parts[3] == "linked-accounts" && r.method == "GET") return json_reply(200, Json::array());
    if (n == 4 && parts[3] == "launch-login-package" && r.method == "GET") {
      // A complete login package for an account with a login name; none otherwise.
      const std::string login = shop->second.value("loginUsername", "");
      if (login.empty()) return message(422, "缺少登录邮箱");
      return json_reply(200, Json{{"username", login},
                                  {"password", "pw-" + id},
                                  {"dsl",
                                   {{"steps", Json::array({{{"action", "wait"}, {"ms", 1}}})},
                                    {"selectors",
                                     {{"login.emailInput", Json::array({"#email"})},
                                      {"login.passwordInput", Json::array({"#password"})}}}}}});
    }
    if (n == 4 && parts[3] == "credentials" && r.method == "PATCH") return Reply{204, ""};
    return std::nullopt;
  }
  if (n >= 1 && parts[0] == "browser-profiles") {
    if (n == 1 && r.method == "GET") {
      Json items = Json::array();
      for (const auto& id : profile_order_) items.push_back(profiles_[id]);
      return json_reply(200, Json{{"items", items}, {"data", items}, {"total", items.size()}});
    }
    if (n == 3 && parts[2] == "launch" && r.method == "POST") {
      if (!profiles_.contains(parts[1])) return message(404, "profile not found");
      return json_reply(200, launch_package(parts[1]));
    }
    return std::nullopt;
  }
  if (n >= 1 && parts[0] == "browser-sessions") {
    if (n == 1 && r.method == "GET") {
      return json_reply(200, Json{{"items", sessions_}, {"data", sessions_}, {"total", sessions_.size()}});
    }
    if (n == 1 && r.method == "POST") {
      const std::string id = "s-" + std::to_string(++serial_);
      sessions_.push_back(Json{{"id", id}, {"profileId", body.value("profileId", "")}, {"status", "active"},
                               {"heartbeats", 0}, {"ended", false}, {"endedBy", nullptr}});
      return json_reply(200, Json{{"id", id}, {"leaseSeconds", 60}});
    }
    if (n == 3) {
      auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Json& s) { return s["id"] == parts[1]; });
      if (it == sessions_.end()) return message(404, "no such session");
      if (parts[2] == "heartbeat" && r.method == "POST") {
        (*it)["heartbeats"] = (*it)["heartbeats"].get<int>() + 1;
        return json_reply(200, Json::object());
      }
      if (parts[2] == "end" && (r.method == "POST" || r.method == "PATCH")) {
        (*it)["ended"] = true;
        (*it)["status"] = "ended";
        (*it)["endedBy"] = r.method;
        (*it)["ends"] = (*it).value("ends", 0) + 1;
        return json_reply(200, Json::object());
      }
    }
    return std::nullopt;
  }
  if (n == 4 && parts[0] == "market" && parts[1] == "profiles" && parts[3] == "installed-extensions" && r.method == "GET") {
    auto it = installed_.find(parts[2]);
    return json_reply(200, it == installed_.end() ? Json::array() : it->second);
  }
  if (n == 5 && parts[0] == "ops" && parts[1] == "shops" && parts[3] == "authorization" && r.method == "GET") {
    return json_reply(200, Json{{"id", parts[4]}, {"url", "https://sellercentral.example/apps/authorize/consent?request=" + parts[4]}});
  }
  if (n == 3 && parts[0] == "browser-states" && parts[2] == "access-policy" && r.method == "GET") {
    return json_reply(200, Json{{"allowLocalPasskeys", true}, {"deniedDomains", Json::array()}, {"deniedOrigins", Json::array()}});
  }
  return std::nullopt;
}

std::optional<Reply> AccountCloud::control(const std::string& verb, const Json& body) {
  if (verb == "shops") {
    // Replaces the accounts: {"shops": [{id, name, browserProfileId, ...}]}; each account
    // with a browser profile gets that profile too.
    std::lock_guard lock(mutex_);
    shops_.clear();
    shop_order_.clear();
    for (const auto& shop : body.value("shops", Json::array())) {
      const std::string id = shop.value("id", "");
      shops_[id] = shop;
      shop_order_.push_back(id);
      const auto profile = shop.value("browserProfileId", Json(nullptr));
      if (profile.is_string() && !profiles_.contains(profile.get<std::string>())) {
        profiles_[profile.get<std::string>()] = Json{{"id", profile}, {"name", shop.value("name", id)}, {"sellerAccountId", id}};
        profile_order_.push_back(profile.get<std::string>());
      }
    }
    return Reply{204, ""};
  }
  if (verb == "profiles") {
    std::lock_guard lock(mutex_);
    for (const auto& profile : body.value("profiles", Json::array())) {
      const std::string id = profile.value("id", "");
      if (!profiles_.contains(id)) profile_order_.push_back(id);
      profiles_[id] = profile;
    }
    return Reply{204, ""};
  }
  if (verb == "launch-package") {
    // {"profileId": ..., "fields": {...}} overrides fields of that profile's launch package.
    std::lock_guard lock(mutex_);
    packages_[body.value("profileId", "")] = body.value("fields", Json::object());
    return Reply{204, ""};
  }
  if (verb == "runtime-status") {
    // {"accountId": ..., "fields": {...}} overrides the derived status ({"__status": 503} refuses it).
    std::lock_guard lock(mutex_);
    statuses_[body.value("accountId", "")] = body.value("fields", Json::object());
    return Reply{204, ""};
  }
  if (verb == "installed-extensions") {
    std::lock_guard lock(mutex_);
    installed_[body.value("profileId", "")] = body.value("extensions", Json::array());
    return Reply{204, ""};
  }
  if (verb == "passkeys") {
    std::lock_guard lock(mutex_);
    passkeys_[body.value("shopId", "")] = body.value("card", Json::object());
    return Reply{204, ""};
  }
  if (verb == "import-reply") {
    std::lock_guard lock(mutex_);
    import_reply_ = body;
    return Reply{204, ""};
  }
  if (verb == "sessions") return json_reply(200, sessions());
  if (verb == "recoveries") {
    std::lock_guard lock(mutex_);
    return json_reply(200, Json(recoveries_));
  }
  if (verb == "claim") {
    // The claim protocol's view of one account: {"accountId": ...}.
    const auto a = claims_->account(body.value("accountId", ""));
    Json cookies = Json::array();
    for (const auto& [k, c] : a.cookies) cookies.push_back(c);
    return json_reply(200, Json{{"epoch", a.epoch},
                                {"version", a.version},
                                {"holder", a.holder ? Json(*a.holder) : Json(nullptr)},
                                {"bound", a.bound},
                                {"handoffReady", a.handoff_ready},
                                {"members", a.members},
                                {"cookies", cookies}});
  }
  if (verb == "seed-cookies") {
    claims_->seed(body.value("accountId", ""), body.value("cookies", Json::array()), body.value("version", 1));
    return Reply{204, ""};
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
