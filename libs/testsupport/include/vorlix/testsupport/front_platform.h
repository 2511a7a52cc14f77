#pragma once
// The platform administration families of the front-end cloud, kept as records: the
// enterprises with their approval, suspension and restoration, the developer
// certification requests and their review, the browser binaries with their version
// history and rollback, the marketplace items waiting for review, and the agent runtime's
// versions with rollback. Each family answers only once a test has given it records (see
// control); until then the read families of the pages answer for it. Lives inside
// PageFamilies, which calls it under the FrontCloud's lock for signed-in requests.

#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class PlatformFamilies {
 public:
  // A reply for a request of these families (path below /api/v1), or nothing.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // Test control: "platform" {"enterprises": [...], "certifications": [...], "binaries":
  // [{kind, platform, version, history: [{version, ...}]}], "review": [...], "runtime": [...]}
  // replaces the families given ({"clear": true} empties all) and answers them as kept.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

 private:
  std::optional<Reply> enterprises(const Recorded& request, const std::string& path);
  std::optional<Reply> certifications(const Recorded& request, const std::string& path, const json::Json& body);
  std::optional<Reply> binaries(const Recorded& request, const std::string& path);
  std::optional<Reply> review(const Recorded& request, const std::string& path, const json::Json& body);
  std::optional<Reply> runtime(const Recorded& request, const std::string& path, const json::Json& body);
  json::Json state() const;

  std::vector<json::Json> enterprises_;     // {id, name, status: pending | active | suspended, ...}
  std::vector<json::Json> certifications_;  // {id, applicant, status: pending | approved | rejected, ...}
  std::vector<json::Json> binaries_;        // {kind, platform, version, history: [{version, ...}]}
  std::vector<json::Json> review_;          // {id, kind, name, status: pending | approved | rejected, ...}
  std::vector<json::Json> runtime_;         // {platform, version, current, ...}
};

}  // namespace vorlix::testsupport
