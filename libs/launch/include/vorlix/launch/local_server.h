#pragma once
// The loopback server one launch starts for the app's own extension inside that
// browser: GET /policy/<profile> answers the effective URL policy (fetched from the
// cloud with the launch's API token, an empty policy when the cloud cannot give one),
// and GET /ws/<profile> keeps a WebSocket over which the extension reports cookie
// changes, each report waking the account's cookie sync. Both routes want
// "Authorization: Bearer <token>" with the server's own token, and every request must
// name the server itself ("Host: 127.0.0.1:<port>"): a page that reaches the port
// through a name resolving to the loopback address is not served.
//
// It listens on 127.0.0.1 only, until `stop()` (or the last handle goes): from then on
// the port is closed, open sessions are ended and the token is refused.
//
//   auto server = launch::start_local_server(rt, profile_id, api_token, cloud, hooks);
//   if (!server) co_return fail(server.error().message);
//   switches.push_back(fmt::format("--vorlix-local-port={}", (*server)->port()));
//   ...
//   (*server)->stop();   // the browser has ended, or the launch failed

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::sync_engine {
class Registry;
}

namespace vorlix::launch {

// What the server asks of the account's cookie sync; both are called on the run
// time's I/O threads and must return at once.
struct SyncHooks {
  // True while a coordinator that has not stopped exists for the profile.
  std::function<bool(const std::string& profile_id)> owns_profile;
  // Wakes the sync loop of every coordinator of the profile.
  std::function<void(const std::string& profile_id)> notify_profile;
};

// The hooks over the app's cookie sync registry, as a launch uses them; `registry`
// outlives every server given them.
SyncHooks cookie_sync_hooks(const sync_engine::Registry& registry);

struct LocalServerOptions {
  // The policy request to the cloud, whole exchange.
  std::chrono::milliseconds policy_timeout{15000};
  // Largest WebSocket message (and so frame) taken in; a larger one ends the session.
  std::size_t max_message_bytes = 1 << 20;
  // Largest policy body taken from the cloud; a larger one gives the empty policy.
  std::size_t max_policy_bytes = 8 << 20;
  // Time a client has to send a whole request head once connected or between requests:
  // an idle connection is closed after it.
  std::chrono::milliseconds request_timeout{30000};
  // Connections open at once. One more makes the longest-idle one (connected, no request
  // under way) close; with none idle the newcomer is closed instead.
  std::size_t max_connections = 128;
  // The pause before accepting again when the process has no descriptor (or memory)
  // left for a new connection; the listener itself stays open.
  std::chrono::milliseconds accept_retry{250};
  // The group its accept loop and connections run in, so that their owner (the app's
  // launch services) closes and waits for them before what the hooks reach goes; none:
  // they run on their own. A closed group refuses the start.
  std::shared_ptr<runtime::TaskGroup> tasks;
};

// The policy served whenever the cloud cannot give one.
inline constexpr std::string_view kFallbackPolicy = R"({"policies":[],"rules":[]})";

class LocalServer {
 public:
  struct Impl;
  explicit LocalServer(std::shared_ptr<Impl> impl);
  ~LocalServer();  // stops
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const;
  // A fresh random UUID (version 4), lower-case and hyphenated; a secret of the launch.
  const std::string& token() const;

  // Closes the listener and every open connection and refuses the token from now on.
  // Safe from any thread, more than once; the port is closed shortly after it returns.
  void stop();
  bool stopped() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Binds 127.0.0.1 on a port the system picks and starts serving on `rt.io`. Policy
// requests that arrive together share one cloud request, which holds no thread while it
// waits and is cancelled once every client waiting for it has gone. Errors: "Failed to bind local server: {}",
// "Failed to get local server port: {}", "Failed to start local server: the app is shutting down".
Result<std::unique_ptr<LocalServer>> start_local_server(runtime::RunTime rt, std::string profile_id,
                                                        std::string api_token, cloud_client::Endpoint cloud,
                                                        SyncHooks hooks, LocalServerOptions options = {});

}  // namespace vorlix::launch
