/*
 * Tracks one running child per account, as a pid and a stop sender, and carries stop requests to
 * whoever holds the matching receiver. close_owned_child looks up the sender, queues a StopReply
 * through it and awaits the one Status that comes back over a one-slot channel. The receiving side
 * takes replies with try_receive and answers them with send; a reply dropped unanswered closes its
 * channel, so the waiter wakes early instead of sitting out its limit. The table and each stop
 * queue have their own mutex.
 */
#include "vorlix/launch/owned_children.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlix::launch {

namespace asio = boost::asio;

// One reply at most; a closed channel without a value is "no reply".
struct ReplyState {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>;
  explicit ReplyState(const asio::any_io_executor& ex) : channel(ex, 1) {}
  Channel channel;
};

// The reply held so far is closed first, so its waiter learns that no answer will come. Without
// the self check, close() would empty the state about to be moved.
StopReply& StopReply::operator=(StopReply&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopReply::~StopReply() { close(); }

void StopReply::send(Status outcome) {
  // Only the first outcome counts: after a send or close the state is empty and a second call does
  // nothing.
  if (!state_) return;
  // Not closed after the value: a close could drop the buffered reply.
  (void)state_->channel.try_send(boost::system::error_code{}, std::move(outcome));
  state_.reset();
}

void StopReply::close() {
  // The exchange empties state_ before closing, so close() may run again, as it does when the
  // destructor follows an explicit call.
  if (auto state = std::exchange(state_, nullptr)) state->channel.close();
}

// Shared by both ends. receiver_alive and the queue change under the same mutex, so a send either
// lands before shut() swaps the queue out or sees false; no reply is left in a queue nobody reads.
struct StopChannel {
  std::mutex mutex;
  std::deque<StopReply> queue;
  bool receiver_alive = true;
};

bool StopSender::send(StopReply reply) const {
  std::unique_lock lock(channel_->mutex);
  if (!channel_->receiver_alive) {
    lock.unlock();
    return false;  // `reply` is dropped here, outside the lock
  }
  channel_->queue.push_back(std::move(reply));
  return true;
}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
  if (this != &other) {
    shut();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopReceiver::~StopReceiver() { shut(); }

void StopReceiver::shut() {
  if (!channel_) return;
  // Declared outside the locked block so that the swapped-out replies are destroyed, and their
  // waiters woken, after the mutex is released.
  std::deque<StopReply> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->queue);
  }
  channel_.reset();
}

// Does not wait. An empty queue and a receiver already shut both give nullopt; otherwise replies
// come out in the order they were sent.
std::optional<StopReply> StopReceiver::try_receive() {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  auto reply = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return reply;
}

std::pair<StopSender, StopReceiver> stop_channel() {
  auto channel = std::make_shared<StopChannel>();
  return {StopSender(channel), StopReceiver(channel)};
}

StopReceiver OwnedChildren::insert(std::string account_id, std::uint32_t pid) {
  auto [sender, receiver] = stop_channel();
  // Holds a displaced entry until after the lock is released, so its sender is not destroyed under
  // the table mutex.
  std::optional<Entry> replaced;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(account_id);
    if (it != entries_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = Entry{pid, std::move(sender)};
    } else {
      entries_.emplace(std::move(account_id), Entry{pid, std::move(sender)});
    }
  }
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

// The pid must match so that a late cleanup cannot remove a successor: if an account was inserted
// with pid 100 and then with 200, a call with 100 returns false and leaves the 200 entry in place.
bool OwnedChildren::remove_if_pid(std::string_view account_id, std::uint32_t pid) {
  std::optional<Entry> removed;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end() || it->second.pid != pid) return false;
  removed.emplace(std::move(it->second));
  entries_.erase(it);
  return true;
}

std::optional<std::uint32_t> OwnedChildren::pid_of(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.pid;
}

// Hands out a copy, so the caller can send after the table mutex is released.
std::optional<StopSender> OwnedChildren::sender(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.sender;
}

bool OwnedChildren::owns_pid(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  for (const auto& [account, entry] : entries_) {
    if (entry.pid == pid) return true;
  }
  return false;
}

asio::awaitable<Status> close_owned_child(OwnedChildren& table, std::string account_id,
                                          std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto sender = table.sender(account_id);
  if (!sender) co_return fail(kNoOwnedChild);
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ReplyState>(ex);
  if (!sender->send(StopReply(state))) co_return fail(kMonitorGone);

  asio::steady_timer timer(ex, limit);
  boost::system::error_code ec;
  // The || operator waits for the first branch that succeeds. Redirecting the error into ec makes
  // a closed channel count as finished; as an exception it would leave the wait running until the
  // timer fired.
  auto outcome = co_await (state->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer. A timeout does not withdraw the request: the reply may still be queued,
  // and the receiver may still act on it.
  if (outcome.index() == 1) co_return fail(kStopTimedOut);
  if (ec) co_return fail(kStopUnanswered);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace vorlix::launch
