#pragma once
// The record collections that the administration pages create, change and remove, kept as
// the cloud keeps them: an invitation, a webhook, a shop group or a department created by one
// request is listed by the next. A collection is named by a pattern whose "*" segments stand
// for path parameters ("/enterprises/*/invitations"); below it, "/{id}" is one record
// (GET, PATCH and PUT merge the body, DELETE removes it) and "/{id}/{verb}" an action on it,
// whose body is merged into the record ("mark-false-positive" marks an association, which the
// list then leaves out). Also the lookups over what is kept: a share's target among the
// members, a learned provider's settings for an e-mail address, a member's roles set. Lives
// inside PageFamilies, under FrontCloud's lock.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class StoredFamilies {
 public:
  // A reply for a request on a stored collection (path below /api/v1), or nothing.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // "stored" {"path": collection, "rows": [...]} sets a collection's records; without
  // "rows" it answers them; {"clear": true} forgets every collection.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

 private:
  std::optional<Reply> members(const Recorded& request, const std::string& path);
  std::optional<Reply> lookups(const Recorded& request, const std::string& path, const json::Json& body);

  std::map<std::string, std::vector<json::Json>> collections_;  // by concrete collection path
  int serial_ = 0;
};

}  // namespace vorlix::testsupport
