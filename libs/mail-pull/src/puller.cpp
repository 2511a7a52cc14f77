#include "vorlix/mail_pull/puller.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vorlix/log/log.h"
#include "vorlix/mail_pull/parse.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::mail_pull {

namespace asio = boost::asio;

std::string MailPullError::display() const {
  const char* prefix = "";
  switch (kind) {
    case MailPullErrc::connect: prefix = "connect"; break;
    case MailPullErrc::tls: prefix = "tls"; break;
    case MailPullErrc::login: prefix = "login"; break;
    case MailPullErrc::select: prefix = "select"; break;
    case MailPullErrc::search: prefix = "search"; break;
    case MailPullErrc::fetch: prefix = "fetch"; break;
    case MailPullErrc::store: prefix = "store"; break;
    case MailPullErrc::timeout: prefix = "timeout"; break;
  }
  return fmt::format("{}: {}", prefix, text);
}

MailPullError map_login_error(const ImapError& error) {
  switch (error.kind) {
    case ImapErrc::bad:
    case ImapErrc::no:
    case ImapErrc::argument: return MailPullError{MailPullErrc::login, error.text};
    case ImapErrc::transport:
    case ImapErrc::closed:
    case ImapErrc::parse: break;
  }
  return MailPullError{MailPullErrc::connect, "during login: " + error.text};
}

namespace {

// The operation's own result, or a timeout error naming the step when `limit` passes
// first; the operation is then abandoned.
// Callers build it in a statement of its own, then await it: g++ 12 mishandles
// non-trivial temporaries inside a co_await expression.
template <class T>
asio::awaitable<PullResult<T>> with_cmd_timeout(const char* step, std::chrono::milliseconds limit,
                                                asio::awaitable<ImapResult<T>> op, MailPullErrc kind,
                                                std::string context) {
  auto done = co_await runtime::with_timeout(std::move(op), limit);
  if (!done) co_return std::unexpected(MailPullError{MailPullErrc::timeout, step});
  if (!*done) co_return std::unexpected(MailPullError{kind, context + done->error().text});
  if constexpr (std::is_void_v<T>) {
    co_return PullResult<void>{};
  } else {
    co_return std::move(**done);
  }
}

}  // namespace

PullSession::PullSession(ImapClient client, PullLimits limits)
    : client_(std::make_unique<ImapClient>(std::move(client))), limits_(limits) {}
PullSession::PullSession(PullSession&&) noexcept = default;
PullSession& PullSession::operator=(PullSession&&) noexcept = default;
PullSession::~PullSession() = default;

asio::awaitable<PullResult<void>> PullSession::select_inbox() {
  auto selecting = with_cmd_timeout("select", limits_.command, client_->select("INBOX"), MailPullErrc::select, {});
  auto selected = co_await std::move(selecting);
  if (!selected) co_return std::unexpected(selected.error());
  // A server that names no UIDVALIDITY is taken as 0.
  uid_validity_ = selected->value_or(0);
  co_return PullResult<void>{};
}

asio::awaitable<PullResult<std::vector<std::uint32_t>>> PullSession::search_unseen() {
  auto searching =
      with_cmd_timeout("uid search", limits_.command, client_->uid_search("UNSEEN"), MailPullErrc::search, {});
  co_return co_await std::move(searching);
}

asio::awaitable<PullResult<std::optional<std::string>>> PullSession::fetch_raw(std::uint32_t uid) {
  auto fetching = with_cmd_timeout("uid fetch", limits_.command, client_->uid_fetch_body(uid), MailPullErrc::fetch,
                                   fmt::format("uid {}: ", uid));
  co_return co_await std::move(fetching);
}

asio::awaitable<PullResult<void>> PullSession::mark_seen(std::uint32_t uid) {
  auto storing = with_cmd_timeout("uid store", limits_.command, client_->uid_store_seen(uid), MailPullErrc::store,
                                  fmt::format("uid {}: ", uid));
  co_return co_await std::move(storing);
}

