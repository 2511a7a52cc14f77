#include "vorlix/mail_pull/puller.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vorlix/log/log.h"
#include "vorlix/mail_pull/cloud.h"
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
    case MailPullErrc::fetch:
    case MailPullErrc::too_large: prefix = "fetch"; break;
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
    case ImapErrc::parse:
    case ImapErrc::too_large:
    case ImapErrc::tls:
    case ImapErrc::ended: break;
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
  if (!*done) {
    const auto& error = done->error();
    co_return std::unexpected(MailPullError{error.kind == ImapErrc::too_large ? MailPullErrc::too_large : kind,
                                            context + error.text});
  }
  if constexpr (std::is_void_v<T>) {
    co_return PullResult<void>{};
  } else {
    co_return std::move(**done);
  }
}

}  // namespace

PullSession::PullSession(ImapClient client, MailboxLease lease, PullSettings settings)
    : client_(std::make_unique<ImapClient>(std::move(client))), lease_(std::move(lease)), settings_(std::move(settings)) {}
PullSession::PullSession(PullSession&&) noexcept = default;
PullSession& PullSession::operator=(PullSession&&) noexcept = default;
PullSession::~PullSession() = default;

asio::awaitable<PullResult<void>> PullSession::select_inbox() {
  auto selecting = with_cmd_timeout("select", settings_.limits.command, client_->select("INBOX"), MailPullErrc::select, {});
  auto selected = co_await std::move(selecting);
  if (!selected) co_return std::unexpected(selected.error());
  // A server that names no UIDVALIDITY is taken as 0.
  uid_validity_ = selected->value_or(0);
  co_return PullResult<void>{};
}

asio::awaitable<PullResult<std::vector<std::uint32_t>>> PullSession::search_unseen() {
  auto searching =
      with_cmd_timeout("uid search", settings_.limits.command, client_->uid_search("UNSEEN"), MailPullErrc::search, {});
  co_return co_await std::move(searching);
}

asio::awaitable<PullResult<void>> PullSession::ensure_open(MailPullErrc kind, std::string context) {
  if (client_ && client_->usable()) co_return PullResult<void>{};
  log::info("[mail-pull] IMAP 会话已结束,重新连接 mailbox={}", lease_.mailbox_address);
  // The old connection is out of step: closed at once, never spoken to again.
  client_.reset();
  ++reopened_;
  auto opening = connect_and_login(lease_, settings_);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(MailPullError{kind, context + "reconnect: " + opened.error().display()});
  const auto validity = uid_validity_;
  const auto count = reopened_;
  *this = std::move(*opened);
  reopened_ = count;
  if (auto selected = co_await select_inbox(); !selected) {
    client_.reset();
    uid_validity_ = validity;
    co_return std::unexpected(MailPullError{kind, context + "reconnect: " + selected.error().display()});
  }
  if (uid_validity_ != validity) {
    // The UIDs in hand name other messages now: this pull goes no further on them.
    client_.reset();
    uid_validity_ = validity;
    co_return std::unexpected(MailPullError{kind, context + "reconnect: INBOX was renumbered (UIDVALIDITY changed)"});
  }
  co_return PullResult<void>{};
}

asio::awaitable<PullResult<std::optional<std::string>>> PullSession::fetch_raw(std::uint32_t uid) {
  auto opening = ensure_open(MailPullErrc::fetch, fmt::format("uid {}: ", uid));
  if (auto open = co_await std::move(opening); !open) co_return std::unexpected(open.error());
  auto fetching = with_cmd_timeout("uid fetch", settings_.limits.command, client_->uid_fetch_body(uid), MailPullErrc::fetch,
                                   fmt::format("uid {}: ", uid));
  co_return co_await std::move(fetching);
}

asio::awaitable<PullResult<void>> PullSession::mark_seen(std::uint32_t uid) {
  auto opening = ensure_open(MailPullErrc::store, fmt::format("uid {}: ", uid));
  if (auto open = co_await std::move(opening); !open) co_return std::unexpected(open.error());
  auto storing = with_cmd_timeout("uid store", settings_.limits.command, client_->uid_store_seen(uid), MailPullErrc::store,
                                  fmt::format("uid {}: ", uid));
  co_return co_await std::move(storing);
}

asio::awaitable<PullResult<void>> PullSession::mark_seen(std::vector<std::uint32_t> uids) {
  if (uids.empty()) co_return PullResult<void>{};
  const auto context = fmt::format("uid {}: ", uids.front());
  auto opening = ensure_open(MailPullErrc::store, context);
  if (auto open = co_await std::move(opening); !open) co_return std::unexpected(open.error());
  auto storing = with_cmd_timeout("uid store", settings_.limits.command, client_->uid_store_seen(std::move(uids)),
                                  MailPullErrc::store, context);
  co_return co_await std::move(storing);
}

