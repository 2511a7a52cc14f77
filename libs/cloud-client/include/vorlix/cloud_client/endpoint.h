#pragma once
// Where the cloud is and how it is reached: its API base, the certificates trusted for
// it, the proxy rule and the time limit of a call that names none. Made once at start-up
// from the app's settings and passed to whatever calls the cloud.
//
//   auto settings = cloud_client::Settings::from_environment();     // at start-up
//   auto reply = cloud_client::send(settings.production, Call::get({"browser-sessions", id}).with_bearer(token));

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::cloud_client {

enum class ProxyRule {
  off,     // never through a proxy, whatever the environment says (the cloud API)
  system,  // the proxy settings of the user's environment (downloads from other hosts)
};

struct EndpointOptions {
  // PEM certificates trusted instead of the system's store (a test's own cloud).
  std::optional<std::string> ca_file;
  ProxyRule proxy = ProxyRule::off;
  // The whole-call limit of a call that names none.
  std::chrono::milliseconds default_limit{std::chrono::seconds(30)};
};

class Endpoint {
 public:
  // No endpoint: every call fails with invalid_request.
  Endpoint() = default;
  // `base` is an absolute http(s) URL such as "https://api.vorlix.com/api/v1"; trailing
  // "/" are dropped. A base that is no such URL makes every call fail with
  // invalid_request.
  explicit Endpoint(std::string_view base, EndpointOptions options = {});

  const std::string& base() const { return base_; }
  // "https://api.vorlix.com": scheme, host and a port other than the scheme's default.
  // Empty when the base is no http(s) URL.
  const std::string& origin() const { return origin_; }
  bool valid() const { return !origin_.empty(); }
  bool https() const { return origin_.starts_with("https://"); }
  const std::optional<std::string>& ca_file() const { return options_.ca_file; }
  ProxyRule proxy() const { return options_.proxy; }
  std::chrono::milliseconds default_limit() const { return options_.default_limit; }

  // The same trust, proxy rule and limit at another base (one the front end names).
  Endpoint at(std::string_view base) const { return Endpoint(base, options_); }
  // The endpoint of a resource below this base: each segment encoded as one path
  // segment, as a call's path is. Calls made on it name paths below that resource.
  Endpoint below(std::initializer_list<std::string_view> segments) const;

  // Whether `url` is an absolute URL of this endpoint's origin (scheme, host and port).
  bool same_origin(std::string_view url) const;

 private:
  std::string base_;
  std::string origin_;
  EndpointOptions options_;
};

// "https://host[:port]" of an absolute http(s) URL (lower-cased host, default port left
// out); empty for anything else.
std::string origin_of(std::string_view url);

// The fixed production API base, unless VORLIX_PRODUCTION_API_BASE names another.
inline constexpr std::string_view kDefaultProductionApiBase = "https://api.vorlix.com/api/v1";

// The app's cloud settings, read once at start-up.
struct Settings {
  // VORLIX_PRODUCTION_API_BASE (default kDefaultProductionApiBase), trusting
  // VORLIX_CLOUD_CA_FILE when it is set.
  Endpoint production{kDefaultProductionApiBase};
  // Extension transfers (and the downloads they are pointed to) trust
  // VORLIX_EXTENSIONS_CA_FILE when it is set.
  std::optional<std::string> extensions_ca_file;

  // A base the front end names (launch parameters), reached like the production API.
  Endpoint endpoint(std::string_view base) const { return production.at(base); }

  static Settings from_environment();
};

}  // namespace vorlix::cloud_client
