#pragma once
// The account browsers this app started and still owns: account id → (pid, stop
// sender); the table lives in the app's launch services (services.h). The launch inserts an entry just before it starts the browser's monitor;
// the monitor removes it when its child has exited, and only while the entry still
// carries its own pid, so a newer launch of the account keeps its entry. A browser is
// closed by this process only through a stop request to its monitor.
//
//   auto receiver = services.children.insert(account_id, pid);         // launch
//   monitor.stop_receiver = std::move(receiver);
//   ...
//   auto stopped = co_await launch::close_owned_child(services.children, account_id);  // verified close
//
// The table's mutex is held only for a lookup, an insert or a removal, never across a
// wait.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"

namespace vorlix::launch {

inline constexpr char kNoOwnedChild[] = "没有本机持有的浏览器子进程，请在原客户端关闭或确认进程退出后恢复";
inline constexpr char kMonitorGone[] = "浏览器进程监控不可用";
inline constexpr char kStopTimedOut[] = "浏览器退出尚未确认";
inline constexpr char kStopUnanswered[] = "浏览器退出未确认";
inline constexpr char kStopFailed[] = "无法确认专属浏览器退出";

struct ReplyState;

// The sending half of a one-shot reply: success once the child was killed and reaped,
// else an error text. Dropped without a reply, the requester sees the channel closed.
class StopReply {
 public:
  explicit StopReply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  StopReply(StopReply&&) noexcept = default;
  StopReply& operator=(StopReply&& other) noexcept;
  StopReply(const StopReply&) = delete;
  StopReply& operator=(const StopReply&) = delete;
  ~StopReply();

  void send(Status outcome);

 private:
  void close();
  std::shared_ptr<ReplyState> state_;
};

struct StopChannel;

// Any number of senders, one receiver (the monitor); unbounded.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  // False when the receiver is gone (the monitor has ended); the reply is then dropped.
  bool send(StopReply reply) const;

 private:
  std::shared_ptr<StopChannel> channel_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&& other) noexcept;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  // Drops every queued request unanswered, so their requesters are told at once.
  ~StopReceiver();

  // At most one queued request, without waiting.
  std::optional<StopReply> try_receive();

 private:
  void shut();
  std::shared_ptr<StopChannel> channel_;
};

std::pair<StopSender, StopReceiver> stop_channel();

class OwnedChildren {
 public:
  OwnedChildren() = default;
  OwnedChildren(const OwnedChildren&) = delete;
  OwnedChildren& operator=(const OwnedChildren&) = delete;

  // A new entry for the account, replacing (and dropping the sender of) any earlier one;
  // gives the receiving end for the browser's monitor.
  StopReceiver insert(std::string account_id, std::uint32_t pid);
  // Removes the account's entry only while it carries `pid`; true when removed.
  bool remove_if_pid(std::string_view account_id, std::uint32_t pid);
  std::optional<std::uint32_t> pid_of(std::string_view account_id) const;
  std::optional<StopSender> sender(std::string_view account_id) const;
  // Whether any entry carries this pid.
  bool owns_pid(std::uint32_t pid) const;

 private:
  struct Entry {
    std::uint32_t pid;
    StopSender sender;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The stop request to the account's monitor, waiting at most `limit` for its reply, on
// the caller's executor. The errors are the k* texts above (kStopFailed as the monitor
// sends it).
boost::asio::awaitable<Status> close_owned_child(OwnedChildren& table, std::string account_id,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vorlix::launch
