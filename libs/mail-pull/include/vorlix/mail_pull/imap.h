#pragma once
// A small IMAP4rev1 client for pulling a mailbox: CAPABILITY, STARTTLS, LOGIN, SELECT,
// UID SEARCH, UID FETCH, UID STORE and LOGOUT, each read to its tagged completion, over
// plain TCP or TLS. Untagged lines other than those a command asks for (the greeting
// among them) are passed over. Every operation runs on the caller's executor; none has a
// time limit of its own (callers put one beside each wait).
//
// What the server sends is read through capped framing (ImapCaps): a line past its cap
// or a response past its cap ends the session; a message literal past its cap is read
// past without being kept and reported as too large. A session is over once anything
// unexpected happened: a command abandoned before its completion (cancelled, or its time
// limit passed), a completion under another tag, a transport or framing failure. Every
// later command on it fails with `ended` without touching the wire; the caller opens a
// new session. Tags start with a random prefix per session, so no text the server
// relays (a message body) can forge a completion; when the system's random source fails,
// the session is over from the start (its first command fails with `ended`).
//
//   auto stream = co_await MailStream::connect(host, port, TlsOptions{});
//   ImapClient imap(std::move(*stream));
//   if (auto ok = co_await imap.login(user, password); !ok) ...

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vorlix::mail_pull {

// How the server's certificate is checked.
struct TlsOptions {
  // Chain and host name are verified unless this is false.
  bool verify = true;
  // PEM certificates trusted instead of the system's store.
  std::optional<std::string> ca_file;
};

enum class ConnectErrc {
  tcp,  // resolving or connecting failed; the text is the system's
  tls,  // the TLS handshake failed (certificate refused among others); OpenSSL's text
};

struct ConnectError {
  ConnectErrc kind;
  std::string text;
};

// A byte stream to an IMAP server: plain TCP, or TLS over TCP.
class MailStream {
 public:
  // Resolves `host` and tries each address in turn; with `tls`, a TLS 1.2+ handshake
  // follows, sending `host` as the server name.
  static boost::asio::awaitable<std::expected<MailStream, ConnectError>> connect(std::string host, std::uint16_t port,
                                                                                 std::optional<TlsOptions> tls);

  MailStream(MailStream&&) noexcept;
  MailStream& operator=(MailStream&&) noexcept;
  ~MailStream();

  struct Impl;

 private:
  explicit MailStream(std::unique_ptr<Impl> impl);
  friend class ImapClient;
  std::unique_ptr<Impl> impl_;
};

enum class ImapErrc {
  transport,  // reading or writing failed
  bad,        // the command's tagged BAD
  no,         // the command's tagged NO
  closed,     // the server closed the connection (after BYE or without a word)
  parse,      // an answer that cannot be read, or not the one expected (a line past its cap among them)
  argument,   // refused before sending (an argument holding CR or LF)
  too_large,  // the message is over the message cap: read past, not kept; the session goes on
  tls,        // STARTTLS's handshake failed (the certificate refused among others)
  ended,      // the session is over (see above); nothing was sent
};

// What one server may send at most. A message over `message` is skipped and reported;
// a line or a response over its cap ends the session.
struct ImapCaps {
  std::size_t line = 16u << 20;                 // one line: a SEARCH answer of a huge mailbox fits
  std::uint64_t message = 64ull << 20;          // one literal (a whole message with its attachments)
  std::uint64_t response = (64ull + 32) << 20;  // one response: its lines and the literals kept
};

struct ImapError {
  ImapErrc kind;
  std::string text;  // the server's text for BAD and NO, else the client's
};

template <class T>
using ImapResult = std::expected<T, ImapError>;

class ImapClient {
 public:
  explicit ImapClient(MailStream stream, ImapCaps caps = {});
  ImapClient(ImapClient&&) noexcept;
  ImapClient& operator=(ImapClient&&) noexcept;
  ~ImapClient();

  // The server's capabilities (upper case), from CAPABILITY.
  boost::asio::awaitable<ImapResult<std::vector<std::string>>> capabilities();
  // The capabilities the server named unasked in a status response's "[CAPABILITY ...]"
  // code (its greeting among them), upper case, as far as responses have been read: the
  // greeting is read with the first command. Forgotten when TLS starts.
  const std::vector<std::string>& announced_capabilities() const;
  // STARTTLS, then the TLS handshake on the same connection with the certificate
  // checked as `tls` says and `host` as the server name. Bytes the server sent after its
  // STARTTLS answer and before the handshake end the session (they would be taken as
  // coming over TLS).
  boost::asio::awaitable<ImapResult<void>> starttls(std::string host, TlsOptions tls);
  // Both sent as quoted strings.
  boost::asio::awaitable<ImapResult<void>> login(std::string user, std::string password);
  // The mailbox's UIDVALIDITY, when the server named it.
  boost::asio::awaitable<ImapResult<std::optional<std::uint32_t>>> select(std::string mailbox);
  // UID SEARCH with `criteria` as written ("UNSEEN"); the UIDs in the server's order.
  boost::asio::awaitable<ImapResult<std::vector<std::uint32_t>>> uid_search(std::string criteria);
  // UID FETCH uid (UID BODY.PEEK[]): the whole message without setting \Seen, or
  // nothing when no answer carried the body of that UID.
  boost::asio::awaitable<ImapResult<std::optional<std::string>>> uid_fetch_body(std::uint32_t uid);
  // UID STORE uid +FLAGS (\Seen).
  boost::asio::awaitable<ImapResult<void>> uid_store_seen(std::uint32_t uid);
  // The same for several messages in one command (a UID set "3,5,8"); none: nothing sent.
  boost::asio::awaitable<ImapResult<void>> uid_store_seen(std::vector<std::uint32_t> uids);
  boost::asio::awaitable<ImapResult<void>> logout();
  // The stream's orderly close (TLS close_notify, or the sending side of TCP).
  boost::asio::awaitable<void> shutdown();

  // False once the session is over (see above).
  bool usable() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An argument as an IMAP quoted string: backslashes and double quotes escaped. A text
// holding CR or LF cannot be quoted.
std::optional<std::string> imap_quoted(std::string_view text);

}  // namespace vorlix::mail_pull
