/*
 * Answers cloud requests from in-memory JSON records of accounts, browser profiles, sessions, exit
 * IPs and links. handle splits the path, passes runtime calls to the claim component, and
 * otherwise holds one mutex while it offers the request to one family of routes after another
 * until one replies; an empty result means that none did. control is the test's side: its verbs
 * seed the same records, override derived replies or read back what was recorded. launch_package,
 * runtime_status, bind_ip and workstation take no lock themselves and rely on their caller holding
 * the mutex.
 */
#include "vorlix/testsupport/front_accounts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;
using front_replies::message;
using front_replies::query_value;

// "/a/b/c" → {"a", "b", "c"}
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  // Starts after the leading slash. A trailing slash yields an empty last segment, so "/a/" gives
  // {"a", ""} and counts as two; the routes compare exact counts and would not match it.
  std::size_t at = 1;
  while (at <= path.size()) {
    // find returns npos for the last segment, and min turns that into the end of the string.
    const auto end = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Shallow: a key in `over` replaces the whole value in `into`, nested objects included, and a null
// is stored rather than removing the key. Anything but an object changes nothing.
void merge(Json& into, const Json& over) {
  if (!over.is_object()) return;
  for (const auto& [k, v] : over.items()) into[k] = v;
}

// RFC 4648 base32 (upper or lower case, blanks and padding ignored); nothing when invalid.
std::optional<std::string> base32_decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // These characters are skipped wherever they stand, so a seed typed in groups decodes like an
    // unbroken one.
    if (c == ' ' || c == '=' || c == '-') continue;
    int v = -1;
    // Letters stand for 0 to 25 and the digits 2 to 7 for 26 to 31; other characters leave v at -1
    // and reject the whole text.
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0) return std::nullopt;
    // Old bits may shift out at the top, which is harmless because at most 12 bits are ever
    // pending. For "ME", 12 and 4 give 12 * 32 + 4 = 388 with 10 bits; the upper 8 are 388 >> 2 =
    // 97, the letter a, and 2 bits remain.
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Ten bytes take 16 base32 characters, so a shorter seed is refused, the empty one included.
  // Leftover bits that do not fill a byte are dropped.
  if (out.size() < 10) return std::nullopt;
  return out;
}

}  // namespace

// RFC 6238 with SHA-1, 30 s steps, six digits.
std::string totp_code(const std::string& seed, std::int64_t unix_seconds) {
  const auto key = base32_decode(seed);
  // A seed that does not decode gives an empty string instead of a code.
  if (!key) return {};
  // The counter numbers the 30 second steps: seconds 30 to 59 all give 1, so the code stays the
  // same within a step.
  std::uint64_t counter = static_cast<std::uint64_t>(unix_seconds / 30);
  unsigned char message[8];
  // The counter is hashed as eight bytes with the most significant first, so the array is filled
  // from its end.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), message, sizeof message, mac, &length);
  // The low four bits of the last byte choose where to read. SHA-1 gives 20 bytes and the offset
  // is at most 15, so the four bytes read end at index 18 or earlier.
  const int offset = mac[length - 1] & 0x0f;
  // Masking the top bit keeps the value within 31 bits, so it is the same whether read as signed
  // or unsigned.
  const std::uint32_t value = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  char digits[8];
  // Zero padding keeps six digits: a value of 1284005924 leaves 5924 and is written "005924".
  std::snprintf(digits, sizeof digits, "%06u", value % 1000000u);
  return digits;
}

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An account without tags has none, and entries that are not strings are passed over.
bool has_tag(const Json& shop, const std::string& tag) {
  for (const auto& t : shop.value("tags", Json::array())) {
    if (t.is_string() && t.get<std::string>() == tag) return true;
  }
  return false;
}

}  // namespace

AccountCloud::AccountCloud() : claims_(std::make_unique<ClaimCloud>()) {}

// Takes the lock itself and returns a copy, so callers must not already hold the mutex.
Json AccountCloud::sessions() const {
  std::lock_guard lock(mutex_);
  return Json(sessions_);
}

// Builds the package for one launch and records the session that the launch starts. Fixed defaults
// come first, then the fields a test set for this profile are laid over them.
Json AccountCloud::launch_package(const std::string& profile_id) {
  // operator[] would add an entry for an unknown id, so the launch route checks that the profile
  // exists before calling this.
  const auto& profile = profiles_[profile_id];
  // One counter numbers accounts, sessions, operations and reused machines alike, so the numbers
  // in ids of one kind may have gaps.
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
  // Read after the merge, so an id supplied by the override is the one recorded, and later
  // heartbeat and end calls find it. An override whose launchSession has no id leaves no session
  // behind.
  if (pkg["launchSession"].is_object() && pkg["launchSession"].contains("id")) {
    sessions_.push_back(Json{{"id", pkg["launchSession"]["id"]}, {"profileId", profile_id}, {"status", "active"},
                             {"heartbeats", 0}, {"ended", false}, {"endedBy", nullptr}});
  }
  return pkg;
}

