/*
 * Answers health requests from data held in memory and lets a test change that data through
 * control. Account factors are kept twice: the measured values, which a test may replace at any
 * time, and the calculated values, which the dashboard reads. A recalculation copies the first
 * over the second, so new measurements normally stay out of the dashboard until it is requested.
 * Probes are separate and feed only the overall status of the plain health route. Both entry
 * points return nullopt for what they do not know, leaving it to the caller to try elsewhere.
 */
#include "vorlix/testsupport/front_health.h"

#include <cmath>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;
using front_replies::message;
using front_replies::query_value;
using front_replies::text_field;

// Sets the order of the factors in replies. The names must match the keys of weights_: a factor
// missing there gets weight 0 and adds nothing to the score.
constexpr const char* kFactors[] = {"fingerprint", "network", "session", "activity", "association"};

// Both bounds are inclusive: 80 is healthy, 60 is warning, 59 is critical.
std::string level_of(double score) {
  if (score >= 80) return "healthy";
  if (score >= 60) return "warning";
  return "critical";
}

std::string calculated_at(int recalculations) {
  // One minute later per recalculation, so a test sees the time move.
  return "2026-12-01T08:" + std::string(recalculations < 10 ? "0" : "") + std::to_string(recalculations % 60) + ":00Z";
}

}  // namespace

// The five weights add up to 1, so factors between 0 and 100 give a score in the same range. The
// default probes include one warning, which makes the overall status "warning" from the start.
HealthFamilies::HealthFamilies()
    : weights_(Json{{"fingerprint", 0.25}, {"network", 0.25}, {"session", 0.2}, {"activity", 0.15}, {"association", 0.15}}),
      probes_(Json::array({
          Json{{"key", "api"}, {"status", "ok"}, {"latencyMs", 12}, {"checkedAt", "2026-12-01T08:00:00Z"}},
          Json{{"key", "database"}, {"status", "ok"}, {"latencyMs", 8}, {"checkedAt", "2026-12-01T08:00:00Z"}},
          Json{{"key", "cache"}, {"status", "ok"}, {"latencyMs", 3}, {"checkedAt", "2026-12-01T08:00:00Z"}},
          Json{{"key", "queue"}, {"status", "warning"}, {"latencyMs", 420}, {"checkedAt", "2026-12-01T08:00:00Z"}},
          Json{{"key", "storage"}, {"status", "ok"}, {"latencyMs", 25}, {"checkedAt", "2026-12-01T08:00:00Z"}},
      })) {
  measured_.push_back(Json{{"accountId", "h-acc-1"}, {"accountName", "美国站主店"},
                           {"factors", {{"fingerprint", 95}, {"network", 90}, {"session", 88}, {"activity", 70}, {"association", 100}}}});
  measured_.push_back(Json{{"accountId", "h-acc-2"}, {"accountName", "欧洲站分店"},
                           {"factors", {{"fingerprint", 60}, {"network", 40}, {"session", 75}, {"activity", 50}, {"association", 30}}}});
  // Start with both copies equal, so the dashboard has rows before any recalculation.
  calculated_ = measured_;
}

