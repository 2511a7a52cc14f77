// The one translation unit that instantiates Asio's sockets and TLS streams for IMAP.
#include "vorlix/mail_pull/imap.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "imap_syntax.h"
#include "vorlix/bounded_input/framed_reader.h"
#include "vorlix/text/ascii.h"
#include "vorlix/uuid/random.h"

namespace vorlix::mail_pull {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Item;
using detail::RawResponse;

namespace {
// Completion token for the Asio calls here: the error code comes back as the first tuple element
// instead of being thrown.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

namespace {

// Decides in start_tls whether the certificate is checked against an address or a DNS name.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// OpenSSL's reason, with the certificate check's own verdict when that was the cause.
std::string tls_error_text(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verdict));
  }
  return text;
}

// Builds the client context for one connection, TLS 1.2 at least. With a ca_file only that file is
// loaded as trust roots; without one the system's default paths are used.
std::expected<std::shared_ptr<ssl::context>, std::string> tls_context(const TlsOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  // Without verification no roots are loaded, so an unreadable ca_file is not noticed in this
  // mode.
  if (!options.verify) {
    context->set_verify_mode(ssl::verify_none, ec);
    return context;
  }
  if (options.ca_file) {
    context->load_verify_file(*options.ca_file, ec);
  } else {
    context->set_default_verify_paths(ec);
  }
  if (ec) return std::unexpected(ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  return context;
}

}  // namespace

// The connection behind a MailStream. The variant starts as a plain socket and start_tls turns it
// into a TLS stream once; nothing turns it back.
struct MailStream::Impl {
  explicit Impl(tcp::socket s) : stream(std::move(s)) {}

  // Declared before the stream: a TLS stream refers to its context.
  std::shared_ptr<ssl::context> context;
  std::variant<tcp::socket, ssl::stream<tcp::socket>> stream;

