#pragma once
// A loopback cloud for the mail pull that keeps its mailboxes' leases and the messages
// handed to it: a claim leases free mailboxes to the holder (never one leased to
// another), a renewal renews what the holder still holds, a release frees them, an
// ingest keeps one message per message id however often it comes (and records an
// ingest whose Idempotency-Key it has seen before only once), and every heartbeat is
// kept. Tests take leases away, refuse messages or change any reply.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class MailCloud {
 public:
  struct Mailbox {
    std::string binding_id;
    std::string owner_kind = "shop";
    std::string owner_id = "owner-1";
    std::string address;
    std::string username;
    std::string password;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool use_tls = false;
    std::optional<bool> tls_verify;  // sent only when set
  };

  // Replies to an ingest before it is kept (none: keep it and answer 200).
  using IngestRule = std::function<std::optional<Reply>(const json::Json& payload)>;

  explicit MailCloud(std::string token = "token-1") : token_(std::move(token)) {
    const std::string base = "/api/v1/connect/client/email/";
    fake.on("POST", base + "lease/claim", [this](const Recorded& r) { return guarded(r, [&] { return claim(r); }); });
    fake.on("POST", base + "lease/renew", [this](const Recorded& r) { return guarded(r, [&] { return renew(r); }); });
    fake.on("POST", base + "lease/release",
            [this](const Recorded& r) { return guarded(r, [&] { return release(r); }); });
    fake.on("POST", base + "ingest", [this](const Recorded& r) { return guarded(r, [&] { return ingest(r); }); });
    fake.on("PUT", base + "heartbeat", [this](const Recorded& r) { return guarded(r, [&] { return heartbeat(r); }); });
  }

  std::string api() const { return fake.base() + "/api/v1"; }
  static std::string path(const std::string& rest) { return "/api/v1/connect/client/email/" + rest; }

  void add_mailbox(Mailbox box) {
    std::lock_guard lock(mutex_);
    mailboxes_.push_back(std::move(box));
  }
  void set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  // The mailbox's lease is taken over: renewals leave it out and it can be claimed anew.
  void revoke(const std::string& binding_id) {
    std::lock_guard lock(mutex_);
    for (auto it = leases_.begin(); it != leases_.end();) {
      it = it->second.binding_id == binding_id ? leases_.erase(it) : std::next(it);
    }
  }
  void on_ingest(IngestRule rule) {
    std::lock_guard lock(mutex_);
    ingest_rule_ = std::move(rule);
  }
  // Replies to an ingest after it was kept (none: 200), as when the answer is lost on
  // its way back.
  void on_recorded(IngestRule rule) {
    std::lock_guard lock(mutex_);
    recorded_rule_ = std::move(rule);
  }

  // Messages kept, by message id (the last payload sent for it).
  std::map<std::string, json::Json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t ingest_calls() const {
    std::lock_guard lock(mutex_);
    return ingest_calls_;
  }
  // Every ingest recorded, in order: one per idempotency key (ingests without a key are
  // each recorded).
  std::vector<json::Json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<json::Json> heartbeats() const {
    std::lock_guard lock(mutex_);
    return heartbeats_;
  }
  // Lease ids held, by holder.
  std::map<std::string, std::string> held() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [id, lease] : leases_) out[id] = lease.holder;
    return out;
  }
  std::vector<json::Json> bodies(const std::string& rest) const {
    std::vector<json::Json> out;
    for (const auto& r : fake.requests_to(path(rest))) {
      auto value = json::parse(r.body);
      out.push_back(value ? *value : json::Json());
    }
    return out;
  }

 private:
  struct Held {
    std::string holder;
    std::string binding_id;
  };

  template <class F>
  Reply guarded(const Recorded& r, F answer) {
    {
      std::lock_guard lock(mutex_);
      auto auth = r.headers.find("authorization");
      if (auth == r.headers.end() || auth->second != "Bearer " + token_) return Reply::json(401, R"({"code":"UNAUTHORIZED"})");
    }
    return answer();
  }

  static json::Json lease_json(const std::string& id, const Mailbox& box) {
    json::Json lease = {{"leaseId", id},           {"bindingId", box.binding_id}, {"ownerKind", box.owner_kind},
                        {"ownerId", box.owner_id}, {"mailboxAddress", box.address}, {"username", box.username},
                        {"password", box.password}, {"imapHost", box.host},    {"imapPort", box.port},
                        {"useTls", box.use_tls}};
    if (box.tls_verify) lease["tlsVerify"] = *box.tls_verify;
    return lease;
  }

  Reply claim(const Recorded& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return Reply::json(400, R"({"code":"BAD_REQUEST"})");
    const auto holder = body->value("holder", "");
    const auto max = body->value("max", 0u);
    std::lock_guard lock(mutex_);
    json::Json granted = json::Json::array();
    for (const auto& box : mailboxes_) {
      if (granted.size() >= max) break;
      bool taken = false;
      for (const auto& [id, lease] : leases_) taken = taken || lease.binding_id == box.binding_id;
      if (taken) continue;
      const auto id = "lease-" + std::to_string(++next_lease_);
      leases_[id] = Held{holder, box.binding_id};
      granted.push_back(lease_json(id, box));
    }
    return Reply::json(200, granted.dump());
  }

  Reply renew(const Recorded& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return Reply::json(400, R"({"code":"BAD_REQUEST"})");
    const auto holder = body->value("holder", "");
    std::lock_guard lock(mutex_);
    json::Json renewed = json::Json::array();
    for (const auto& id : (*body)["leaseIds"]) {
      auto it = leases_.find(id.get<std::string>());
      if (it != leases_.end() && it->second.holder == holder) renewed.push_back(id);
    }
    return Reply::json(200, json::Json{{"renewed", renewed}}.dump());
  }

  Reply release(const Recorded& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return Reply::json(400, R"({"code":"BAD_REQUEST"})");
    const auto holder = body->value("holder", "");
    std::lock_guard lock(mutex_);
    for (const auto& id : (*body)["leaseIds"]) {
      auto it = leases_.find(id.get<std::string>());
      if (it != leases_.end() && it->second.holder == holder) leases_.erase(it);
    }
    return Reply::json(200, "{}");
  }

  Reply ingest(const Recorded& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return Reply::json(400, R"({"code":"BAD_REQUEST"})");
    IngestRule rule;
    {
      std::lock_guard lock(mutex_);
      ++ingest_calls_;
      rule = ingest_rule_;
    }
    if (rule) {
      if (auto reply = rule(*body)) return *reply;
    }
    IngestRule after;
    {
      std::lock_guard lock(mutex_);
      if (auto key = r.headers.find("idempotency-key"); key != r.headers.end()) {
        if (!keys_.insert(key->second).second) return Reply::json(200, R"({"ok":true,"duplicate":true})");
      }
      records_.push_back(*body);
      messages_[body->value("messageId", "")] = *body;
      after = recorded_rule_;
    }
    if (after) {
      if (auto reply = after(*body)) return *reply;
    }
    return Reply::json(200, R"({"ok":true})");
  }

  Reply heartbeat(const Recorded& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return Reply::json(400, R"({"code":"BAD_REQUEST"})");
    std::lock_guard lock(mutex_);
    heartbeats_.push_back(*body);
    return Reply::json(200, "{}");
  }

  mutable std::mutex mutex_;
  std::string token_;
  std::vector<Mailbox> mailboxes_;
  std::map<std::string, Held> leases_;
  std::uint64_t next_lease_ = 0;
  IngestRule ingest_rule_;
  IngestRule recorded_rule_;
  std::map<std::string, json::Json> messages_;
  std::size_t ingest_calls_ = 0;
  std::set<std::string> keys_;
  std::vector<json::Json> records_;
  std::vector<json::Json> heartbeats_;

 public:
  // Last, so it stops answering before the state its handlers use is gone.
  FakeCloud fake;
};

}  // namespace vorlix::testsupport
