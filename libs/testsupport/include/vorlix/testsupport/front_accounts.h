#pragma once
// The seller-account families of the front-end cloud: accounts (list, detail, star,
// trash, import, create, passkeys), browser profiles with their launch packages, browser
// sessions with heartbeats and ends, installed extensions, the runtime status and recovery
// the session sync centre reads, and the account runtime claim protocol itself (a
// ClaimCloud), so the page and a real launch of the desktop meet one state.
//
// Tests steer it through POST /__fake/<verb> of the FrontCloud (see control()).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class AccountCloud {
 public:
  AccountCloud();

  // An answer for /api/v1<path>, or nothing when the path is not of these families.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // An answer for a control verb, or nothing when the verb is not of these families.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

  ClaimCloud& claims() { return *claims_; }
  json::Json sessions() const;

 private:
  json::Json runtime_status(const std::string& account_id, const std::string& device_id);
  json::Json launch_package(const std::string& profile_id);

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
  std::vector<json::Json> recoveries_;
  std::optional<json::Json> import_reply_;
  int serial_ = 0;
  std::unique_ptr<ClaimCloud> claims_;
};

}  // namespace vorlix::testsupport
