/*
 * Sorts cloud failures into kinds and answers what callers ask of a kind: whether to retry, which
 * general error it maps to, and how to log it. status_error builds the error for an HTTP reply,
 * and the other functions only read the fields it fills. The switches over CloudErrc name every
 * kind and have no default, so a compiler's switch warning can point at a kind added later.
 */
#include "vorlix/cloud_client/error.h"

#include "vorlix/http/client.h"
#include "vorlix/json/json.h"
#include "vorlix/json/member.h"

namespace vorlix::cloud_client {

bool retryable(const CloudError& error) {
  switch (error.kind) {
    case CloudErrc::network:
    case CloudErrc::timeout:
    case CloudErrc::throttled:
    case CloudErrc::server: return true;
    case CloudErrc::cancelled:
    case CloudErrc::unauthorized:
    case CloudErrc::rejected:
    case CloudErrc::bad_reply:
    case CloudErrc::too_large:
    case CloudErrc::invalid_request: return false;
  }
  return false;
}

CloudError status_error(int status, std::string body) {
  CloudError error;
  error.status = status;
  if (status == 429) {
    error.kind = CloudErrc::throttled;
  } else if (status >= 500 && status <= 599) {
    error.kind = CloudErrc::server;
  } else if (status == 401) {
    error.kind = CloudErrc::unauthorized;
  } else {
    error.kind = CloudErrc::rejected;
  }
  // The body is parsed before it is moved into detail. One that is no JSON, or has no text `code`,
  // just leaves the code empty; the kind comes from the status alone.
  if (auto parsed = json::parse(body, json::ParseOptions{.duplicates = json::Duplicates::last_wins})) {
    if (auto code = json::text_member(*parsed, "code")) error.code = std::move(*code);
  }
  error.detail = std::move(body);
  return error;
}

std::string status_text(int status) { return http::status_text(status); }

std::string_view kind_name(CloudErrc kind) {
  switch (kind) {
    case CloudErrc::network: return "network";
    case CloudErrc::timeout: return "timeout";
    case CloudErrc::cancelled: return "cancelled";
    case CloudErrc::throttled: return "throttled";
    case CloudErrc::server: return "server";
    case CloudErrc::unauthorized: return "unauthorized";
    case CloudErrc::rejected: return "rejected";
    case CloudErrc::bad_reply: return "bad_reply";
    case CloudErrc::too_large: return "too_large";
    case CloudErrc::invalid_request: return "invalid_request";
  }
  return "unknown";
}

Errc error_kind(const CloudError& error) {
  switch (error.kind) {
    case CloudErrc::network:
    case CloudErrc::server:
    case CloudErrc::bad_reply:
    case CloudErrc::too_large: return Errc::unavailable;
    case CloudErrc::timeout: return Errc::timeout;
    case CloudErrc::cancelled: return Errc::cancelled;
    case CloudErrc::throttled: return Errc::busy;
    case CloudErrc::unauthorized: return Errc::denied;
    case CloudErrc::invalid_request: return Errc::invalid;
    // Only this kind goes on to the status checks below: 403 gives denied, 404 and 410 not_found,
    // and another such as 409 failed.
    case CloudErrc::rejected: break;
  }
  if (error.status == 403) return Errc::denied;
  if (error.status == 404 || error.status == 410) return Errc::not_found;
  return Errc::failed;
}

std::string describe(const CloudError& error) {
  std::string out(kind_name(error.kind));
  if (error.status != 0) out += ": HTTP " + http::status_text(error.status);
  if (!error.code.empty()) out += " (" + error.code + ")";
  // Without a status the detail is the client's own text. With one it is the reply's body, which
  // is left out of the description.
  if (error.status == 0 && !error.detail.empty()) out += ": " + error.detail;
  return out;
}

}  // namespace vorlix::cloud_client
