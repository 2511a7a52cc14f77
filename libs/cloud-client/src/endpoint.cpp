/*
 * Derives an endpoint's base and origin from a URL and reads the start-up settings from the
 * environment. The constructor works out the origin once, and an empty origin marks the endpoint
 * as invalid. Endpoints made from another one go through that same constructor, so their origin is
 * computed afresh while the options carry over.
 */
#include "vorlix/cloud_client/endpoint.h"

#include <cstdlib>

#include "vorlix/cloud_client/api_root.h"
#include "vorlix/url/url.h"

namespace vorlix::cloud_client {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so the default base applies and no CA file is
  // named.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string origin_of(std::string_view url) {
  auto parsed = url::parse_absolute(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
    return {};
  }
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

Endpoint::Endpoint(std::string_view base, EndpointOptions options) : options_(std::move(options)) {
  while (base.ends_with('/')) base.remove_suffix(1);
  base_ = std::string(base);
  origin_ = origin_of(base_);
}

std::string api_root_of(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with(kApiRootPath)) return std::string(base);
  return std::string(base) + std::string(kApiRootPath);
}

Endpoint api_root(const Endpoint& endpoint) { return endpoint.at(api_root_of(endpoint.base())); }

bool Endpoint::same_origin(std::string_view url) const {
  // Without this, an invalid endpoint would match any URL that has no origin either, since both
  // sides would be empty.
  if (origin_.empty()) return false;
  return origin_of(url) == origin_;
}

Settings Settings::from_environment() {
  Settings settings;
  const auto base = environment("VORLIX_PRODUCTION_API_BASE").value_or(std::string(kDefaultProductionApiBase));
  settings.production = Endpoint(base, EndpointOptions{.ca_file = environment("VORLIX_CLOUD_CA_FILE")});
  settings.extensions_ca_file = environment("VORLIX_EXTENSIONS_CA_FILE");
  return settings;
}

}  // namespace vorlix::cloud_client