  // The variant is looked at on each call, so a reader set up before STARTTLS reads through TLS
  // afterwards without being told.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) {
    if (auto* plain = std::get_if<0>(&stream)) co_return co_await plain->async_read_some(buffer, kNoThrow);
    co_return co_await std::get<1>(stream).async_read_some(buffer, kNoThrow);
  }
  // Completes when the whole buffer is written or an error occurs. The caller keeps the buffer
  // alive until then.
  asio::awaitable<error_code> write(asio::const_buffer buffer) {
    if (auto* plain = std::get_if<0>(&stream)) {
      auto [ec, n] = co_await asio::async_write(*plain, buffer, kNoThrow);
      co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(std::get<1>(stream), buffer, kNoThrow);
    co_return ec;
  }
  // A plain connection closes its sending half; a TLS one exchanges the closing alert. Errors are
  // ignored, as the connection is being given up anyway.
  asio::awaitable<void> shutdown() {
    if (auto* plain = std::get_if<0>(&stream)) {
      error_code ignored;
      plain->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    (void)co_await std::get<1>(stream).async_shutdown(kNoThrow);
  }

  // TLS over the plain connection: the same checks whether the server was reached on its
  // TLS port or asked to start TLS on its plain one.
  asio::awaitable<std::expected<void, ConnectError>> start_tls(std::string host, TlsOptions tls) {
    // The context is made before the socket is touched, so a bad ca_file leaves the plain stream
    // as it was.
    auto made = tls_context(tls);
    if (!made) co_return std::unexpected(ConnectError{ConnectErrc::tls, made.error()});
    auto* plain = std::get_if<0>(&stream);
    if (plain == nullptr) co_return std::unexpected(ConnectError{ConnectErrc::tls, "TLS is already on"});
    // Moved out first because emplace destroys the variant's current alternative, the socket
    // itself, before it builds the TLS stream.
    tcp::socket socket = std::move(*plain);
    context = std::move(*made);
    auto& secure = stream.emplace<1>(std::move(socket), *context);
    SSL* ssl = secure.native_handle();
    const bool ip = is_ip_literal(host);
    // A server name is a DNS name; an address is never sent as one.
    if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (tls.verify) {
      // The expected name goes into the verification parameters before the handshake, so a
      // certificate for another name fails the handshake itself. Without this step a valid chain
      // for any host would do.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (named != 1) co_return std::unexpected(ConnectError{ConnectErrc::tls, "cannot check the certificate for " + host});
      // A wildcard must stand for a whole label; one that covers just part of a label does not
      // match.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    auto [handshake_error] = co_await secure.async_handshake(ssl::stream_base::client, kNoThrow);
    if (handshake_error) {
      // The verdict is added only when verification was asked for; otherwise it would name a cause
      // that did not stop the handshake.
      co_return std::unexpected(ConnectError{ConnectErrc::tls, tls_error_text(handshake_error, tls.verify ? ssl : nullptr)});
    }
    co_return std::expected<void, ConnectError>{};
  }
};

// The constructor and the special members are defined here because the unique_ptr needs the
// complete Impl to destroy it.
MailStream::MailStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;
MailStream::~MailStream() = default;

// Resolves the host, tries its addresses in turn until one connects and, if `tls` is given,
// completes the handshake before returning. Failures up to the connection are of kind tcp, later
// ones of kind tls.
asio::awaitable<std::expected<MailStream, ConnectError>> MailStream::connect(std::string host, std::uint16_t port,
                                                                             std::optional<TlsOptions> tls) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const std::string service = std::to_string(port);
  auto [resolve_error, addresses] = co_await resolver.async_resolve(host, service, kNoThrow);
  if (resolve_error) co_return std::unexpected(ConnectError{ConnectErrc::tcp, resolve_error.message()});
  tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, addresses, kNoThrow);
  if (connect_error) co_return std::unexpected(ConnectError{ConnectErrc::tcp, connect_error.message()});
  error_code ignored;
  // Commands are short lines that wait for an answer, so they should leave at once. A failure to
  // set the option only costs speed and is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  auto impl = std::make_unique<Impl>(std::move(socket));
  if (tls) {
    auto starting = impl->start_tls(host, *tls);
    if (auto started = co_await std::move(starting); !started) co_return std::unexpected(started.error());
  }
  co_return MailStream(std::move(impl));
}

// Writes an IMAP quoted string, with a backslash before each quote and backslash: a"b becomes
// "a\"b". A line break cannot stand in a quoted string and would end the command line, so it gives
// nothing.
std::optional<std::string> imap_quoted(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------

namespace {

ImapError parse_error(std::string what) { return ImapError{ImapErrc::parse, std::move(what)}; }

// An empty text is not a number, although all_of alone would say yes.
bool is_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return text::is_ascii_digit(c); });
}

}  // namespace

// State of one IMAP session, in which commands run one at a time. run() guards the session,
// exchange() sends a command and sorts the answers, and read_response() assembles each answer. The
// reader's callback holds `this`, so an Impl must not move; ImapClient keeps it behind a pointer
// for that reason. Once `over` is set, no further command is sent.
struct ImapClient::Impl {
  Impl(MailStream s, ImapCaps c)
      : stream(std::move(s)),
        caps(c),
        reader([this](asio::mutable_buffer buffer) { return stream.impl_->read_some(buffer); }),
        tag_prefix(random_tag_prefix()) {
    // Guessable tags would let a relayed text forge a completion: without its random
    // prefix the session is over before its first command, and nothing is sent.
    if (!tag_prefix) over = "no random tag prefix: " + tag_prefix.error().message();
  }

  MailStream stream;
  ImapCaps caps;
  // Buffers beyond the current line, which is why starttls has to look at what is left in it.
  bounded_input::FramedReader reader;
  std::expected<std::string, std::error_code> tag_prefix;
  // Added to the prefix, so each command of the session has its own tag.
  std::uint64_t next_tag = 1;
  std::optional<std::string> bye;  // the server's BYE text, once it sent one
  bool busy = false;               // a command is between its sending and its completion
  bool completed = false;          // the last command reached its own tagged completion
  std::optional<std::string> over;  // why the session is over, once it is
  std::vector<std::string> announced;  // from "[CAPABILITY ...]" codes, upper case

