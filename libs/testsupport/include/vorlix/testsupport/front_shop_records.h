#pragma once
// An account's own records in the front-end cloud: its store profile, its status and its
// notes with the earlier versions of each. The accounts themselves belong to the account
// families (AccountCloud), which call in here under their own lock with their table.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class ShopRecords {
 public:
  // A reply for a request below /seller/shops/{id} (path split at "/"), or nothing. `shops`
  // is the account families' table; a status change is made there.
  std::optional<Reply> handle(const Recorded& request, const std::vector<std::string>& parts, const json::Json& body,
                              std::map<std::string, json::Json>& shops);
  // Sets fields of an account's store profile as the cloud keeps them: {"accountId", "detail"}.
  void seed_detail(const std::string& account_id, const json::Json& detail);

 private:
  std::map<std::string, json::Json> details_;                  // account id → store profile
  std::map<std::string, std::vector<json::Json>> notes_;       // account id → notes, oldest first
  std::map<std::string, std::vector<json::Json>> history_;     // note id → earlier versions, oldest first
  int serial_ = 0;
};

}  // namespace vorlix::testsupport
