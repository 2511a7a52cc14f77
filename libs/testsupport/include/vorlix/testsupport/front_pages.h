#pragma once
// The page families of the front-end cloud: cloud machine creation (credentials, options,
// capabilities, quotes, purchases kept once per request id, operations and their retry;
// the older direct creation with zones, availability, prices and the machine's wait;
// the user's own profile, notification switches and messaging-account binding; the
// machines' SSH credentials and terminal audit records; the machine types offered and a
// recommendation for a number of accounts; a proxy purchase priced before it is made; each
// machine's operations, kept as they are started),
// the buyer-mailbox import, a store's support mailbox, the record families (custom
// devices, recordings, evidence packages: RecordFamilies), the platform administration
// records (PlatformFamilies), and the read families of the
// other pages, answering empty lists unless a test scripts a reply. Lives inside
// FrontCloud, which calls it under its own lock for signed-in requests.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/front_health.h"
#include "vorlix/testsupport/front_market.h"
#include "vorlix/testsupport/front_platform.h"
#include "vorlix/testsupport/front_records.h"
#include "vorlix/testsupport/front_stored.h"

namespace vorlix::testsupport {

class PageFamilies {
 public:
  PageFamilies();

  // A reply for a signed-in request of these families (path below /api/v1), or nothing.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // Test control through POST /__fake/<verb>, or nothing for verbs not of these families.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);
  // A cloud machine as kept, or nothing.
  std::optional<json::Json> machine(const std::string& id) const;

 private:
  std::optional<Reply> machines(const Recorded& request, const std::string& path, const json::Json& body);
  std::optional<Reply> vm_ops(const Recorded& request, const std::string& path);
  std::optional<Reply> proxy_preview(const Recorded& request, const std::string& path, const json::Json& body);

  RecordFamilies records_;  // custom devices, recordings, evidence packages
  HealthFamilies health_;
  MarketFamilies market_{records_};  // acts on the recordings above
  PlatformFamilies platform_;  // platform administration
  StoredFamilies stored_;      // collections the administration pages create and change
  std::map<std::string, json::Json> scripted_;  // "METHOD path" → {status, body}
  std::map<std::string, json::Json> capabilities_;  // by machine type
  json::Json default_capabilities_;
  std::map<std::string, std::string> by_request_id_;  // request id → operation id
  std::map<std::string, json::Json> operations_;
  std::vector<std::string> operation_order_;
  std::vector<std::string> request_ids_;  // of every purchase request, in order
  std::vector<json::Json> machines_;
  std::map<std::string, std::vector<json::Json>> vm_operations_;  // a machine's operations by machine id
  int purchases_ = 0;
  int creates_ = 0;  // machines created directly
  int quotes_ = 0;
  int retries_ = 0;
  std::vector<json::Json> buyer_status_;  // answered in turn, the last one repeats
  std::size_t buyer_status_at_ = 0;
  int buyer_uploads_ = 0;
  int serial_ = 0;
  json::Json profile_;             // the signed-in user's own profile (one for all users)
  json::Json notification_prefs_;  // the user's notification switches as last saved
  json::Json ssh_credential_;      // the reply of every machine's credential call; null: 404
  std::map<std::string, json::Json> mailboxes_;  // a store's support mailbox by shop id, no password
  int audits_ = 0;
};

}  // namespace vorlix::testsupport