  // One response from the server.
  struct Response {
    enum class Kind { untagged, tagged, continuation } kind;
    std::string tag;
    // Once read_response returns, the first piece no longer holds the leading marker or tag.
    RawResponse raw;
  };

  // Eight random letters: a tag that a relayed text cannot know in advance.
  static std::expected<std::string, std::error_code> random_tag_prefix() {
    unsigned char bytes[8];
    if (auto filled = uuid::fill_random(bytes); !filled) return std::unexpected(filled.error());
    std::string out;
    for (unsigned char b : bytes) out += static_cast<char>('a' + b % 26);
    return out;
  }

  // Adds the BYE text if there was one, since it often says why the server hung up.
  ImapError closed_error() const {
    std::string text = "connection closed by the server";
    if (bye) text += ": " + *bye;
    return ImapError{ImapErrc::closed, std::move(text)};
  }

  ImapError input_error(const bounded_input::InputError& error) const {
    switch (error.kind) {
      case bounded_input::InputErrc::closed: return closed_error();
      case bounded_input::InputErrc::transport:
        // A peer that drops the connection without the TLS closing alert is reported as a close,
        // just like an end of stream on a plain connection.
        if (error.code == ssl::error::stream_truncated) return closed_error();
        return ImapError{ImapErrc::transport, error.text};
      case bounded_input::InputErrc::line_too_long:
      case bounded_input::InputErrc::block_too_large: break;
    }
    return parse_error("over the reader's cap: " + error.text);
  }

  // One response is a line, or several lines joined by literals. Each line that announces a
  // literal is followed by that literal and a further line, so there is one more piece than
  // literals, and literals and `dropped` have the same length.
  asio::awaitable<ImapResult<Response>> read_response() {
    Response response{Response::Kind::untagged, {}, {}};
    std::uint64_t total = 0;
    for (;;) {
      auto line = co_await reader.read_line(caps.line);
      if (!line) co_return std::unexpected(input_error(line.error()));
      total += line->size();
      // Bounds the sum of many short lines, which the cap on a single line would let through.
      if (total > caps.response) co_return std::unexpected(parse_error("a response over the cap"));
      auto size = detail::literal_size(*line);
      response.raw.pieces.push_back(std::move(*line));
      if (!size) break;
      // A literal is kept only if it fits both its own cap and what is left of the response's cap.
      if (*size > caps.message || total + *size > caps.response) {
        // Too large to keep: read past it so the session stays in step, keep nothing.
        if (auto skipped = co_await reader.skip(*size); !skipped) co_return std::unexpected(input_error(skipped.error()));
        // An empty literal holds the place so that pieces and literals still pair up. Its size in
        // `dropped` is above 0 and marks it as skipped; a kept literal has 0. Skipped bytes do not
        // count towards `total`.
        response.raw.literals.emplace_back();
        response.raw.dropped.push_back(*size);
        continue;
      }
      auto literal = co_await reader.read_block(*size, caps.message);
      if (!literal) co_return std::unexpected(input_error(literal.error()));
      total += *size;
      response.raw.literals.push_back(std::move(*literal));
      response.raw.dropped.push_back(0);
    }
    auto& first = response.raw.pieces.front();
    // "* 3 EXISTS" splits into the head "*" and the piece "3 EXISTS". A line without a space is
    // all head and leaves an empty piece.
    const auto space = first.find(' ');
    const auto head = first.substr(0, space);
    if (head == "*") {
      response.kind = Response::Kind::untagged;
    } else if (head == "+") {
      response.kind = Response::Kind::continuation;
    } else {
      response.kind = Response::Kind::tagged;
      response.tag = head;
    }
    first = space == std::string::npos ? std::string() : first.substr(space + 1);
    co_return response;
  }

