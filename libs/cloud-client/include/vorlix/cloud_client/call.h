#pragma once
// One cloud call: method, the path below the endpoint's base as segments (each always
// percent-encoded as one segment, so an id can never name another resource), query
// values (always encoded), body, bearer token and limits.
//
//   auto call = Call::post_json({"seller", "accounts", account_id, "runtime", "heartbeat"}, body)
//                   .with_bearer(token)
//                   .with_limit(5s);

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/json/json.h"

namespace vorlix::cloud_client {

// The body cap of a call that names none: every JSON reply of the cloud's control calls
// fits many times over.
inline constexpr std::size_t kDefaultMaxBody = 1u << 20;

struct Call {
  std::string method = "GET";
  // Segments below the endpoint's base; "a/b" stays one segment ("a%2Fb").
  std::vector<std::string> path;
  std::vector<std::pair<std::string, std::string>> query;
  // An absolute URL instead of base + path (a download the cloud pointed to). The bearer
  // still goes only to the endpoint's own origin.
  std::optional<std::string> url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The body read from this file as it is sent (large uploads); `body` stays empty.
  std::optional<std::string> body_file;
  // "Authorization: Bearer <token>", sent only to the endpoint's origin (scheme, host and
  // port), never to another, redirects included.
  std::optional<std::string> bearer;
  // The whole call, redirects included; absent: the endpoint's default. There is no
  // unlimited call.
  std::optional<std::chrono::milliseconds> limit;
  // Connecting alone, when it must end sooner than the whole call.
  std::optional<std::chrono::milliseconds> connect_limit;
  // Ends the call once no byte has moved either way for this long (connecting, sending,
  // waiting for the reply, reading it); a call that keeps moving runs on to `limit`.
  std::optional<std::chrono::milliseconds> stall;
  // The reply body is refused (too_large) as soon as it passes this many bytes.
  std::size_t max_body = kDefaultMaxBody;
  // Redirects followed (0: a redirect is the final reply), and the schemes allowed for
  // the URL and for redirect targets (libcurl protocol lists).
  int max_redirects = 0;
  std::string protocols = "http,https";
  std::string redirect_protocols = "https";
  // Default: the endpoint's rule.
  std::optional<ProxyRule> proxy;

  static Call get(std::initializer_list<std::string_view> path);
  static Call post(std::initializer_list<std::string_view> path);
  // A JSON body (Content-Type: application/json) written compactly.
  static Call json(std::string method, std::initializer_list<std::string_view> path, const json::Json& body);
  static Call post_json(std::initializer_list<std::string_view> path, const json::Json& body) {
    return json("POST", path, body);
  }
  // A GET of an absolute URL.
  static Call get_url(std::string url);

  Call& with_bearer(std::string token) & {
    bearer = std::move(token);
    return *this;
  }
  Call&& with_bearer(std::string token) && { return std::move(with_bearer(std::move(token))); }
  Call& with_limit(std::chrono::milliseconds value) & {
    limit = value;
    return *this;
  }
  Call&& with_limit(std::chrono::milliseconds value) && { return std::move(with_limit(value)); }
  Call& with_max_body(std::size_t value) & {
    max_body = value;
    return *this;
  }
  Call&& with_max_body(std::size_t value) && { return std::move(with_max_body(value)); }
  Call& with_query(std::string name, std::string value) & {
    query.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Call&& with_query(std::string name, std::string value) && {
    return std::move(with_query(std::move(name), std::move(value)));
  }
  Call& with_header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Call&& with_header(std::string name, std::string value) && {
    return std::move(with_header(std::move(name), std::move(value)));
  }
  // A JSON text body as it is (Content-Type: application/json).
  Call& with_json_text(std::string text) &;
  Call&& with_json_text(std::string text) && { return std::move(with_json_text(std::move(text))); }
};

// The URL a call goes to: the absolute `url`, or the base, each segment and the query.
std::string url_of(const Endpoint& endpoint, const Call& call);

// A URL the cloud handed out for one of its resources: an absolute http(s) URL as it is,
// anything else a path below the endpoint's base ("/files/1" and "files/1" both give
// base + "/files/1").
std::string location_url(const Endpoint& endpoint, std::string_view location);

// One path segment: every byte but the unreserved ones escaped, and "." and ".." written
// as "%2E" and "%2E%2E" so no segment is read as a step up.
std::string encode_segment(std::string_view segment);

}  // namespace vorlix::cloud_client
