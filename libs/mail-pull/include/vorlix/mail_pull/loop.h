#pragma once
// The mail-pull loop and the object that owns it. While running, the loop works in
// cycles: lease up to 20 mailboxes under this machine's holder id, keep the leases alive
// while it pulls them (at most 4 at once; a mailbox whose turn ended with mail left while
// others waited gets another turn in the same cycle), hand them back, report each
// mailbox's status under its owner, and pause before the next cycle. A stop ends the cycle's pulls, hands
// its leases back and waits for the loop to end.
//
//   MailPull mail(rt, settings);                      // built after the run time's pools
//   mail.start(api_base, token, holder);
//   co_await mail.stop();                            // sign-out
//   mail.close(10s);                                 // app exit, before the pools stop

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/mail_pull/cloud.h"
#include "vorlix/mail_pull/failure_book.h"
#include "vorlix/mail_pull/puller.h"
#include "vorlix/runtime/clock.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::mail_pull {

struct LoopLimits {
  std::chrono::milliseconds pause{60'000};         // after every cycle, whatever its outcome
  std::chrono::milliseconds renew_every{180'000};  // the first renewal this long after the pull began
  std::uint32_t max_leases = 20;                   // per claim
  std::chrono::milliseconds release_on_stop{10'000};  // the release call when a stop ends a cycle
  std::chrono::milliseconds stop_wait{15'000};     // how long a stop waits for the loop to end
};

inline constexpr std::size_t kConcurrentPulls = 4;

struct MailPullSettings {
  LoopLimits loop;
  CloudLimits cloud;
  PullSettings pull;
  // How the API base the front end gives is reached (trust, proxy rule).
  cloud_client::EndpointOptions cloud_endpoint;
  // The steady clock unless a test moves its own.
  std::shared_ptr<runtime::Clock> clock;
};

// The token of a cycle: the stored session's access token while it is fresh, else the
// fallback when it is not empty, else none. Blocking (reads the session file).
std::optional<std::string> current_token(const std::optional<std::string>& fallback);

class MailPull {
 public:
  MailPull(runtime::RunTime rt, MailPullSettings settings = {});
  ~MailPull();
  MailPull(const MailPull&) = delete;
  MailPull& operator=(const MailPull&) = delete;

  // Starts a loop with these values unless one is running: true when this call started
  // one, false when a loop was running (it keeps the values it was started with).
  bool start(std::string api_base, std::optional<std::string> api_token, std::string holder);

  // Ends the running loop, if any: its pulls are abandoned, its leases released, and the
  // call returns once the loop has ended (or `stop_wait` passed). True when a loop was
  // found.
  boost::asio::awaitable<bool> stop();

  // At the app's exit, blocking: stops the loop as above, waits up to `limit`, then
  // cancels whatever is left and takes no new start.
  void close(std::chrono::milliseconds limit);

  bool running() const;

  // Kept across cycles and loops: messages that failed, per mailbox.
  const std::shared_ptr<FailureBook>& failure_book() const { return book_; }

  struct Loop;

 private:
  runtime::RunTime rt_;
  MailPullSettings settings_;
  std::shared_ptr<FailureBook> book_;
  std::shared_ptr<runtime::TaskGroup> tasks_;
  mutable std::mutex mutex_;  // held for a few steps, never across a wait
  std::shared_ptr<Loop> loop_;
};

}  // namespace vorlix::mail_pull