  // "CAPABILITY IMAP4rev1 STARTTLS ..." inside a status response's brackets.
  void note_announced(std::string_view code) {
    constexpr std::string_view kName = "CAPABILITY";
    // The name must end there or be followed by a blank, so a longer word with the same beginning
    // is not taken for it.
    if (!text::starts_with_ascii_ci(code, kName) || (code.size() > kName.size() && code[kName.size()] != ' ')) return;
    // A new announcement replaces the earlier one as a whole.
    announced.clear();
    code.remove_prefix(kName.size());
    while (!code.empty()) {
      const auto start = code.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      code.remove_prefix(start);
      // For the last name find gives npos, and the minimum turns that into the rest of the text.
      const auto end = std::min(code.find(' '), code.size());
      std::string name(code.substr(0, end));
      for (auto& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      announced.push_back(std::move(name));
      code.remove_prefix(end);
    }
  }

  // Sends "<tag> <command>" and reads every response up to that tag's completion,
  // handing each untagged one to `on_untagged` (an error from it is kept and reported
  // once the command is complete, so the session stays in step).
  // Callers build the awaitable in a statement of its own and then await it: g++ 12
  // mishandles non-trivial temporaries inside a co_await expression.
  template <class OnUntagged>
  asio::awaitable<ImapResult<void>> run(std::string command, OnUntagged on_untagged) {
    // `busy` is still set here if an earlier run was destroyed while waiting, for example by a
    // timeout. Its answers may still be on the way and would be read as those of the next command,
    // so the session ends.
    if (busy && !over) over = "a command was abandoned before its completion";
    if (over) co_return std::unexpected(ImapError{ImapErrc::ended, "session ended: " + *over});
    busy = true;
    completed = false;
    // exchange takes the handler by reference; it lives in this coroutine's frame until the
    // exchange is done.
    auto exchanging = exchange(std::move(command), on_untagged);
    auto done = co_await std::move(exchanging);
    busy = false;
    // A command that reached its own tagged completion (OK, NO or BAD, even with an
    // answer line it could not use) leaves the session in step; anything else ends it.
    if (!done && !completed) over = done.error().text;
    co_return done;
  }

  template <class OnUntagged>
  asio::awaitable<ImapResult<void>> exchange(std::string command, OnUntagged& on_untagged) {
    // The prefix is present here: without one the constructor sets `over`, and run refuses before
    // it gets this far.
    const std::string tag = fmt::format("{}{}", *tag_prefix, next_tag++);
    // Held in the frame because the write refers to its bytes until it completes.
    const std::string line = tag + " " + command + "\r\n";
    if (auto ec = co_await stream.impl_->write(asio::buffer(line)); ec) {
      co_return std::unexpected(ImapError{ImapErrc::transport, ec.message()});
    }
    std::optional<ImapError> kept;
    for (;;) {
      auto response = co_await read_response();
      if (!response) co_return std::unexpected(response.error());
      // No command here sends a literal or waits for a go-ahead, so a continuation means the two
      // sides are out of step. `completed` stays false and run ends the session.
      if (response->kind == Response::Kind::continuation) {
        co_return std::unexpected(parse_error("a continuation request no command asked for"));
      }
      if (response->kind == Response::Kind::untagged) {
        auto status = detail::read_status(response->raw.pieces.front());
        // Reading goes on after a BYE, since a completion may still follow. If the connection
        // closes instead, closed_error uses the text.
        if (status && status->word == "BYE") {
          bye = status->text;
          continue;
        }
        if (status && (status->word == "OK" || status->word == "PREAUTH") && status->code) note_announced(*status->code);
        // The first error from the handler is kept, but a too_large error replaces it, so the
        // caller learns that the size was the cause.
        if (auto handled = on_untagged(response->raw); !handled && (!kept || handled.error().kind == ImapErrc::too_large)) {
          kept = handled.error();
        }
        continue;
      }
      // One command runs at a time, so another tag cannot belong to an earlier one that is still
      // open.
      if (response->tag != tag) {
        co_return std::unexpected(parse_error("a completion under another tag: " + response->tag));
      }
      auto status = detail::read_status(response->raw.pieces.front());
      if (!status) co_return std::unexpected(parse_error("unreadable completion: " + response->raw.pieces.front()));
      // Set before the outcome is judged, so run keeps the session usable after a NO or BAD.
      completed = status->word == "OK" || status->word == "NO" || status->word == "BAD";
      if (status->word == "NO") co_return std::unexpected(ImapError{ImapErrc::no, "NO " + status->text});
      if (status->word == "BAD") co_return std::unexpected(ImapError{ImapErrc::bad, "BAD " + status->text});
      if (status->word != "OK") co_return std::unexpected(parse_error("unexpected completion: " + status->word));
      // A handler's error counts only after an OK; a NO or BAD has been returned already.
      if (kept) co_return std::unexpected(*kept);
      co_return ImapResult<void>{};
    }
  }
};

ImapClient::ImapClient(MailStream stream, ImapCaps caps) : impl_(std::make_unique<Impl>(std::move(stream), caps)) {}
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;
ImapClient::~ImapClient() = default;

namespace {
// Handler for commands whose untagged answers carry nothing the caller needs.
ImapResult<void> pass(const RawResponse&) { return {}; }
}  // namespace

// Asks the server and collects the names in upper case. announced_capabilities() instead returns
// what the server offered unasked in a status code.
asio::awaitable<ImapResult<std::vector<std::string>>> ImapClient::capabilities() {
  std::vector<std::string> names;
  auto on_untagged = [&names](const RawResponse& raw) -> ImapResult<void> {
    const std::string_view first = raw.pieces.front();
    // Index 10 is the character just after the keyword.
    if (!text::starts_with_ascii_ci(first, "CAPABILITY") || (first.size() > 10 && first[10] != ' ')) return {};
    auto tokens = detail::tokenize(raw);
    if (!tokens) return std::unexpected(parse_error("unreadable CAPABILITY answer"));
    // Token 0 is the keyword itself.
    for (std::size_t i = 1; i < tokens->size(); ++i) {
      if ((*tokens)[i].kind != Item::Kind::atom) continue;
      std::string name = (*tokens)[i].value;
      for (auto& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      names.push_back(std::move(name));
    }
    return {};
  };
  auto running = impl_->run("CAPABILITY", on_untagged);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return names;
}

// The order matters: the server's OK first, then the check for early bytes, then the handshake. A
// NO or BAD returns before the last two and leaves the plain session usable.
asio::awaitable<ImapResult<void>> ImapClient::starttls(std::string host, TlsOptions tls) {
  auto running = impl_->run("STARTTLS", pass);
  if (auto done = co_await std::move(running); !done) co_return std::unexpected(done.error());
  // Bytes already buffered arrived unencrypted. The reader would hand them out after the handshake
  // as if they had come through TLS, so the session ends instead.
  if (impl_->reader.buffered() != 0) {
    impl_->over = "bytes sent after the STARTTLS answer, before TLS";
    co_return std::unexpected(parse_error(*impl_->over));
  }
  // What the server said before TLS is not to be trusted after it.
  impl_->announced.clear();
  auto starting = impl_->stream.impl_->start_tls(std::move(host), std::move(tls));
  auto started = co_await std::move(starting);
  if (!started) {
    // run saw a successful command and left the session open, so the failed handshake has to end
    // it here.
    impl_->over = "TLS could not be started: " + started.error().text;
    co_return std::unexpected(ImapError{ImapErrc::tls, started.error().text});
  }
  co_return ImapResult<void>{};
}

const std::vector<std::string>& ImapClient::announced_capabilities() const { return impl_->announced; }

// Also false after a command was abandoned, because `busy` then stays set although `over` is still
// empty until the next run.
bool ImapClient::usable() const { return !impl_->over && !impl_->busy; }

// Both arguments go out as quoted strings. One with a line break is refused before anything is
// sent, and the session stays usable. A refusal by the server comes back as a NO error.
asio::awaitable<ImapResult<void>> ImapClient::login(std::string user, std::string password) {
  auto quoted_user = imap_quoted(user);
  auto quoted_password = imap_quoted(password);
  if (!quoted_user || !quoted_password) {
    co_return std::unexpected(ImapError{ImapErrc::argument, "login argument holds a line break"});
  }
  auto running = impl_->run("LOGIN " + *quoted_user + " " + *quoted_password, pass);
  co_return co_await std::move(running);
}

// Returns the mailbox's UIDVALIDITY from a code such as [UIDVALIDITY 7], or nothing if the server
// opened the mailbox without naming one.
asio::awaitable<ImapResult<std::optional<std::uint32_t>>> ImapClient::select(std::string mailbox) {
  auto quoted = imap_quoted(mailbox);
  if (!quoted) co_return std::unexpected(ImapError{ImapErrc::argument, "mailbox name holds a line break"});
  std::optional<std::uint32_t> validity;
  auto on_untagged = [&validity](const RawResponse& raw) -> ImapResult<void> {
    auto status = detail::read_status(raw.pieces.front());
    if (!status || status->word != "OK" || !status->code) return {};
    const std::string_view code = *status->code;
    constexpr std::string_view kName = "UIDVALIDITY ";
    // The name ends in a blank and the code must be longer than it, so at least one character is
    // left to parse.
    if (code.size() > kName.size() && text::starts_with_ascii_ci(code, kName)) {
      validity = detail::parse_u32(code.substr(kName.size()));
      if (!validity) return std::unexpected(parse_error("unreadable UIDVALIDITY: " + std::string(code)));
    }
    return {};
  };
  auto running = impl_->run("SELECT " + *quoted, on_untagged);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return validity;
}

// The criteria go into the command as given, so they must already be in IMAP syntax without line
// breaks. Several SEARCH answers are joined in the order they arrive, and a bare SEARCH adds
// nothing.
asio::awaitable<ImapResult<std::vector<std::uint32_t>>> ImapClient::uid_search(std::string criteria) {
  std::vector<std::uint32_t> uids;
  auto on_untagged = [&uids](const RawResponse& raw) -> ImapResult<void> {
    const std::string_view first = raw.pieces.front();
    if (!text::starts_with_ascii_ci(first, "SEARCH") || (first.size() > 6 && first[6] != ' ')) return {};
    auto tokens = detail::tokenize(raw);
    if (!tokens) return std::unexpected(parse_error("unreadable SEARCH answer"));
    for (std::size_t i = 1; i < tokens->size(); ++i) {
      const auto& item = (*tokens)[i];
      auto uid = item.kind == Item::Kind::atom ? detail::parse_u32(item.value) : std::nullopt;
      // One unreadable entry fails the whole search instead of returning a list with gaps.
      if (!uid) return std::unexpected(parse_error("unreadable UID in SEARCH answer: " + item.value));
      uids.push_back(*uid);
    }
    return {};
  };
  auto running = impl_->run("UID SEARCH " + criteria, on_untagged);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return uids;
}

// Returns the whole message, or nothing when the server answers OK without this UID, as it does
// for a message that is gone. A message over the cap is a too_large error, and the session can go
// on with the next command.
asio::awaitable<ImapResult<std::optional<std::string>>> ImapClient::uid_fetch_body(std::uint32_t uid) {
  std::optional<std::string> body;
  auto on_untagged = [&body, uid, caps = impl_->caps](RawResponse& raw) -> ImapResult<void> {
    // "<n> FETCH (...)"
    const std::string_view first = raw.pieces.front();
    const auto space = first.find(' ');
    // Other untagged answers, such as "3 EXISTS", may arrive in between and are passed over.
    if (space == std::string_view::npos || !is_number(first.substr(0, space)) ||
        !text::starts_with_ascii_ci(first.substr(space + 1), "FETCH ")) {
      return {};
    }
    // The body moves from the wire's buffer to the caller without a copy.
    auto tokens = detail::tokenize_taking(raw);
    // The three tokens are the sequence number, the word FETCH and the list of items.
    if (!tokens || tokens->size() != 3 || (*tokens)[2].kind != Item::Kind::list) {
      return std::unexpected(parse_error("unreadable FETCH answer"));
    }
    auto& items = (*tokens)[2].items;
    // Items come as name and value in turn, so an odd count cannot be paired.
    if (items.size() % 2 != 0) return std::unexpected(parse_error("unreadable FETCH answer"));
    std::optional<std::uint32_t> seen_uid;
    Item* section = nullptr;
    for (std::size_t i = 0; i < items.size(); i += 2) {
      if (items[i].kind != Item::Kind::atom) return std::unexpected(parse_error("unreadable FETCH item"));
      const auto& name = items[i].value;
      auto& value = items[i + 1];
      if (text::iequals_ascii(name, "UID")) {
        seen_uid = value.kind == Item::Kind::atom ? detail::parse_u32(value.value) : std::nullopt;
        if (!seen_uid) return std::unexpected(parse_error("unreadable UID in FETCH answer"));
      } else if (text::iequals_ascii(name, "BODY[]")) {
        // Only remembered here: the UID may come after the body, and whose body it is can be
        // decided once the whole list is read.
        section = &value;
      }
    }
    // A server may report changes of other messages, or flags alone, in the same form. Those are
    // no error and must not replace the body.
    if (seen_uid != uid || section == nullptr) return {};
    // read_response skipped the literal, so there is no text to return, only the size for the
    // message.
    if (section->kind == Item::Kind::dropped) {
      body.reset();
      return std::unexpected(ImapError{ImapErrc::too_large, fmt::format("a message of {} bytes, over the cap of {}",
                                                                         section->value, caps.message)});
    }
    // NIL stands for no text and leaves `body` as it was; any other form is unreadable.
    if (section->kind == Item::Kind::string) {
      body = std::move(section->value);
    } else if (section->kind != Item::Kind::nil) {
      return std::unexpected(parse_error("unreadable BODY[] in FETCH answer"));
    }
    return {};
  };
  // PEEK fetches without setting the Seen flag, which stays a separate step through
  // uid_store_seen. The server answers under the name BODY[] without PEEK, which is why the
  // handler looks for that name.
  auto running = impl_->run(fmt::format("UID FETCH {} (UID BODY.PEEK[])", uid), on_untagged);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return body;
}

// "+FLAGS" adds the flag and leaves the message's other flags alone.
asio::awaitable<ImapResult<void>> ImapClient::uid_store_seen(std::uint32_t uid) {
  auto running = impl_->run(fmt::format("UID STORE {} +FLAGS (\\Seen)", uid), pass);
  co_return co_await std::move(running);
}

asio::awaitable<ImapResult<void>> ImapClient::uid_store_seen(std::vector<std::uint32_t> uids) {
  // An empty set would make a malformed command, so nothing is sent. UIDs 3, 5 and 9 go out as
  // "3,5,9" in a single command.
  if (uids.empty()) co_return ImapResult<void>{};
  auto running = impl_->run(fmt::format("UID STORE {} +FLAGS (\\Seen)", fmt::join(uids, ",")), pass);
  co_return co_await std::move(running);
}

// A close after the BYE counts as success, yet run has already ended the session by then, so
// usable() is false afterwards.
asio::awaitable<ImapResult<void>> ImapClient::logout() {
  auto running = impl_->run("LOGOUT", pass);
  auto done = co_await std::move(running);
  // Servers may close right after their BYE, before the completion.
  if (!done && done.error().kind == ImapErrc::closed && impl_->bye) co_return ImapResult<void>{};
  co_return done;
}

// Closes the connection without an IMAP command, so it also works on a session that is over.
asio::awaitable<void> ImapClient::shutdown() { co_await impl_->stream.impl_->shutdown(); }

}  // namespace vorlix::mail_pull
