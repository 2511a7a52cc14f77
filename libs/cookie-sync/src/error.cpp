/*
 * Turns a cookie-sync error into one line of text, with the wording chosen by its kind. Request,
 * response and version failures also name their context, and a REST API refusal adds the status;
 * the remaining kinds give only the detail.
 */
#include "vorlix/cookie_sync/error.h"

#include <fmt/format.h>

namespace vorlix::cookie_sync {

std::string CookieSyncError::message() const {
  switch (kind) {
    case Kind::CdpExecute: return fmt::format("CDP execute failed [{}]: {}", context, detail);
    case Kind::CdpResponseUnexpected: return fmt::format("CDP response unexpected for {}: {}", context, detail);
    case Kind::RestRequest: return fmt::format("REST request failed [{}]: {}", context, detail);
    case Kind::RestApi: return fmt::format("REST API returned {} for {}: {}", status, context, detail);
    case Kind::VersionConflict: return fmt::format("Version conflict for {}: {}", context, detail);
    case Kind::AesGcm: return fmt::format("AES-GCM error: {}", detail);
    case Kind::Serialization: return fmt::format("Serialization error: {}", detail);
    case Kind::Io: return fmt::format("IO error: {}", detail);
    case Kind::Other: return fmt::format("Other: {}", detail);
  }
  // Reached only when kind holds a value outside the listed cases, since each case returns.
  return fmt::format("Other: {}", detail);
}

}  // namespace vorlix::cookie_sync