asio::awaitable<void> PullSession::close() {
  if (!client_) co_return;
  // A session out of step gets no LOGOUT: its connection is only closed.
  if (!client_->usable()) {
    auto closing = runtime::with_timeout(client_->shutdown(), settings_.limits.shutdown);
    (void)co_await std::move(closing);
    co_return;
  }
  auto logging_out = runtime::with_timeout(client_->logout(), settings_.limits.command);
  (void)co_await std::move(logging_out);
  auto closing = runtime::with_timeout(client_->shutdown(), settings_.limits.shutdown);
  (void)co_await std::move(closing);
}

namespace {

bool offers(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

// On a plain connection, before LOGIN: TLS when the server offers it, else LOGIN in clear
// only when the server allows it and never offered encryption before.
asio::awaitable<PullResult<void>> secure_plain(ImapClient& client, const MailboxLease& lease,
                                               const PullSettings& settings) {
  auto asking = client.capabilities();
  auto answered = co_await std::move(asking);
  std::vector<std::string> capabilities;
  if (answered) {
    capabilities = std::move(*answered);
  } else if (answered.error().kind != ImapErrc::bad && answered.error().kind != ImapErrc::no) {
    co_return std::unexpected(map_login_error(answered.error()));
  }
  // A server that cannot name its capabilities may still have named them in its greeting;
  // an offer made either way counts.
  const auto& announced = client.announced_capabilities();
  capabilities.insert(capabilities.end(), announced.begin(), announced.end());
  const bool starttls = offers(capabilities, "STARTTLS");
  const bool login_disabled = offers(capabilities, "LOGINDISABLED");
  if ((starttls || login_disabled) && settings.secure_servers) {
    settings.secure_servers->offered(lease.imap_host, lease.imap_port);
  }
  if (starttls) {
    auto starting = client.starttls(lease.imap_host, TlsOptions{lease.tls_verify, settings.ca_file});
    auto started = co_await std::move(starting);
    if (!started) {
      if (started.error().kind == ImapErrc::tls) co_return std::unexpected(MailPullError{MailPullErrc::tls, started.error().text});
      co_return std::unexpected(map_login_error(started.error()));
    }
    co_return PullResult<void>{};
  }
  if (login_disabled) {
    co_return std::unexpected(MailPullError{
        MailPullErrc::login, "the server refuses LOGIN without encryption (LOGINDISABLED) and offers no STARTTLS"});
  }
  // The same server offered encryption before: an offer gone missing is what someone in
  // the path who strips it looks like, so the password is not sent.
  if (settings.secure_servers && settings.secure_servers->known(lease.imap_host, lease.imap_port)) {
    co_return std::unexpected(MailPullError{
        MailPullErrc::tls, "the server offered STARTTLS before and offers no encryption now; not logging in in clear"});
  }
  log::warn("[mail-pull] 邮件服务器不提供加密(无 TLS、无 STARTTLS),密码以明文发送 mailbox={} host={}",
            lease.mailbox_address, lease.imap_host);
  co_return PullResult<void>{};
}

}  // namespace

asio::awaitable<PullResult<PullSession>> connect_and_login(const MailboxLease& lease, const PullSettings& settings) {
  // Refused before anything is sent: a line break would end the command early.
  if (!imap_quoted(lease.username) || !imap_quoted(lease.password)) {
    co_return std::unexpected(MailPullError{MailPullErrc::login, "login argument holds a line break"});
  }
  std::optional<TlsOptions> tls;
  if (lease.use_tls) tls = TlsOptions{lease.tls_verify, settings.ca_file};
  if (!lease.tls_verify) {
    log::warn("[mail-pull] 租约要求不校验 TLS 证书,按租约连接 mailbox={} host={}", lease.mailbox_address,
              lease.imap_host);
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
  ImapClient client(std::move(**stream), settings.caps);
  if (!lease.use_tls) {
    auto securing = runtime::with_timeout(secure_plain(client, lease, settings), settings.limits.command);
    auto secured = co_await std::move(securing);
    if (!secured) co_return std::unexpected(MailPullError{MailPullErrc::timeout, "login"});
    if (!*secured) co_return std::unexpected(secured->error());
  }
  auto logging_in = runtime::with_timeout(client.login(lease.username, lease.password), settings.limits.command);
  auto login = co_await std::move(logging_in);
  if (!login) co_return std::unexpected(MailPullError{MailPullErrc::timeout, "login"});
  if (!*login) co_return std::unexpected(map_login_error(login->error()));
  co_return PullSession(std::move(client), lease, settings);
}

namespace {

// What one round has taken so far, against the bytes the pull may hold.
class RoundFill {
 public:
  RoundFill(const MessageOrigin& origin, FailureBook& book, std::size_t held, std::size_t held_limit)
      : origin_(origin), book_(book), held_(held), held_limit_(held_limit) {}

  // The pull holds enough; with nothing held at all one message is always taken.
  bool full() const {
    const auto holding = held_ + round_.bytes;
    return holding > 0 && holding >= held_limit_;
  }
  void keep(std::uint32_t uid, std::string raw) {
    auto message = fetched_email_of(uid, std::move(raw), origin_, std::chrono::system_clock::now());
    round_.bytes += ingest_size(message);
    round_.messages.push_back(std::move(message));
  }
  void failed(std::uint32_t uid) { book_.failed(origin_.binding_id, origin_.uid_validity, uid); }
  void skipped(std::uint32_t uid) {
    failed(uid);
    round_.skipped.push_back(uid);
  }
  // A message over the cap is read past and reported; it says nothing about the session.
  void oversized(std::uint32_t uid, const MailPullError& error) {
    log::warn("[mail-pull] 邮件超过大小上限,已跳过(留 UNSEEN) mailbox={} uid={} error={}", origin_.mailbox_address, uid,
              error.display());
    failed(uid);
    round_.oversized.push_back(uid);
  }
  Round& round() { return round_; }
  const MessageOrigin& origin() const { return origin_; }

 private:
  MessageOrigin origin_;
  FailureBook& book_;
  std::size_t held_;
  std::size_t held_limit_;
  Round round_;
};

// Messages that never failed: a run of failures means the session is unwell.
asio::awaitable<PullResult<void>> fetch_fresh(PullSession& session, const std::vector<std::uint32_t>& uids,
                                              int failures_in_row, RoundFill& fill) {
  int in_row = 0;
  for (auto uid : uids) {
    if (fill.full()) {
      // The rest wait for the next round, once the cloud has taken what is held.
      fill.round().more = true;
      break;
    }
    auto raw = co_await session.fetch_raw(uid);
    if (!raw && raw.error().kind == MailPullErrc::too_large) {
      fill.oversized(uid, raw.error());
      continue;
    }
    if (!raw) {
      log::debug("[mail-pull] fetch failed mailbox={} error={}", fill.origin().mailbox_address, raw.error().display());
      if (++in_row >= failures_in_row) {
        fill.failed(uid);
        co_return std::unexpected(raw.error());
      }
      fill.skipped(uid);
      continue;
    }
    in_row = 0;
    if (!*raw) {
      fill.failed(uid);
      continue;
    }
    fill.keep(uid, std::move(**raw));
  }
  co_return PullResult<void>{};
}

// Messages that failed before, in the room left: the first failure among them ends
// their turn, so they cost a pull at most one failed fetch.
asio::awaitable<void> fetch_retries(PullSession& session, const std::vector<std::uint32_t>& uids, RoundFill& fill) {
  for (auto uid : uids) {
    if (fill.full()) break;
    auto raw = co_await session.fetch_raw(uid);
    if (!raw && raw.error().kind == MailPullErrc::too_large) {
      fill.oversized(uid, raw.error());
      continue;
    }
    if (!raw) {
      log::debug("[mail-pull] fetch failed mailbox={} error={}", fill.origin().mailbox_address, raw.error().display());
      fill.skipped(uid);
      break;
    }
    if (!*raw) {
      fill.failed(uid);
      continue;
    }
    fill.keep(uid, std::move(**raw));
  }
}

}  // namespace

asio::awaitable<PullResult<Round>> pull_round(PullSession& session, const MailboxLease& lease,
                                              const PullSettings& settings, FailureBook& book, bool first,
                                              std::vector<std::uint32_t> in_flight, std::size_t held) {
  auto unseen = co_await session.search_unseen();
  if (!unseen) co_return std::unexpected(unseen.error());
  if (!in_flight.empty()) {
    std::sort(in_flight.begin(), in_flight.end());
    std::erase_if(*unseen, [&](std::uint32_t uid) { return std::binary_search(in_flight.begin(), in_flight.end(), uid); });
  }

  const auto validity = session.uid_validity();
  const MessageOrigin origin{lease.mailbox_address, lease.binding_id, validity};
  auto choice = book.choose(lease.binding_id, validity, std::move(*unseen), settings.limits.max_messages, first);
  RoundFill fill(origin, book, held, settings.limits.held_bytes);
  fill.round().more = choice.fresh_left > 0;
  auto fresh = co_await fetch_fresh(session, choice.fresh, settings.limits.fetch_failures_in_row, fill);
  if (!fresh) co_return std::unexpected(fresh.error());
  co_await fetch_retries(session, choice.retry, fill);
  Round pulled = std::move(fill.round());
  std::sort(pulled.messages.begin(), pulled.messages.end(),
            [](const FetchedEmail& a, const FetchedEmail& b) { return a.uid < b.uid; });
  co_return pulled;
}

asio::awaitable<PullResult<Pulled>> pull_unseen(const MailboxLease& lease, const PullSettings& settings,
                                                FailureBook& book) {
  auto session = co_await connect_and_login(lease, settings);
  if (!session) co_return std::unexpected(session.error());
  if (auto selected = co_await session->select_inbox(); !selected) co_return std::unexpected(selected.error());
  auto rounding = pull_round(*session, lease, settings, book);
  auto round = co_await std::move(rounding);
  if (!round) co_return std::unexpected(round.error());
  co_return Pulled{std::move(*session), std::move(*round)};
}

}  // namespace vorlix::mail_pull