// Derives the status from the account's claim, where having a holder means live. With epoch 3, no
// holder and the handoff not ready, live is false while handoffPending and canRecover are true;
// with epoch 0 both are false and environmentId is null.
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
  // Merged last, so a field set by the test wins over the derived one and the remaining fields
  // keep following the claim.
  if (auto over = statuses_.find(account_id); over != statuses_.end()) merge(status, over->second);
  return status;
}

std::optional<Reply> AccountCloud::handle(const Recorded& r, const std::string& path, const Json& body) {
  const auto parts = segments(path);
  const auto n = parts.size();
  // The runtime claim protocol and the sync centre's reads of it.
  if (n >= 4 && parts[0] == "seller" && parts[1] == "accounts" && parts[3] == "runtime") {
    const std::string& id = parts[2];
    // Six segments give a two-part action such as "a/b". Any other length than five or six gives
    // an empty action, which matches neither branch below and goes on to the claim component.
    const std::string action = n == 5 ? parts[4] : (n == 6 ? parts[4] + "/" + parts[5] : "");
    if (action == "status" && r.method == "POST") {
      std::lock_guard lock(mutex_);
      // Looked up before the status is built: a "__status" override replaces the whole reply with
      // that HTTP code, while other overrides are merged into a normal reply.
      if (auto over = statuses_.find(id); over != statuses_.end() && over->second.contains("__status")) {
        return json_reply(over->second["__status"].get<int>(), Json{{"message", "status refused"}});
      }
      return json_reply(200, runtime_status(id, body.value("deviceId", "")));
    }
    if (action == "recover" && r.method == "POST") {
      std::lock_guard lock(mutex_);
      // The request is only recorded for the "recoveries" verb; the claim itself is not changed.
      recoveries_.push_back(Json{{"accountId", id}, {"body", body}});
      return json_reply(200, Json{{"ok", true}});
    }
    // The locks above end with their branches, so the claim component runs here without this mutex
    // held.
    return claims_->handle(r);
  }
  // Held for the rest of the request, since the families below are handed references to the shared
  // maps. The first one to reply wins, so changing their order changes who answers a path that two
  // of them know.
  std::lock_guard lock(mutex_);
  if (auto answered = shop_records_.handle(r, parts, body, shops_)) return answered;
  if (auto answered = workbench_.handle(r, parts, body, shops_, links_)) return answered;
  if (auto answered = infra_.handle(r, parts, body)) return answered;
  if (auto answered = workstation(r, parts, body)) return answered;
  if (auto answered = profile_families_.handle(r, parts, body, profiles_)) return answered;
  if (n >= 2 && parts[0] == "seller" && parts[1] == "shops") {
    if (n == 2 && r.method == "GET") {
      const std::string search = query_value(r.target, "search");
      const bool starred = query_value(r.target, "starred") == "true";
      const bool trashed = query_value(r.target, "trashed") == "true";
      const std::string type = query_value(r.target, "accountType");
      const std::string ids = query_value(r.target, "ids");
      Json items = Json::array();
      // Walks the separate order list, so accounts are listed in the order they were added and not
      // by key.
      for (const auto& id : shop_order_) {
        const auto& shop = shops_[id];
        // A missing or null deletedAt means not deleted. Without trashed=true only such accounts
        // are listed, and with it only the deleted ones.
        const bool deleted = !shop.value("deletedAt", Json(nullptr)).is_null();
        if (deleted != trashed) continue;
        if (starred && !shop.value("starred", false)) continue;
        if (!type.empty() && shop.value("accountType", "") != type) continue;
        if (!search.empty()) {
          // Search by name, login, site or exit IP.
          const std::string ip = shop.contains("exitIp") && shop["exitIp"].is_object() ? shop["exitIp"].value("ip", "") : "";
          bool found = false;
          for (const std::string& field : {shop.value("name", ""), shop.value("loginUsername", ""), shop.value("marketplace", ""), ip}) {
            // A plain substring test, so letter case matters.
            if (field.find(search) != std::string::npos) found = true;
          }
          if (!found) continue;
        }
        if (const auto tag = query_value(r.target, "tag"); !tag.empty() && !has_tag(shop, tag)) continue;
        // The commas around both sides make whole ids match: "shop-1" is not found in ",shop-12,",
        // because ",shop-1," does not occur there.
        if (!ids.empty() && ("," + ids + ",").find("," + id + ",") == std::string::npos) continue;
        items.push_back(shop);
      }
      // The same filtered list goes out under both "items" and "data", and total counts what
      // passed the filters.
      return json_reply(200, Json{{"items", items}, {"data", items}, {"total", items.size()}});
    }
    if (n == 2 && r.method == "POST") {
      const std::string name = body.value("name", "");
      // Trashed accounts are compared too, so a deleted account keeps its name taken. This test
      // comes before the platform check, so a duplicate name gives 409 even when the platform is
      // wrong as well.
      for (const auto& [id, shop] : shops_) {
        if (shop.value("name", "") == name) return message(409, "已有同名的账号，请换一个名称");
      }
      if (body.value("platformId", "") != "amazon") return message(400, "invalid platformId");
      const std::string id = "shop-" + std::to_string(++serial_);
      Json shop = body;
      // Set after copying the body, so an id or browser profile sent by the client is overwritten.
      shop["id"] = id;
      shop["browserProfileId"] = nullptr;
      shops_[id] = shop;
      shop_order_.push_back(id);
      return json_reply(201, shop);
    }
    if (n == 4 && parts[2] == "import" && parts[3] == "csv" && r.method == "POST") {
      // The uploaded rows are not read: the reply is the one set through "import-reply", or zero
      // counts, and no account is added.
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
      // Deletion only marks the record. It can still be fetched by id, and restore brings it back
      // by setting the mark to null.
      shop->second["deletedAt"] = "2024-05-01T10:00:00Z";
      return Reply{204, ""};
    }
    if (n == 4 && parts[3] == "restore" && r.method == "POST") {
      shop->second["deletedAt"] = nullptr;
      return Reply{204, ""};
    }
    if (n == 4 && parts[3] == "star" && r.method == "POST") {
      // A body without the field stars the account; removing the star takes an explicit false.
      shop->second["starred"] = body.value("starred", true);
      return Reply{204, ""};
    }
    if (n == 4 && parts[3] == "passkeys" && r.method == "GET") {
      auto card = passkeys_.find(id);
      return json_reply(200, card == passkeys_.end() ? Json{{"enabled", false}} : card->second);
    }
    if (n == 4 && parts[3] == "launch-login-package" && r.method == "GET") {
      // A complete login package for an account with a login name; none otherwise.
      const std::string login = shop->second.value("loginUsername", "");
      if (login.empty()) return message(422, "缺少登录邮箱");
      // The password is derived from the id, for instance "pw-shop-3" for "shop-3", so a test can
      // predict what gets typed into the password field.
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
      // Must come before launch_package, which would otherwise create the unknown profile.
      if (!profiles_.contains(parts[1])) return message(404, "profile not found");
      return json_reply(200, launch_package(parts[1]));
    }
    if (n == 2 && parts[1] == "batch-delete" && r.method == "POST") {
      // Every named profile must exist, or none is deleted.
      const auto ids = body.value("profileIds", Json::array());
      if (!ids.is_array() || ids.empty()) return message(400, "profileIds are required");
      for (const auto& id : ids) {
        if (!id.is_string() || !profiles_.contains(id.get<std::string>())) return message(404, "profile not found");
      }
      // Runs only once the loop above has accepted all ids, so a 404 leaves the map and the order
      // list untouched. The reply counts the ids sent, so one sent twice counts twice.
      for (const auto& id : ids) {
        profiles_.erase(id.get<std::string>());
        std::erase(profile_order_, id.get<std::string>());
      }
      return json_reply(200, Json{{"deleted", ids.size()}});
    }
    return std::nullopt;
  }
  if (n >= 1 && parts[0] == "browser-sessions") {
    if (n == 1 && r.method == "GET") {
      return json_reply(200, Json{{"items", sessions_}, {"data", sessions_}, {"total", sessions_.size()}});
    }
    if (n == 1 && r.method == "POST") {
      const std::string id = "s-" + std::to_string(++serial_);
      // Goes into the same list as the sessions started by a launch, which differ in their "ls-"
      // prefix. The profile id is stored as sent, without a lookup.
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
      // Either method ends the session. The record stays in the list, endedBy keeps the last
      // method used, and ends counts the calls, so a test can see a session that was ended twice.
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
    // A profile for which nothing was set has an empty list, not a 404.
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

// `ip` must refer to an element of exit_ips_, as a copy would lose the binding, and the account
// must exist, since operator[] on shops_ would add it.
void AccountCloud::bind_ip(Json& ip, const std::string& account_id) {
  // An account has one exit IP: binding it here unbinds it elsewhere.
  for (auto& other : exit_ips_) {
    // Creates the list when an entry has none, as with a reused machine. The loop also visits `ip`
    // itself, so binding an account again to the same IP does not list it twice; this is why the
    // account is added only after the loop.
    auto& bound = other["boundAccountIds"];
    Json kept = Json::array();
    for (const auto& a : bound) {
      if (a != account_id) kept.push_back(a);
    }
    bound = kept;
  }
  ip["boundAccountIds"].push_back(account_id);
  // The account holds its own copy of these three fields, and the routes that report an account's
  // exit IP read that copy.
  shops_[account_id]["exitIp"] = Json{{"id", ip["id"]}, {"ip", ip["ip"]}, {"region", ip.value("region", "")}};
}

// Routes for provisioning, tags, exit IPs, cookies and two-factor settings. An empty result lets
// the caller try its remaining routes.
std::optional<Reply> AccountCloud::workstation(const Recorded& r, const std::vector<std::string>& parts, const Json& body) {
  const auto n = parts.size();
  const bool shops = n >= 2 && parts[0] == "seller" && parts[1] == "shops";
  // A new account: created at once, provisioned while the test advances it.
  if (shops && n == 3 && parts[2] == "provision" && r.method == "POST") {
    const std::string name = body.value("name", "");
    if (name.empty()) return message(400, "name is required");
    for (const auto& [id, shop] : shops_) {
      if (shop.value("name", "") == name) return message(409, "已有同名的账号，请换一个名称");
    }
    // Unlike a plain POST to the shops route, any platform that is not empty is accepted.
    if (body.value("platformId", "").empty()) return message(400, "invalid platformId");
    const std::string id = "shop-" + std::to_string(++serial_);
    Json shop{{"id", id}, {"name", name}, {"platformId", body.value("platformId", "")}, {"platform", body.value("platformId", "")},
              {"marketplace", body.value("marketplace", "")}, {"accountType", body.value("accountType", "ecommerce_backend")},
              {"loginUsername", body.value("credentials", Json::object()).value("loginUsername", "")},
              {"tags", body.value("tags", Json::array())}, {"browserProfileId", nullptr},
              {"provisionStatus", "provisioning"}, {"region", body.value("region", "")}};
    // The account is listed at once but has no browser profile; it stays "provisioning" until the
    // control verb "provision" reports another status.
    shops_[id] = shop;
    shop_order_.push_back(id);
    provisions_.push_back(body);
    return json_reply(202, Json{{"accountId", id}, {"provisionStatus", "provisioning"}});
  }
  if (shops && n == 4 && parts[3] == "reprovision" && r.method == "POST") {
    auto shop = shops_.find(parts[2]);
    if (shop == shops_.end()) return message(404, "account not found");
    // Only the status and the error are reset; a browser profile or exit IP the account already
    // has is kept. The body joins the same list as first provisionings.
    shop->second["provisionStatus"] = "provisioning";
    shop->second["provisionError"] = nullptr;
    provisions_.push_back(body);
    return json_reply(202, Json{{"accountId", parts[2]}, {"provisionStatus", "provisioning"}});
  }
  // Tags of many accounts at once.
  if (shops && n == 4 && parts[2] == "tags" && r.method == "POST" && (parts[3] == "rename" || parts[3] == "merge")) {
    std::vector<std::string> from;
    std::string to;
    // A rename is treated as a merge with a single source, so both share the loop below.
    if (parts[3] == "rename") {
      from.push_back(body.value("from", ""));
      to = body.value("to", "");
    } else {
      for (const auto& t : body.value("sources", Json::array())) from.push_back(t.get<std::string>());
      to = body.value("target", "");
    }
    if (to.empty()) return message(400, "tag name is required");
    int changed = 0;
    for (auto& [id, shop] : shops_) {
      Json tags = Json::array();
      bool hit = false;
      for (const auto& t : shop.value("tags", Json::array())) {
        const bool old = std::ranges::find(from, t.get<std::string>()) != from.end();
        hit = hit || old;
        const Json next = old ? Json(to) : t;
        // Keeps the first of equal tags. Merging "a" and "b" into "c" turns ["a", "b", "c"] into
        // ["c"]: the first tag becomes "c", and the other two are then already present.
        if (std::find(tags.begin(), tags.end(), next) == tags.end()) tags.push_back(next);
      }
      // Accounts that had none of the old tags are neither rewritten nor counted.
      if (hit) {
        shop["tags"] = tags;
        ++changed;
      }
    }
    return json_reply(200, Json{{"updated", changed}});
  }
  if (n >= 1 && parts[0] == "exit-ips") {
    if (n == 1 && r.method == "GET") return json_reply(200, Json{{"items", exit_ips_}, {"data", exit_ips_}, {"total", exit_ips_.size()}});
    if (n == 3 && r.method == "POST" && (parts[2] == "bind" || parts[2] == "bind-batch")) {
      auto ip = std::ranges::find_if(exit_ips_, [&](const Json& e) { return e.value("id", "") == parts[1]; });
      if (ip == exit_ips_.end()) return message(404, "exit IP not found");
      std::vector<std::string> ids;
      // A missing accountId still adds one empty id, so the 400 below is for an empty batch and
      // this case is left to the account lookup.
      if (parts[2] == "bind") ids.push_back(body.value("accountId", ""));
      else
        for (const auto& a : body.value("accountIds", Json::array())) ids.push_back(a.is_string() ? a.get<std::string>() : "");
      if (ids.empty()) return message(400, "no accounts to bind");
      // All ids are checked before the first is bound, so an unknown account leaves the bindings
      // as they were.
      for (const auto& id : ids) {
        if (!shops_.contains(id)) return message(404, "account not found: " + id);
      }
      for (const auto& id : ids) bind_ip(*ip, id);
      return json_reply(200, Json{{"bound", ids.size()}, {"exitIp", *ip}});
    }
    return std::nullopt;
  }
  if (n == 3 && parts[0] == "browser-profiles" && parts[2] == "proxy-probe" && r.method == "POST") {
    // A profile's proxy carries traffic when its account has an exit IP.
    auto profile = profiles_.find(parts[1]);
    if (profile == profiles_.end()) return message(404, "profile not found");
    // Goes from the profile to its account, and the account's own exitIp decides the answer; no
    // traffic is sent and the latency is fixed.
    auto shop = shops_.find(profile->second.value("sellerAccountId", ""));
    const Json exit = shop == shops_.end() ? Json(nullptr) : shop->second.value("exitIp", Json(nullptr));
    if (!exit.is_object()) {
      return json_reply(200, Json{{"ok", false}, {"code", "NO_EXIT_IP"}, {"error", "no exit IP bound"}});
    }
    return json_reply(200, Json{{"ok", true}, {"exitIp", exit.value("ip", "")}, {"latencyMs", 42}});
  }
  if (n == 2 && parts[0] == "browser-profiles" && r.method == "GET") {
    auto profile = profiles_.find(parts[1]);
    if (profile == profiles_.end()) return message(404, "profile not found");
    // A copy, so the default kind appears in the reply without being stored in the profile.
    Json reply = profile->second;
    if (!reply.contains("browserKind")) reply["browserKind"] = "vorlix_browser";
    return json_reply(200, reply);
  }
  if (n == 4 && parts[0] == "browser-states" && parts[2] == "cookies" && parts[3] == "check" && r.method == "POST") {
    auto profile = profiles_.find(parts[1]);
    if (profile == profiles_.end()) return message(404, "no browser state");
    // Cookies belong to the account's claim, so the profile serves only to find the account. The
    // jar counts as valid as soon as it holds one cookie.
    const auto claim = claims_->account(profile->second.value("sellerAccountId", ""));
    return json_reply(200, Json{{"valid", !claim.cookies.empty()}});
  }
  if (n == 2 && parts[0] == "browser-profiles" && r.method == "PATCH") {
    auto profile = profiles_.find(parts[1]);
    if (profile == profiles_.end()) return message(404, "profile not found");
    if (body.contains("browserKind")) {
      const std::string kind = body.value("browserKind", "");
      // The kinds of browser the desktop app can start.
      if (kind != "vorlix_browser" && kind != "morvane" && kind != "lightpanda") return message(400, "unsupported browser kind");
      profile->second["browserKind"] = kind;
      // Also stored as an override, so the next launch package carries the new kind. A later
      // "launch-package" verb for this profile replaces that override entirely.
      packages_[parts[1]]["browserKind"] = kind;
    }
    return json_reply(200, profile->second);
  }
  if (n == 2 && parts[0] == "browser-states" && r.method == "GET") {
    // The cloud's view of a profile's browser state: the claim's cookies of its account.
    auto profile = profiles_.find(parts[1]);
    if (profile == profiles_.end()) return message(404, "no browser state");
    // The native cookie client reads the jar (as text) and its version from the same reply.
    const auto claim = claims_->account(profile->second.value("sellerAccountId", ""));
    Json jar = Json::array();
    for (const auto& [key, c] : claim.cookies) jar.push_back(c);
    return json_reply(200, Json{{"profileId", parts[1]}, {"version", claim.version}, {"cookieCount", claim.cookies.size()},
                                {"updatedAt", "2024-05-01T10:00:00Z"}, {"cookies", jar.dump()}, {"cookieHash", nullptr},
                                {"cookieVersion", claim.version}});
  }
  if (n == 3 && parts[0] == "browser-states" && parts[2] == "cookies" && r.method == "PATCH") {
    auto profile = profiles_.find(parts[1]);
    if (profile == profiles_.end()) return message(404, "no browser state");
    Json put = body.value("added", Json::array());
    // Added and changed cookies are handed over as one list, with the added ones first.
    for (const auto& c : body.value("changed", Json::array())) put.push_back(c);
    // Stays empty when the client names no version, which keeps "no expectation" distinct from an
    // expected version of 0.
    std::optional<std::int64_t> expected;
    if (body.contains("expectedVersion")) expected = body["expectedVersion"].get<std::int64_t>();
    auto version = claims_->patch_cookies(profile->second.value("sellerAccountId", ""), expected, put,
                                          body.value("removed", Json::array()));
    // An empty result from patch_cookies is reported as a conflict; otherwise the reply carries
    // the version it returned.
    if (!version) return message(409, "SNAPSHOT_CONFLICT");
    return json_reply(200, Json{{"profileId", parts[1]}, {"cookieHash", nullptr}, {"cookieVersion", *version}});
  }
  if (n == 3 && parts[0] == "browser-states" && parts[2] == "cookies" && r.method == "GET") {
    auto profile = profiles_.find(parts[1]);
    if (profile == profiles_.end()) return message(404, "no browser state");
    Json items = Json::array();
    for (const auto& [key, c] : claims_->account(profile->second.value("sellerAccountId", "")).cookies) {
      // Lists what identifies a cookie and leaves its value out.
      items.push_back(Json{{"domain", c.value("domain", "")}, {"name", c.value("name", "")}, {"path", c.value("path", "/")}});
    }
    return json_reply(200, Json{{"items", items}});
  }
  if (n == 2 && parts[0] == "email-provider" && parts[1] == "test-connection" && r.method == "POST") {
    // Answers as a probe would: a host and port for both protocols, and a password.
    auto probe = [&](const char* host, const char* port) {
      const std::string h = body.value(host, "");
      const int p = body.value(port, 0);
      // The port must lie in 1 to 65535 and a missing one reads as 0, so a bad port gets the same
      // answer as an empty host. The password is looked at only after both.
      if (h.empty() || p <= 0 || p > 65535) return Json{{"ok", false}, {"error", std::string(host) + " is not set"}};
      if (body.value("password", "").empty()) return Json{{"ok", false}, {"error", "authentication failed"}};
      return Json{{"ok", true}, {"latencyMs", 12}};
    };
    const Json imap = probe("imapHost", "imapPort");
    const Json smtp = probe("smtpHost", "smtpPort");
    // The whole test succeeds only when both protocols do, but each result is reported separately.
    return json_reply(200, Json{{"ok", imap["ok"].get<bool>() && smtp["ok"].get<bool>()}, {"imap", imap}, {"smtp", smtp}});
  }
  if (!shops || n < 3) return std::nullopt;
  const std::string& id = parts[2];
  auto shop = shops_.find(id);
  // The routes below all concern one known account. An unknown one gives an empty result instead
  // of a 404, so that another family may still answer for it.
  if (shop == shops_.end()) return std::nullopt;
  if (n == 3 && r.method == "PATCH") {
    if (body.contains("tags")) {
      if (!body["tags"].is_array()) return message(400, "tags must be a list");
      // Built aside and assigned only after all tags have passed, so an invalid one leaves the old
      // list in place. Repeats are dropped: ["a", "b", "a"] becomes ["a", "b"]. Other fields of
      // the body are not applied.
      Json tags = Json::array();
      for (const auto& t : body["tags"]) {
        if (!t.is_string() || t.get<std::string>().empty()) return message(400, "invalid tag");
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
      }
      shop->second["tags"] = tags;
    }
    return json_reply(200, shop->second);
  }
  if (n == 4 && parts[3] == "delete-preview" && r.method == "GET") {
    return json_reply(200, Json{{"name", shop->second.value("name", id)},
                                {"linkedAccounts", links_.contains(id) ? links_[id].size() : 0},
                                {"exitIp", shop->second.value("exitIp", Json(nullptr))}});
  }
  if (n < 4) return std::nullopt;
  const std::string& leaf = parts[3];
  if (n == 4 && leaf == "totp") {
    if (r.method == "PUT") {
      const std::string seed = body.value("secret", "");
      if (!base32_decode(seed)) return message(400, "TOTP 密钥不是有效的 Base32 编码，请核对后重新填写");
      // Decoding above only tests the seed; it is stored as typed and decoded again for each code.
      totp_[id] = seed;
      shop->second["twoFactorMethod"] = "totp";
      return json_reply(200, Json{{"totpConfigured", true}});
    }
    if (r.method == "POST") {
      auto seed = totp_.find(id);
      if (seed == totp_.end()) return message(404, "TOTP is not configured");
      // Read once, so the code and the remaining time belong to the same step. The remainder runs
      // from 30 down to 1: at second 59 it is 30 - 29 = 1, and at second 60 it is 30 again.
      const auto now = unix_now();
      return json_reply(200, Json{{"code", totp_code(seed->second, now)}, {"remainingSeconds", 30 - now % 30}});
    }
    if (r.method == "DELETE") {
      totp_.erase(id);
      // A two-factor method other than "totp" survives the removal of the seed.
      if (shop->second.value("twoFactorMethod", "") == "totp") shop->second["twoFactorMethod"] = nullptr;
      return Reply{204, ""};
    }
  }
  if (n == 5 && leaf == "two-fa" && parts[4] == "status" && r.method == "GET") {
    // The method comes from the account and totpConfigured from the seed table. A credentials
    // update can change the first without touching the second, so the two may differ.
    return json_reply(200, Json{{"method", shop->second.value("twoFactorMethod", Json(nullptr))},
                                {"totpConfigured", totp_.contains(id)},
                                {"otpEmail", shop->second.value("otpEmail", Json(nullptr))}});
  }
  if (n == 4 && leaf == "credentials" && r.method == "PATCH") {
    // Only these four keys are copied. A key left out of the body keeps its old value, and a null
    // in the body is stored as null.
    for (const char* key : {"loginUsername", "otpEmail", "twoFactorMethod", "recoveryEmail"}) {
      if (body.contains(key)) shop->second[key] = body[key];
    }
    return Reply{204, ""};
  }
  if (n == 4 && leaf == "exit-ip" && r.method == "GET") return json_reply(200, shop->second.value("exitIp", Json(nullptr)));
  if (n == 4 && leaf == "rebind-ip" && r.method == "POST") {
    auto ip = std::ranges::find_if(exit_ips_, [&](const Json& e) { return e.value("id", "") == body.value("exitIpId", ""); });
    if (ip == exit_ips_.end()) return message(404, "exit IP not found");
    // Also removes the account from the IP it had before, and writes the exitIp returned on the
    // next line.
    bind_ip(*ip, id);
    return json_reply(200, shop->second["exitIp"]);
  }
  if (n == 3 + 1 && leaf == "account-links" && r.method == "GET") {
    return json_reply(200, Json{{"items", links_.contains(id) ? links_[id] : Json::array()}});
  }
  if (n == 5 && leaf == "account-links" && r.method == "DELETE") {
    auto& list = links_[id];
    Json kept = Json::array();
    for (const auto& l : list) {
      if (l.value("id", "") != parts[4]) kept.push_back(l);
    }
    // An unchanged size means that no link had this id, which covers an account without links too.
    if (kept.size() == list.size()) return message(404, "link not found");
    list = kept;
    return Reply{204, ""};
  }
  if (n == 5 && leaf == "browser-data" && r.method == "POST") {
    if (parts[4] == "authorize") {
      const std::string op = "op-" + std::to_string(++serial_);
      // The outcome stays null until a receipt with this operation id arrives, so a test can tell
      // an operation that was authorized from one that was reported back.
      data_ops_.push_back(Json{{"operationId", op}, {"accountId", id}, {"authorize", body}, {"outcome", nullptr}});
      return json_reply(200, Json{{"profileId", shop->second.value("browserProfileId", Json(nullptr))}, {"operationId", op},
                                  {"domains", Json::array({"127.0.0.1"})}});
    }
    if (parts[4] == "receipt") {
      for (auto& op : data_ops_) {
        // Matches by operation id alone, across all accounts. An unknown id changes nothing and
        // still gets a 200.
        if (op["operationId"] == body.value("operationId", Json(nullptr))) op["outcome"] = body.value("outcome", Json(nullptr));
      }
      return json_reply(200, Json::object());
    }
  }
  return std::nullopt;
}

// Turns a cloud machine into an exit IP. It takes the lock itself, so it must be called without
// the mutex held. The machine needs a public address and can be added only once, which is checked
// through vmId.
Reply AccountCloud::reuse_machine(const Json& machine) {
  std::lock_guard lock(mutex_);
  const std::string vm = machine.value("id", "");
  if (!machine.contains("publicIpAddress") || !machine["publicIpAddress"].is_string()) return message(409, "这台云主机还没有公网 IP");
  if (std::ranges::any_of(exit_ips_, [&](const Json& ip) { return ip.value("vmId", "") == vm; })) return message(409, "这台云主机已是出口 IP");
  Json ip{{"id", "eip-vm-" + std::to_string(++serial_)}, {"ip", machine["publicIpAddress"]}, {"vmId", vm}, {"vmName", machine.value("name", "")},
          {"region", machine.value("region", "")}, {"status", "active"}, {"boundAccountCount", 0}};
  exit_ips_.push_back(ip);
  return json_reply(201, ip);
}

// Each branch takes the lock for itself instead of one lock for the whole method, because some
// verbs call code that must run without it. An empty result means the verb is not known.
std::optional<Reply> AccountCloud::control(const std::string& verb, const Json& body) {
  if (verb == "seller-workbench" || verb == "eips") {
    std::lock_guard lock(mutex_);
    // The workbench is asked first; what it leaves unanswered goes to the infrastructure part,
    // whose answer is final.
    if (auto answered = workbench_.control(verb, body)) return answered;
    return infra_.control(verb, body);
  }
  if (verb == "provision") {
    // Advances a provisioning: {"accountId", "status" ("provisioning", "ready", "failed"),
    // "step", "error", "ip"}; "ready" gives the account its browser profile "p-<id>".
    Json event;
    {
      std::lock_guard lock(mutex_);
      const std::string id = body.value("accountId", "");
      auto shop = shops_.find(id);
      if (shop == shops_.end()) return message(404, "account not found");
      const std::string status = body.value("status", "provisioning");
      shop->second["provisionStatus"] = status;
      // An update without an error clears the one stored before.
      shop->second["provisionError"] = body.value("error", Json(nullptr));
      // Only the first "ready" creates the profile, so repeating the status does not add it to the
      // order list again. Account "shop-4" gets "p-shop-4", which points back to it through
      // sellerAccountId.
      if (status == "ready" && shop->second.value("browserProfileId", Json(nullptr)).is_null()) {
        const std::string profile = "p-" + id;
        shop->second["browserProfileId"] = profile;
        profiles_[profile] = Json{{"id", profile}, {"name", shop->second.value("name", id)}, {"sellerAccountId", id}};
        profile_order_.push_back(profile);
      }
      // Sets the address on the account only; the list of exit IPs gains no entry.
      if (body.contains("ip")) shop->second["exitIp"] = Json{{"id", "eip-" + id}, {"ip", body["ip"]}};
      event = Json{{"accountId", id}, {"provisionStatus", status}, {"step", body.value("step", Json(nullptr))},
                   {"ip", body.value("ip", Json(nullptr))}, {"provisionError", body.value("error", Json(nullptr))}};
    }
    // Called after the lock is released, so a listener that reacts with a request of its own does
    // not wait on this thread. Without a listener the update is stored all the same.
    if (emit_) emit_("account:provision", event);
    return Reply{204, ""};
  }
  if (verb == "provisions") {
    std::lock_guard lock(mutex_);
    return json_reply(200, Json(provisions_));
  }
  if (verb == "exit-ips") {
    std::lock_guard lock(mutex_);
    exit_ips_.clear();
    // Taken by value because the entry is completed before it is stored. The accounts' own exitIp
    // fields are not changed by replacing this list.
    for (auto ip : body.value("exitIps", Json::array())) {
      if (!ip.contains("boundAccountIds")) ip["boundAccountIds"] = Json::array();
      exit_ips_.push_back(ip);
    }
    return Reply{204, ""};
  }
  if (verb == "account-links") {
    std::lock_guard lock(mutex_);
    links_[body.value("shopId", "")] = body.value("links", Json::array());
    return Reply{204, ""};
  }
  if (verb == "browser-data") {
    std::lock_guard lock(mutex_);
    return json_reply(200, Json(data_ops_));
  }
  if (verb == "shop") {
    // One account as the cloud holds it now: {"id": ...} or {"name": ...}.
    std::lock_guard lock(mutex_);
    auto shop = shops_.find(body.value("id", ""));
    if (body.contains("name")) {
      // A name in the body takes precedence over an id. The first account with that name is
      // returned, even if it is trashed.
      shop = std::ranges::find_if(shops_, [&](const auto& entry) { return entry.second.value("name", "") == body.value("name", ""); });
    }
    if (shop == shops_.end()) return message(404, "account not found");
    return json_reply(200, shop->second);
  }
  if (verb == "totp-code") {
    std::lock_guard lock(mutex_);
    auto seed = totp_.find(body.value("shopId", ""));
    if (seed == totp_.end()) return message(404, "no seed");
    // "at" gives the time in Unix seconds, so a test can ask for the code of a fixed moment;
    // without it the current time is used.
    return json_reply(200, Json{{"code", totp_code(seed->second, body.value("at", unix_now()))}});
  }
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
      // Existing profiles are neither cleared nor overwritten here, so one seeded earlier through
      // "profiles" keeps its fields.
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
      // Must run before the assignment below, which adds the key and would make a new profile look
      // known. Profiles not named in the body stay.
      if (!profiles_.contains(id)) profile_order_.push_back(id);
      profiles_[id] = profile;
    }
    return Reply{204, ""};
  }
  if (verb == "launch-package") {
    // {"profileId": ..., "fields": {...}} overrides fields of that profile's launch package.
    std::lock_guard lock(mutex_);
    // Replaces any earlier override as a whole, including a browser kind stored by a PATCH of the
    // profile.
    packages_[body.value("profileId", "")] = body.value("fields", Json::object());
    return Reply{204, ""};
  }
  if (verb == "runtime-status") {
    // {"accountId": ..., "fields": {...}} overrides the derived status ({"__status": 503} refuses it).
    std::lock_guard lock(mutex_);
    // Stays in force until it is set again; an empty object brings the derived status back.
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
  if (verb == "shop-detail") {
    // {"accountId": ..., "detail": {...}}: fields of the account's store profile.
    std::lock_guard lock(mutex_);
    shop_records_.seed_detail(body.value("accountId", ""), body.value("detail", Json::object()));
    return Reply{204, ""};
  }
  if (verb == "import-reply") {
    std::lock_guard lock(mutex_);
    // The whole body becomes the import reply, and it is used for later imports until replaced.
    import_reply_ = body;
    return Reply{204, ""};
  }
  // No lock is taken here because sessions() takes it.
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
    // The version defaults to 1, which makes the runtime status report a snapshot if the claim
    // takes it over.
    claims_->seed(body.value("accountId", ""), body.value("cookies", Json::array()), body.value("version", 1));
    return Reply{204, ""};
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
