#pragma once
// A loopback cloud that keeps each account's claim (epoch, fence, holder), version and
// cookie snapshot the way the claim replies describe them: a second claim is refused
// while one is held, deltas are applied on the expected version, a request id is
// applied once, and an end with the final version makes the hand-off ready.

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class ClaimCloud {
 public:
  struct Account {
    std::uint64_t epoch = 0, fence = 0;
    std::int64_t version = 0;
    std::optional<std::string> holder;  // runtimeId holding the claim
    bool bound = false;
    bool paused = false;
    std::map<std::string, json::Json> cookies;        // identity key → record
    std::map<std::string, json::Json> applied;        // requestId → receipt
    int publications = 0;                             // snapshot requests that changed the set
    bool handoff_ready = false;
    std::string device;                               // deviceId of the last acquire
    int members = 0;                                  // acquires granted so far
  };

  ClaimCloud() {
    fake.on_prefix("POST", "/api/v1/seller/accounts/", [this](const Recorded& r) { return answer(r); });
  }

  std::string api() const { return fake.base() + "/api/v1"; }
  cloud_client::Endpoint endpoint() const { return cloud_client::Endpoint(api()); }

  // Answers one request of the claim protocol received by another server.
  Reply handle(const Recorded& r) { return answer(r); }

  Account account(const std::string& id) {
    std::lock_guard lock(mutex_);
    return accounts_[id];
  }
  void set_paused(const std::string& id, bool paused) {
    std::lock_guard lock(mutex_);
    accounts_[id].paused = paused;
  }
  // The holder's lease runs out without an end, as after a crash: the claim is free
  // again and no hand-off was confirmed.
  void expire(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& a = accounts_[id];
    a.holder.reset();
    a.bound = false;
    a.handoff_ready = false;
  }
  // A relaunch on the device that held the account last joins the same epoch as a new
  // member (a UUID runtime id and a higher fence) instead of opening a new epoch.
  void rejoin_same_epoch(bool on) {
    std::lock_guard lock(mutex_);
    rejoin_ = on;
  }

  // Seeds the snapshot as if an earlier device had published it.
  void seed(const std::string& id, const json::Json& records, std::int64_t version) {
    std::lock_guard lock(mutex_);
    auto& a = accounts_[id];
    for (const auto& r : records) a.cookies[key_of(r)] = r;
    a.version = version;
  }

  // The stored cookie copy as the browser-state endpoints serve it: a cookie patch on
  // `expected` (absent: on whatever is stored) sets `put` and drops `removed`; the new
  // version, or nothing on a version conflict.
  std::optional<std::int64_t> patch_cookies(const std::string& id, std::optional<std::int64_t> expected,
                                            const json::Json& put, const json::Json& removed) {
    std::lock_guard lock(mutex_);
    auto& a = accounts_[id];
    if (expected && *expected != a.version) return std::nullopt;
    bool changed = false;
    for (const auto& r : removed) changed = a.cookies.erase(key_of(r)) > 0 || changed;
    for (const auto& r : put) {
      a.cookies[key_of(r)] = r;
      changed = true;
    }
    if (changed) ++a.version;
    return a.version;
  }

  // Sees each action's reply after the account's state changed (and outside its lock):
  // it may edit the reply's JSON, or answer something else instead (a lost or refused
  // reply of a request the cloud did apply).
  using Hook = std::function<std::optional<Reply>(const std::string& action, json::Json& reply)>;
  void on_reply(Hook hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
  }

  // Answers the action with `reply` before the cloud applies anything (none: apply again).
  void refuse(const std::string& action, std::optional<Reply> reply) {
    std::lock_guard lock(hook_mutex_);
    if (reply) {
      refusals_[action] = *reply;
    } else {
      refusals_.erase(action);
    }
  }

 private:
  static std::string key_of(const json::Json& r) {
    return json::Json::array({r.at("domain"), r.value("path", "/"), r.at("name"), nullptr}).dump();
  }

  json::Json receipt(const std::string& id, const Account& a) const {
    return {{"protocol", 4},         {"product", "seller"},     {"accountId", id},      {"enterpriseId", "e1"},
            {"profileId", "p-" + id}, {"generation", 1},         {"version", a.version}, {"runtimeId", *a.holder},
            {"environmentId", "env1"}, {"exitBindingId", "x1"},  {"epoch", a.epoch},     {"fence", a.fence},
            {"browserBound", a.bound}, {"syncPaused", a.paused}, {"updatedAt", "2024-05-01T10:00:00.250+08:00"}};
  }

  static Reply code(int status, const char* c) {
    return Reply::json(status, json::Json{{"code", c}}.dump());
  }

  Reply answer(const Recorded& r) {
    const std::string prefix = "/api/v1/seller/accounts/";
    auto rest = r.path.substr(prefix.size());
    auto slash = rest.find("/runtime/");
    const auto action = slash == std::string::npos ? std::string() : rest.substr(slash + 9);
    Hook hook;
    {
      std::lock_guard lock(hook_mutex_);
      if (auto refused = refusals_.find(action); refused != refusals_.end()) return refused->second;
      hook = hook_;
    }
    auto reply = apply(r);
    if (!hook) return reply;
    auto value = json::parse(reply.body);
    if (!value) return reply;
    if (auto other = hook(action, *value)) return *other;
    reply.body = value->dump();
    return reply;
  }

  Reply apply(const Recorded& r) {
    const std::string prefix = "/api/v1/seller/accounts/";
    auto rest = r.path.substr(prefix.size());
    auto slash = rest.find("/runtime/");
    if (slash == std::string::npos) return code(404, "UNKNOWN");
    const auto id = rest.substr(0, slash);
    const auto action = rest.substr(slash + 9);
    auto body = json::parse(r.body);
    if (!body) return code(400, "BAD");
    std::lock_guard lock(mutex_);
    auto& a = accounts_[id];
    if (action == "acquire") {
      if (a.holder) return code(409, "ACCOUNT_HANDOFF_PENDING");
      const auto device = body->value("deviceId", "");
      const bool rejoin = rejoin_ && a.members > 0 && device == a.device;
      if (!rejoin) ++a.epoch;
      ++a.fence;
      ++a.members;
      a.device = device;
      if (rejoin_) {
        char member[40];
        std::snprintf(member, sizeof member, "00000000-0000-4000-8000-%012d", a.members);
        a.holder = member;
      } else {
        a.holder = "rt-" + std::to_string(a.epoch);
      }
      a.bound = false;
      a.handoff_ready = false;
      return Reply::json(200, receipt(id, a).dump());
    }
    const auto& claim = (*body)["claim"];
    if (!a.holder || claim.value("runtimeId", "") != *a.holder || claim.value("epoch", 0u) != a.epoch) {
      return code(429, "RUNTIME_REVOKED");
    }
    if (action == "bind") {
      a.bound = true;
      return Reply::json(200, receipt(id, a).dump());
    }
    if (action == "heartbeat") return Reply::json(200, receipt(id, a).dump());
    if (action == "snapshot/read") {
      auto reply = receipt(id, a);
      reply["cookies"] = json::Json::array();
      for (const auto& [k, c] : a.cookies) reply["cookies"].push_back(c);
      return Reply::json(200, reply.dump());
    }
    if (action == "snapshot") {
      const auto request = (*body)["requestId"].get<std::string>();
      if (auto seen = a.applied.find(request); seen != a.applied.end()) {
        return Reply::json(200, seen->second.dump());
      }
      if ((*body)["expectedVersion"].get<std::int64_t>() != a.version) return code(409, "SNAPSHOT_CONFLICT");
      const auto& delta = (*body)["delta"];
      for (const auto& entry : delta) {
        const auto k = entry["key"].get<std::string>();
        if (entry["after"].is_null()) {
          a.cookies.erase(k);
        } else {
          a.cookies[k] = entry["after"];
        }
      }
      const bool changed = !delta.empty();
      if (changed) {
        ++a.version;
        ++a.publications;
      }
      auto reply = receipt(id, a);
      reply["changed"] = changed;
      a.applied[request] = reply;
      return Reply::json(200, reply.dump());
    }
    if (action == "end") {
      auto confirmed = body->find("confirmedVersion");
      a.handoff_ready = confirmed != body->end() && confirmed->get<std::int64_t>() == a.version;
      a.holder.reset();
      a.bound = false;
      return Reply::json(200, json::Json{{"handoffReady", a.handoff_ready}}.dump());
    }
    return code(404, "UNKNOWN");
  }

  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  bool rejoin_ = false;
  std::mutex hook_mutex_;
  Hook hook_;
  std::map<std::string, Reply> refusals_;

 public:
  // Last, so it stops answering before the state its handlers use is gone.
  FakeCloud fake;
};

}  // namespace vorlix::testsupport
