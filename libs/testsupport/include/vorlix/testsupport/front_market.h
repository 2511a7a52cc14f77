#pragma once
// The extension market of the front-end cloud: the catalogue with its versions, purchases
// and installs, runs of an installed extension (a run finishes when it is next read; a
// streamed run at once, its events streamed), the agent store's skills, connectors and
// scheduled-task templates, the
// script recorder's side (stopping a recording, saving a finished one as a private script),
// the publisher's own extensions (new versions, review submission, publishing)
// and the developer certification with its application. Lives inside PageFamilies, which
// calls it under the FrontCloud's lock for signed-in requests.

#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::testsupport {

class RecordFamilies;

class MarketFamilies {
 public:
  // `records` holds the recordings the recorder stops and saves; it outlives this.
  explicit MarketFamilies(RecordFamilies& records);

  // A reply for a request of these families (path below /api/v1), or nothing.
  std::optional<Reply> handle(const Recorded& request, const std::string& path, const json::Json& body);
  // Test control: "market-extensions" {"extensions": [...]} replaces the catalogue (installs and
  // runs start afresh); "market-run-outcome" {"status": "failed", "error": "..."} is how the next
  // runs end ({} : they succeed); "certification" {"status": "approved"|"rejected", "reason"}
  // reviews the application; "market" answers the state; "openclaw-store" {"skills",
  // "connectors", "cronTemplates"} sets the agent store, "openclaw-store-state" answers its
  // templates with what is installed.
  std::optional<Reply> control(const std::string& verb, const json::Json& body);

 private:
  std::optional<Reply> catalogue(const Recorded& request, const std::string& path, const json::Json& body);
  std::optional<Reply> publishing(const Recorded& request, const std::string& action, json::Json* extension, const json::Json& body);
  std::optional<Reply> runs(const Recorded& request, const std::string& path);
  std::optional<Reply> agent_store(const Recorded& request, const std::string& path);
  std::optional<Reply> recorder(const Recorded& request, const std::string& path, const json::Json& body);
  std::optional<Reply> certification(const Recorded& request, const std::string& path, const json::Json& body);
  json::Json* extension(const std::string& id);
  json::Json* run(const std::string& id);

  RecordFamilies& records_;
  std::vector<json::Json> extensions_;  // public and private ({"private": true})
  std::vector<json::Json> installs_;
  std::vector<json::Json> runs_;
  std::vector<json::Json> store_skills_;      // the agent store's skills {slug, name, category, ...}
  std::vector<json::Json> store_connectors_;  // {platformId, name, ...}
  std::vector<json::Json> cron_templates_;    // {id, name, schedule, installed}
  json::Json run_outcome_;     // how the next runs end
  json::Json certification_;   // {status, ...the application}
  int serial_ = 0;
};

}  // namespace vorlix::testsupport
