#pragma once
// The seller-account families of the front-end cloud: accounts (list, detail, star,
// trash, import, create, passkeys), browser profiles with their launch packages, browser
// sessions with heartbeats and ends, installed extensions, the runtime status and recovery
// the session sync centre reads, and the account runtime claim protocol itself (a
// ClaimCloud), so the page and a real launch of the desktop meet one state.
//
// Tests steer it through POST /__fake/<verb> of the FrontCloud (see control()).
//
// Also the account workstation's families: provisioning of new accounts (its progress is
// pushed as "account:provision" events when a test advances it), exit IPs with single and
// batch binding, tags, two-factor (TOTP seeds answer real RFC 6238 codes), attached links
// with their site-data clearing, the account's mailbox connection test, and its store
// profile, status and notes (ShopRecords), and what the workbench reads beyond them with
// the organisation's elastic IPs (SellerWorkbench, SellerInfra).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/front_profiles.h"
#include "vorlix/testsupport/front_seller.h"
#include "vorlix/testsupport/front_shop_records.h"

namespace vorlix::testsupport {

// The current RFC 6238 code (SHA-1, 30 s, six digits) of a base32 seed; empty when invalid.
std::string totp_code(const std::string& seed, std::int64_t unix_seconds);

class AccountCloud {
 public:
  AccountCloud();

  // An answer for /api/v1<path>, or nothing when the path is not of these families.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // An answer for a control verb, or nothing when the verb is not of these families.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

  ClaimCloud& claims() { return *claims_; }
  // Where real-time events go (the FrontCloud's Socket.IO clients).
  void set_emitter(std::function<void(const std::string& event, const json::Json& payload)> emit) { emit_ = std::move(emit); }
  json::Json sessions() const;
  // An exit IP made from a cloud machine the organisation already has ({id, publicIpAddress,
  // region}): refused for a machine without a public IP or one already made an exit IP.
  Reply reuse_machine(const json::Json& machine);

 private:
  json::Json runtime_status(const std::string& account_id, const std::string& device_id);
  json::Json launch_package(const std::string& profile_id);
  std::optional<Reply> workstation(const Recorded& request, const std::vector<std::string>& parts, const json::Json& body);
  void bind_ip(json::Json& ip, const std::string& account_id);

  mutable std::mutex mutex_;
  std::map<std::string, json::Json> shops_;     // id → shop
  std::vector<std::string> shop_order_;
  std::map<std::string, json::Json> profiles_;  // id → profile
  std::vector<std::string> profile_order_;
  std::map<std::string, json::Json> packages_;   // profile id → fields over the default package
  std::map<std::string, json::Json> statuses_;   // account id → fields over the derived status
  std::map<std::string, json::Json> installed_;  // profile id → installed extensions
  std::map<std::string, json::Json> passkeys_;   // shop id → passkey card
  std::vector<json::Json> sessions_;
  ProfileFamilies profile_families_;  // groups, assignments, batch edits, reports over profiles_
  ShopRecords shop_records_;          // store profiles, status and notes over shops_
  SellerWorkbench workbench_;         // linked accounts, activity, inbox, protection … over shops_ and links_
  SellerInfra infra_;                 // the organisation's elastic IPs
  std::vector<json::Json> recoveries_;
  std::optional<json::Json> import_reply_;
  std::vector<json::Json> exit_ips_;            // {id, ip, region, status, boundAccountIds}
  std::map<std::string, std::string> totp_;      // shop id → base32 seed
  std::map<std::string, json::Json> links_;      // shop id → attached links
  std::vector<json::Json> data_ops_;             // site-data clearings authorised and their receipts
  std::vector<json::Json> provisions_;           // provisioning requests as sent
  int serial_ = 0;
  std::function<void(const std::string&, const json::Json&)> emit_;
  std::unique_ptr<ClaimCloud> claims_;
};

}  // namespace vorlix::testsupport
