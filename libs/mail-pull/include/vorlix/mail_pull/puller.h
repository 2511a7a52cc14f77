#pragma once
// The IMAP side of one leased mailbox: connect and log in, take the unseen messages of
// INBOX (a few at a time, smallest UIDs first, messages that failed before last), fetch
// each without marking it, and mark one \Seen once the cloud has it. Every step has its
// own limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/mail_pull/failure_book.h"
#include "vorlix/mail_pull/fetched_email.h"
#include "vorlix/mail_pull/imap.h"
#include "vorlix/mail_pull/lease.h"

namespace vorlix::mail_pull {

enum class MailPullErrc { connect, tls, login, select, search, fetch, store, timeout };

struct MailPullError {
  MailPullErrc kind;
  std::string text;  // for timeout: the step's label

  // "connect: ...", "login: ...", "timeout: uid fetch".
  std::string display() const;
};

template <class T>
using PullResult = std::expected<T, MailPullError>;

struct PullLimits {
  std::chrono::milliseconds connect{15'000};   // TCP and TLS together
  std::chrono::milliseconds command{30'000};   // each IMAP command
  std::chrono::milliseconds shutdown{15'000};  // the stream's orderly close
  std::size_t max_messages = 20;               // per pull
  int fetch_failures_in_row = 3;               // the pull fails at this many
};

struct PullSettings {
  PullLimits limits;
  // PEM certificates trusted for mail servers instead of the system's store (tests).
  std::optional<std::string> ca_file;
};

// A logged-in session with INBOX selected, owned by one pull.
class PullSession {
 public:
  PullSession(ImapClient client, PullLimits limits);
  PullSession(PullSession&&) noexcept;
  PullSession& operator=(PullSession&&) noexcept;
  ~PullSession();

  boost::asio::awaitable<PullResult<void>> select_inbox();
  std::uint32_t uid_validity() const { return uid_validity_; }

  boost::asio::awaitable<PullResult<std::vector<std::uint32_t>>> search_unseen();
  // The whole message, or nothing when the answer carried no body for the UID.
  boost::asio::awaitable<PullResult<std::optional<std::string>>> fetch_raw(std::uint32_t uid);
  boost::asio::awaitable<PullResult<void>> mark_seen(std::uint32_t uid);
  // LOGOUT and the stream's close, each within its limit; failures are ignored.
  boost::asio::awaitable<void> close();

 private:
  std::unique_ptr<ImapClient> client_;
  PullLimits limits_;
  std::uint32_t uid_validity_ = 0;
};

// TCP (and TLS when the lease says so) within the connect limit, then LOGIN.
boost::asio::awaitable<PullResult<PullSession>> connect_and_login(const MailboxLease& lease,
                                                                  const PullSettings& settings);

struct Pulled {
  PullSession session;
  std::vector<FetchedEmail> messages;   // ascending UID
  std::vector<std::uint32_t> skipped;   // UIDs whose fetch failed, in the order tried
};

// Connects, selects INBOX, searches UNSEEN, takes at most `max_messages` UIDs as `book`
// chooses them and fetches them in ascending order. Fetch failures are tolerated up to
// `fetch_failures_in_row` - 1 in a row; the next one fails the pull. A fetch that fails
// or carries no body is written into `book`. On failure the session is dropped without
// LOGOUT and nothing fetched is kept.
boost::asio::awaitable<PullResult<Pulled>> pull_unseen(const MailboxLease& lease, const PullSettings& settings,
                                                       FailureBook& book);

// LOGIN's failure as the pull reports it: refused (BAD, NO, a refused argument) is a
// login error, anything else a connect error "during login: ...".
MailPullError map_login_error(const ImapError& error);

}  // namespace vorlix::mail_pull
