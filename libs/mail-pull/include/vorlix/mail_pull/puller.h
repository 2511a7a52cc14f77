#pragma once
// The IMAP side of one leased mailbox: connect and log in, take the unseen messages of
// INBOX (a few at a time, smallest UIDs first, messages that failed before last), fetch
// each without marking it, and mark one \Seen once the cloud has it. Every step has its
// own limit.
//
// On a plain connection the server's offer decides the login: STARTTLS whenever it is
// offered, in its CAPABILITY answer or its greeting (the certificate checked as on a TLS
// connection); never LOGIN when the server says LOGINDISABLED; LOGIN in clear only where
// the server offers no encryption at all and never did (SecureServers), with a warning.
// A session that ended (a step past its limit, an unexpected answer) is opened anew
// before the next command, under the same rule.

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
#include "vorlix/mail_pull/secure_servers.h"

namespace vorlix::mail_pull {

// too_large: the message is over the client's message cap; shown as a fetch failure.
enum class MailPullErrc { connect, tls, login, select, search, fetch, store, timeout, too_large };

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
  std::size_t max_messages = 20;               // per round
  // The messages a pull holds at once, counted as the cloud receives them (ingest_size):
  // a round stops fetching once the pull holds this much, and the next round is fetched
  // while the cloud takes one only in the room that one leaves. A round with nothing else
  // held takes at least one message, so a message of any size within the cap comes through.
  std::size_t held_bytes = 64u << 20;
  // Rounds a pull takes in one turn when other mailboxes wait for its place; with none
  // waiting it goes on until the mailbox has nothing new.
  int rounds_per_turn = 50;
  int fetch_failures_in_row = 3;               // the pull fails at this many
};

struct PullSettings {
  PullLimits limits;
  ImapCaps caps;
  // PEM certificates trusted for mail servers instead of the system's store (tests).
  std::optional<std::string> ca_file;
  // The servers seen offering encryption, shared by every copy of these settings.
  std::shared_ptr<SecureServers> secure_servers = std::make_shared<SecureServers>();
};

// A logged-in session with INBOX selected, owned by one pull.
class PullSession {
 public:
  // `lease` and `settings` open the session anew when it ended.
  PullSession(ImapClient client, MailboxLease lease, PullSettings settings);
  PullSession(PullSession&&) noexcept;
  PullSession& operator=(PullSession&&) noexcept;
  ~PullSession();

  boost::asio::awaitable<PullResult<void>> select_inbox();
  std::uint32_t uid_validity() const { return uid_validity_; }

  boost::asio::awaitable<PullResult<std::vector<std::uint32_t>>> search_unseen();
  // The whole message, or nothing when the answer carried no body for the UID.
  boost::asio::awaitable<PullResult<std::optional<std::string>>> fetch_raw(std::uint32_t uid);
  boost::asio::awaitable<PullResult<void>> mark_seen(std::uint32_t uid);
  // All of them in one UID STORE; the error names the first.
  boost::asio::awaitable<PullResult<void>> mark_seen(std::vector<std::uint32_t> uids);
  // LOGOUT and the stream's close, each within its limit; failures are ignored.
  boost::asio::awaitable<void> close();

  // How many times the session was opened anew.
  int reopened() const { return reopened_; }

 private:
  // A new connection, login and INBOX in place of a session that ended; fails with
  // `kind` when that cannot be done or INBOX was renumbered meanwhile.
  boost::asio::awaitable<PullResult<void>> ensure_open(MailPullErrc kind, std::string context);

  std::unique_ptr<ImapClient> client_;
  MailboxLease lease_;
  PullSettings settings_;
  std::uint32_t uid_validity_ = 0;
  int reopened_ = 0;
};

// TCP (and TLS when the lease says so) within the connect limit, then LOGIN.
boost::asio::awaitable<PullResult<PullSession>> connect_and_login(const MailboxLease& lease,
                                                                  const PullSettings& settings);

// What one round of fetching on an open session brought.
struct Round {
  std::vector<FetchedEmail> messages;    // ascending UID
  std::vector<std::uint32_t> skipped;    // UIDs whose fetch failed, in the order tried
  std::vector<std::uint32_t> oversized;  // UIDs over the message cap: skipped, not counted as failures
  bool more = false;                     // unseen messages that never failed were left for another round
  std::size_t bytes = 0;                 // the messages' ingest_size, summed
};

struct Pulled {
  PullSession session;
  Round round;
};

// One round on a session with INBOX selected: UID SEARCH UNSEEN, at most `max_messages`
// UIDs as `book` chooses them, fetched in ascending order (see pull_unseen) until the
// pull holds `held_bytes` with the `held` bytes of messages it holds elsewhere.
// Later rounds (`first` false) fetch only messages that never failed, and leave out
// `in_flight`: the previous round's messages, still unseen while the cloud takes them.
boost::asio::awaitable<PullResult<Round>> pull_round(PullSession& session, const MailboxLease& lease,
                                                     const PullSettings& settings, FailureBook& book, bool first = true,
                                                     std::vector<std::uint32_t> in_flight = {}, std::size_t held = 0);

// Connects, selects INBOX and runs the first round: searches UNSEEN, takes at most `max_messages` UIDs as `book`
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
