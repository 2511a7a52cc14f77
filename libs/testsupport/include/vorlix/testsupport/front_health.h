#pragma once
// The account-health family of the front-end cloud: the service probes, the dashboard of
// the seller accounts' health by five weighted factors, and the recalculation that turns
// the latest measurements into the scores the dashboard shows. Lives inside PageFamilies,
// which calls it under the FrontCloud's lock for signed-in requests.

#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class HealthFamilies {
 public:
  HealthFamilies();

  // A reply for a request of this family (path below /api/v1), or nothing.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // Test control: "health-accounts" {"accounts": [{accountId, accountName, factors: {key: score}}]}
  // sets the measurements (shown once recalculated; "calculated": true shows them at once);
  // "health-probes" {"probes": [...]} replaces the probes; "health" answers the state.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

 private:
  json::Json dashboard(const std::string& account) const;

  json::Json weights_;                 // factor key → weight (the five weights add up to 1)
  std::vector<json::Json> measured_;   // {accountId, accountName, factors {key: score}}
  std::vector<json::Json> calculated_; // the same, as of the last recalculation
  json::Json probes_;
  int recalculations_ = 0;
};

}  // namespace vorlix::testsupport