asio::awaitable<void> PullSession::close() {
  auto logging_out = runtime::with_timeout(client_->logout(), limits_.command);
  (void)co_await std::move(logging_out);
  auto closing = runtime::with_timeout(client_->shutdown(), limits_.shutdown);
  (void)co_await std::move(closing);
}

asio::awaitable<PullResult<PullSession>> connect_and_login(const MailboxLease& lease, const PullSettings& settings) {
  std::optional<TlsOptions> tls;
  if (lease.use_tls) {
    tls = TlsOptions{lease.tls_verify, settings.ca_file};
    if (!lease.tls_verify) {
      log::warn("[mail-pull] 租约要求不校验 TLS 证书,按租约连接 mailbox={} host={}", lease.mailbox_address,
                lease.imap_host);
    }
  }
  auto connecting = runtime::with_timeout(MailStream::connect(lease.imap_host, lease.imap_port, tls),
                                         settings.limits.connect);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::unexpected(MailPullError{MailPullErrc::timeout, "connect"});
  if (!*stream) {
    const auto& error = stream->error();
    co_return std::unexpected(
        MailPullError{error.kind == ConnectErrc::tls ? MailPullErrc::tls : MailPullErrc::connect, error.text});
  }
  ImapClient client(std::move(**stream));
  auto logging_in = runtime::with_timeout(client.login(lease.username, lease.password), settings.limits.command);
  auto login = co_await std::move(logging_in);
  if (!login) co_return std::unexpected(MailPullError{MailPullErrc::timeout, "login"});
  if (!*login) co_return std::unexpected(map_login_error(login->error()));
  co_return PullSession(std::move(client), settings.limits);
}

asio::awaitable<PullResult<Pulled>> pull_unseen(const MailboxLease& lease, const PullSettings& settings,
                                                FailureBook& book) {
  auto session = co_await connect_and_login(lease, settings);
  if (!session) co_return std::unexpected(session.error());
  if (auto selected = co_await session->select_inbox(); !selected) co_return std::unexpected(selected.error());
  auto unseen = co_await session->search_unseen();
  if (!unseen) co_return std::unexpected(unseen.error());

  const auto validity = session->uid_validity();
  const MessageOrigin origin{lease.mailbox_address, lease.binding_id, validity};
  auto choice = book.choose(lease.binding_id, validity, std::move(*unseen), settings.limits.max_messages);
  Pulled pulled{std::move(*session), {}, {}};

  // Messages that never failed: a run of failures means the session is unwell.
  int in_row = 0;
  for (auto uid : choice.fresh) {
    auto raw = co_await pulled.session.fetch_raw(uid);
    if (!raw) {
      log::debug("[mail-pull] fetch failed mailbox={} error={}", lease.mailbox_address, raw.error().display());
      book.failed(lease.binding_id, validity, uid);
      if (++in_row >= settings.limits.fetch_failures_in_row) co_return std::unexpected(raw.error());
      pulled.skipped.push_back(uid);
      continue;
    }
    in_row = 0;
    if (!*raw) {
      book.failed(lease.binding_id, validity, uid);
      continue;
    }
    pulled.messages.push_back(fill_fetched_email(uid, **raw, origin, std::chrono::system_clock::now()));
  }
  // Messages that failed before, in the room left: the first failure among them ends
  // their turn, so they cost a pull at most one failed fetch.
  for (auto uid : choice.retry) {
    auto raw = co_await pulled.session.fetch_raw(uid);
    if (!raw) {
      log::debug("[mail-pull] fetch failed mailbox={} error={}", lease.mailbox_address, raw.error().display());
      book.failed(lease.binding_id, validity, uid);
      pulled.skipped.push_back(uid);
      break;
    }
    if (!*raw) {
      book.failed(lease.binding_id, validity, uid);
      continue;
    }
    pulled.messages.push_back(fill_fetched_email(uid, **raw, origin, std::chrono::system_clock::now()));
  }
  std::sort(pulled.messages.begin(), pulled.messages.end(),
            [](const FetchedEmail& a, const FetchedEmail& b) { return a.uid < b.uid; });
  co_return pulled;
}

}  // namespace vorlix::mail_pull
