#pragma once
// Families of the front-end cloud kept as records: the organisation's custom devices (with
// the connection test), the recordings of browser sessions (archive, batch delete) and the
// compliance evidence packages exported from the audit log. Lives inside PageFamilies,
// which calls it under the FrontCloud's lock for signed-in requests.

#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class RecordFamilies {
 public:
  // A reply for a request of these families (path below /api/v1), or nothing.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // Test control: "recordings" {"recordings": [...]} replaces the recordings; "custom-devices"
  // answers the devices as kept (passwords included, as the cloud holds them).
  std::optional<Reply> control(const std::string& verb, const json::Json& body);
  // One recording as kept, for the families that act on it (the script recorder); null when unknown.
  json::Json* recording(const std::string& id);

 private:
  std::optional<Reply> devices(const Recorded& request, const std::string& path, const json::Json& body);
  std::optional<Reply> recordings(const Recorded& request, const std::string& path, const json::Json& body);
  std::optional<Reply> evidence(const Recorded& request, const std::string& path);

  std::vector<json::Json> devices_;     // as created, secrets included
  std::vector<json::Json> recordings_;  // {id, name, accountId, ..., archived}
  int serial_ = 0;
};

}  // namespace vorlix::testsupport
