#pragma once
// What the front-end cloud keeps about a seller account beyond its own records, and the
// organisation's elastic IPs.
//
// SellerWorkbench: the seller accounts linked to one another (a link shows on both), the
// account's activity (each link, unlink and attached account created adds to it), its
// support inbox and its members online (as a test sets them), its session policy and the
// protection status it gives, what it was provisioned with (read from the account), the
// sites an attached account can be created on, the creation itself (once per
// Idempotency-Key: the same key answers the first reply again), the grants of an attached
// account (its creator is granted it), the workbench capabilities and the seller platforms.
//
// SellerInfra: elastic IPs listed (all, or "onlyManaged=1"), allocated in a region, read
// one by one and retired (kept, marked "retired"; retiring one twice is refused).
//
// Both live inside AccountCloud and are called under its lock.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class SellerWorkbench {
 public:
  // A reply for a request below /seller/shops or /seller-platforms (path split at "/"), or
  // nothing. `shops` is the account families' table, `links` their attached links per
  // account, which a created attached account joins.
  std::optional<Reply> handle(const Recorded& request, const std::vector<std::string>& parts, const json::Json& body,
                              const std::map<std::string, json::Json>& shops, std::map<std::string, json::Json>& links);
  // "seller-workbench": {"accountId", and any of "inbox", "onlineMembers", "activity",
  // "sessionPolicy"}, or {"capabilities"}, or {"grants": {linkId: [...]}} sets them;
  // {"read": true} answers {"linked", "created"} (links per account, attached accounts
  // created per Idempotency-Key).
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

 private:
  std::optional<Reply> linked(const Recorded& request, const std::vector<std::string>& parts, const json::Json& body,
                              const std::map<std::string, json::Json>& shops);
  std::optional<Reply> create_attached(const Recorded& request, const std::string& account_id, const json::Json& body,
                                       std::map<std::string, json::Json>& links);
  void record(const std::string& account_id, const std::string& action, const std::string& summary);
  std::string now();

  std::map<std::string, std::vector<json::Json>> linked_;    // account id → links to other accounts
  std::map<std::string, std::vector<json::Json>> activity_;  // account id → entries, oldest first
  std::map<std::string, json::Json> inbox_;                  // account id → messages
  std::map<std::string, json::Json> online_;                 // account id → members online
  std::map<std::string, json::Json> policies_;               // account id → session policy
  std::map<std::string, std::vector<json::Json>> grants_;    // attached link id → grants
  std::map<std::string, json::Json> created_;                // Idempotency-Key → the creation's reply
  json::Json capabilities_ = json::Json::object();
  int serial_ = 0;
};

class SellerInfra {
 public:
  // A reply for a request below /seller/infra/eip, or nothing.
  std::optional<Reply> handle(const Recorded& request, const std::vector<std::string>& parts, const json::Json& body);
  // "eips": {"eips": [...]} replaces the elastic IPs; {} answers them as kept.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

 private:
  std::vector<json::Json> eips_;
  int serial_ = 0;
};

}  // namespace vorlix::testsupport
