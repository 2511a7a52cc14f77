#pragma once
// Handing out a bearer token with more than 30 s to live, refreshing it against the
// cloud when needed. One process at a time refreshes, under the session lock; the
// others wait and pick up what it stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/session/session.h"

namespace vorlix::session {

// POST <base>/auth/refresh with the stored refresh token, through the system's proxy
// settings; the new record, or a failure ("refresh HTTP 401 Unauthorized", "refresh 请求失败:
// ...") whose kind is the cloud's (`cloud_client::error_kind`): a refusal of the refresh token
// is `Errc::denied`, a cloud not reached or answering what cannot be read `Errc::unavailable`.
Result<Session> refresh_via_core(const cloud_client::Endpoint& cloud, const Session& current);

}  // namespace vorlix::session

namespace vorlix::session::refresh {

using Refresher = std::function<Result<Session>(const cloud_client::Endpoint& cloud, const Session& current)>;

struct Timing {
  std::uint64_t lock_timeout_ms = 5000;
  std::chrono::milliseconds reread_pause{200};
  int rereads = 3;
};

// Blocking: file work, lock waits and one HTTP exchange. Run it off the async workers.
SessionResult<std::string> get_valid_token(const std::string& updated_by, const cloud_client::Endpoint& cloud);

// The same with the refresh call and the waits supplied by the caller.
SessionResult<std::string> get_valid_token_with(const std::string& updated_by, const cloud_client::Endpoint& cloud,
                                                const Refresher& refresher, const Timing& timing);

}  // namespace vorlix::session::refresh