// Builds the rows and the totals in one pass. The account filter applies before anything is added
// up, so the summary and the overall factors cover only the rows returned.
Json HealthFamilies::dashboard(const std::string& account) const {
  Json rows = Json::array();
  Json sums = Json::object();
  int healthy = 0, warning = 0, critical = 0;
  double total = 0;
  for (const auto& a : calculated_) {
    if (!account.empty() && text_field(a, "accountId") != account) continue;
    Json factors = Json::array();
    double score = 0;
    for (const char* key : kFactors) {
      const double value = a["factors"].value(key, 0.0);
      const double weight = weights_.value(key, 0.0);
      score += weight * value;
      factors.push_back(Json{{"key", key}, {"weight", weight}, {"score", value}});
      // Sums the unweighted values per factor; they become the averages across accounts below.
      sums[key] = sums.value(key, 0.0) + value;
    }
    // Factors the service measures beyond the five are passed on as they come.
    for (const auto& [key, value] : a["factors"].items()) {
      if (!weights_.contains(key)) factors.push_back(Json{{"key", key}, {"weight", 0}, {"score", value}});
    }
    // Rounded before the level is chosen, so status and shown score agree: 79.5 becomes 80 and is
    // healthy. The first default account gives 23.75 + 22.5 + 17.6 + 10.5 + 15 = 89.35, so 89; the
    // second gives 52 and is critical.
    score = std::round(score);
    const std::string level = level_of(score);
    (level == "healthy" ? healthy : level == "warning" ? warning : critical)++;
    total += score;
    rows.push_back(Json{{"id", a["accountId"]}, {"accountId", a["accountId"]}, {"accountName", a["accountName"]},
                        {"score", score}, {"status", level}, {"factors", factors}});
  }
  // Without accounts there is nothing to weigh: no factors rather than zeros.
  Json overall = Json::array();
  for (const char* key : kFactors) {
    if (rows.empty()) break;
    overall.push_back(Json{{"key", key}, {"weight", weights_.value(key, 0.0)},
                           {"score", std::round(sums.value(key, 0.0) / static_cast<double>(rows.size()))}});
  }
  // The average uses the already rounded scores: 89 and 52 give 70.5, shown as 71. Without rows it
  // is null, which also avoids dividing by zero.
  return Json{{"data", rows},
              {"total", rows.size()},
              {"summary", {{"accounts", rows.size()}, {"healthy", healthy}, {"warning", warning}, {"critical", critical},
                           {"averageScore", rows.empty() ? Json(nullptr) : Json(std::round(total / static_cast<double>(rows.size())))}}},
              {"factors", overall},
              {"calculatedAt", calculated_at(recalculations_)}};
}

std::optional<Reply> HealthFamilies::handle(const Recorded& r, const std::string& path, const Json&) {
  if (r.method == "GET" && path == "/health") {
    std::string overall = "ok";
    // The worst probe decides. Once "critical" is set it stays, because a lesser status may only
    // replace "ok".
    for (const auto& p : probes_) {
      const std::string status = text_field(p, "status");
      if (status == "down" || status == "critical") overall = "critical";
      else if (status != "ok" && overall == "ok") overall = "warning";
    }
    return json_reply(200, Json{{"status", overall}, {"probes", probes_}});
  }
  if (r.method == "GET" && path == "/health/dashboard") {
    if (query_value(r.target, "kind") != "seller") return message(400, "kind must be seller");
    return json_reply(200, dashboard(query_value(r.target, "accountId")));
  }
  if (r.method == "POST" && path == "/health/recalculate") {
    // The copy must come before the reply, which counts the calculated accounts; the raised
    // counter moves the reported time on by a minute.
    calculated_ = measured_;
    ++recalculations_;
    return json_reply(200, Json{{"status", "ok"}, {"recalculated", calculated_.size()}, {"calculatedAt", calculated_at(recalculations_)}});
  }
  return std::nullopt;
}

std::optional<Reply> HealthFamilies::control(const std::string& verb, const Json& body) {
  if (verb == "health-accounts") {
    measured_ = body.value("accounts", Json::array()).get<std::vector<Json>>();
    // Without "calculated": true the dashboard keeps its old values, so a test can watch a
    // recalculation take effect.
    if (body.value("calculated", false)) calculated_ = measured_;
    return Reply{204, ""};
  }
  if (verb == "health-probes") {
    probes_ = body.value("probes", Json::array());
    return Reply{204, ""};
  }
  if (verb == "health") {
    return json_reply(200, Json{{"recalculations", recalculations_}, {"measured", measured_}, {"calculated", calculated_}});
  }
  return std::nullopt;
}

}  // namespace vorlix::testsupport
