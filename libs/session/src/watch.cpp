/*
 * Polls the session file on its own thread and reports differences between successive reads. Each
 * poll compares the record with the one from the poll before, so a change undone within one
 * interval goes unseen.
 */
#include "vorlix/session/watch.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vorlix/session/store.h"

namespace vorlix::session::watch {

std::optional<Change> session_change(const std::optional<Session>& previous, const std::optional<Session>& current) {
  if (!previous && !current) return std::nullopt;
  if (!previous) return Change{user_key_of(*current), true};
  if (!current) return Change{std::nullopt, true};
  const auto key = user_key_of(*current);
  // Derived keys are compared, so going from ":o1" to "u1" counts as a new identity. A renewed
  // token under the same key is reported with identity_changed false.
  if (user_key_of(*previous) != key) return Change{key, true};
  const auto& p = *previous;
  const auto& c = *current;
  const bool same = p.access_token == c.access_token && p.refresh_token == c.refresh_token &&
                    p.id_token == c.id_token && p.expires_at == c.expires_at && p.org_id == c.org_id &&
                    p.scopes == c.scopes;
  if (same) return std::nullopt;
  return Change{key, false};
}

void run_session_watcher(std::chrono::milliseconds interval, const Callback& callback, std::stop_token stop) {
  // The starting state is only a baseline and is not reported.
  std::optional<Session> previous = store::read();
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // Returns early when a stop is requested.
      if (wake.wait_for(lock, stop, interval, [] { return false; })) break;
    }
    // The wait returns its predicate, which is false even on a stop, so the stop is tested here
    // before another read or callback.
    if (stop.stop_requested()) break;
    std::optional<Session> current = store::read();
    if (auto change = session_change(previous, current)) callback(*change);
    previous = std::move(current);
  }
}

// The thread owns the callback and runs it there. The callback must not throw, since an exception
// leaving a thread ends the program.
std::jthread start_session_watcher(std::chrono::milliseconds interval, Callback callback) {
  try {
    return std::jthread([interval, callback = std::move(callback)](std::stop_token stop) {
      // Thread names are at most 15 bytes on Linux; the full name is cut to fit.
      pthread_setname_np(pthread_self(), "vorlix-session-");
      run_session_watcher(interval, callback, stop);
    });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace vorlix::session::watch
