#pragma once
// The browser-profile administration families of the front-end cloud: profile groups,
// assignments of profiles to members, batch fingerprint edits and group moves, drift and
// fingerprint reports, a profile's pre-launch check, new fingerprint and health score, the
// DevTools session status of a profile, and the fingerprint
// templates' preview, import, export and application to many profiles. The profiles
// themselves belong to the account families (AccountCloud), which call in here under
// their own lock with their profile table.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class ProfileFamilies {
 public:
  // A reply for a request of these families (path split at "/"), or nothing. `profiles` is
  // the account families' table, changed in place by the batch edits.
  std::optional<Reply> handle(const Recorded& request, const std::vector<std::string>& parts, const json::Json& body,
                              std::map<std::string, json::Json>& profiles);

 private:
  std::vector<json::Json> groups_;       // {id, name, parentId}
  std::vector<json::Json> assignments_;  // {id, profileId, memberId}
  std::map<std::string, int> checks_;    // profile id → fingerprint checks run
  std::map<std::string, int> generations_;  // profile id → fingerprints regenerated
  std::vector<json::Json> imported_;     // fingerprint templates imported, as sent (with their new id)
  int serial_ = 0;
};

}  // namespace vorlix::testsupport
