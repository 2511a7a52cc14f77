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

#include "imap_syntax.h"
#include "vorlix/text/ascii.h"

namespace vorlix::mail_pull {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Item;
using detail::RawResponse;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

struct MailStream::Impl {
  explicit Impl(tcp::socket s) : stream(std::move(s)) {}
  Impl(std::shared_ptr<ssl::context> c, tcp::socket s) : context(std::move(c)), stream(std::in_place_index<1>, std::move(s), *context) {}

  // Declared before the stream: a TLS stream refers to its context.
  std::shared_ptr<ssl::context> context;
  std::variant<tcp::socket, ssl::stream<tcp::socket>> stream;

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) {
    if (auto* plain = std::get_if<0>(&stream)) co_return co_await plain->async_read_some(buffer, kNoThrow);
    co_return co_await std::get<1>(stream).async_read_some(buffer, kNoThrow);
  }
  asio::awaitable<error_code> write(asio::const_buffer buffer) {
    if (auto* plain = std::get_if<0>(&stream)) {
      auto [ec, n] = co_await asio::async_write(*plain, buffer, kNoThrow);
      co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(std::get<1>(stream), buffer, kNoThrow);
    co_return ec;
  }
  asio::awaitable<void> shutdown() {
    if (auto* plain = std::get_if<0>(&stream)) {
      error_code ignored;
      plain->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    (void)co_await std::get<1>(stream).async_shutdown(kNoThrow);
  }
};

MailStream::MailStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;
MailStream::~MailStream() = default;

namespace {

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

std::expected<std::shared_ptr<ssl::context>, std::string> tls_context(const TlsOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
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
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) co_return MailStream(std::make_unique<Impl>(std::move(socket)));

  auto context = tls_context(*tls);
  if (!context) co_return std::unexpected(ConnectError{ConnectErrc::tls, context.error()});
  auto impl = std::make_unique<Impl>(std::move(*context), std::move(socket));
  auto& stream = std::get<1>(impl->stream);
  SSL* ssl = stream.native_handle();
  const bool ip = is_ip_literal(host);
  // A server name is a DNS name; an address is never sent as one.
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (tls->verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) co_return std::unexpected(ConnectError{ConnectErrc::tls, "cannot check the certificate for " + host});
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (handshake_error) {
    co_return std::unexpected(ConnectError{ConnectErrc::tls, tls_error_text(handshake_error, tls->verify ? ssl : nullptr)});
  }
  co_return MailStream(std::move(impl));
}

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

bool is_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return text::is_ascii_digit(c); });
}

}  // namespace

struct ImapClient::Impl {
  explicit Impl(MailStream s) : stream(std::move(s)) {}

  MailStream stream;
  std::string in;              // bytes read and not yet consumed
  std::uint64_t next_tag = 1;
  std::optional<std::string> bye;  // the server's BYE text, once it sent one

  // One response from the server.
  struct Response {
    enum class Kind { untagged, tagged, continuation } kind;
    std::string tag;
    RawResponse raw;
  };

  ImapError closed_error() const {
    std::string text = "connection closed by the server";
    if (bye) text += ": " + *bye;
    return ImapError{ImapErrc::closed, std::move(text)};
  }

  asio::awaitable<ImapResult<void>> fill() {
    const auto old = in.size();
    in.resize(old + kReadChunk);
    auto [ec, n] = co_await stream.impl_->read_some(asio::buffer(in.data() + old, kReadChunk));
    in.resize(old + n);
    if (ec == asio::error::eof || (ec == ssl::error::stream_truncated) || (!ec && n == 0)) co_return std::unexpected(closed_error());
    if (ec) co_return std::unexpected(ImapError{ImapErrc::transport, ec.message()});
    co_return ImapResult<void>{};
  }

  // One line without its line end (CR LF, or a bare LF from a lax server).
  asio::awaitable<ImapResult<std::string>> read_line() {
    std::size_t searched = 0;
    for (;;) {
      const auto nl = in.find('\n', searched);
      if (nl != std::string::npos) {
        std::string line = in.substr(0, nl);
        if (line.ends_with('\r')) line.pop_back();
        in.erase(0, nl + 1);
        co_return line;
      }
      searched = in.size();
      if (auto more = co_await fill(); !more) co_return std::unexpected(more.error());
    }
  }

  asio::awaitable<ImapResult<std::string>> read_exactly(std::uint64_t size) {
    std::string out;
    // The announced size is the server's word: memory grows only as bytes arrive.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 4u << 20)));
    while (out.size() < size) {
      if (in.empty()) {
        if (auto more = co_await fill(); !more) co_return std::unexpected(more.error());
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size - out.size(), in.size()));
      out.append(in, 0, take);
      in.erase(0, take);
    }
    co_return out;
  }

  asio::awaitable<ImapResult<Response>> read_response() {
    Response response{Response::Kind::untagged, {}, {}};
    for (;;) {
      auto line = co_await read_line();
      if (!line) co_return std::unexpected(line.error());
      auto size = detail::literal_size(*line);
      response.raw.pieces.push_back(std::move(*line));
      if (!size) break;
      auto literal = co_await read_exactly(*size);
      if (!literal) co_return std::unexpected(literal.error());
      response.raw.literals.push_back(std::move(*literal));
    }
    auto& first = response.raw.pieces.front();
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

  // Sends "<tag> <command>" and reads every response up to that tag's completion,
  // handing each untagged one to `on_untagged` (an error from it is kept and reported
  // once the command is complete, so the session stays in step).
  // Callers build the awaitable in a statement of its own and then await it: g++ 12
  // mishandles non-trivial temporaries inside a co_await expression.
  template <class OnUntagged>
  asio::awaitable<ImapResult<void>> run(std::string command, OnUntagged on_untagged) {
    const std::string tag = fmt::format("A{}", next_tag++);
    const std::string line = tag + " " + command + "\r\n";
    if (auto ec = co_await stream.impl_->write(asio::buffer(line)); ec) {
      co_return std::unexpected(ImapError{ImapErrc::transport, ec.message()});
    }
    std::optional<ImapError> kept;
    for (;;) {
      auto response = co_await read_response();
      if (!response) co_return std::unexpected(response.error());
      if (response->kind == Response::Kind::continuation) continue;
      if (response->kind == Response::Kind::untagged) {
        if (auto status = detail::read_status(response->raw.pieces.front()); status && status->word == "BYE") {
          bye = status->text;
          continue;
        }
        if (auto handled = on_untagged(response->raw); !handled && !kept) kept = handled.error();
        continue;
      }
      // A completion of an earlier command that was given up on (its limit passed).
      if (response->tag != tag) continue;
      auto status = detail::read_status(response->raw.pieces.front());
      if (!status) co_return std::unexpected(parse_error("unreadable completion: " + response->raw.pieces.front()));
      if (status->word == "NO") co_return std::unexpected(ImapError{ImapErrc::no, "NO " + status->text});
      if (status->word == "BAD") co_return std::unexpected(ImapError{ImapErrc::bad, "BAD " + status->text});
      if (status->word != "OK") co_return std::unexpected(parse_error("unexpected completion: " + status->word));
      if (kept) co_return std::unexpected(*kept);
      co_return ImapResult<void>{};
    }
  }
};

ImapClient::ImapClient(MailStream stream) : impl_(std::make_unique<Impl>(std::move(stream))) {}
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;
ImapClient::~ImapClient() = default;

namespace {
ImapResult<void> pass(const RawResponse&) { return {}; }
}  // namespace

asio::awaitable<ImapResult<void>> ImapClient::login(std::string user, std::string password) {
  auto quoted_user = imap_quoted(user);
  auto quoted_password = imap_quoted(password);
  if (!quoted_user || !quoted_password) {
    co_return std::unexpected(ImapError{ImapErrc::argument, "login argument holds a line break"});
  }
  auto running = impl_->run("LOGIN " + *quoted_user + " " + *quoted_password, pass);
  co_return co_await std::move(running);
}

asio::awaitable<ImapResult<std::optional<std::uint32_t>>> ImapClient::select(std::string mailbox) {
  auto quoted = imap_quoted(mailbox);
  if (!quoted) co_return std::unexpected(ImapError{ImapErrc::argument, "mailbox name holds a line break"});
  std::optional<std::uint32_t> validity;
  auto on_untagged = [&validity](const RawResponse& raw) -> ImapResult<void> {
    auto status = detail::read_status(raw.pieces.front());
    if (!status || status->word != "OK" || !status->code) return {};
    const std::string_view code = *status->code;
    constexpr std::string_view kName = "UIDVALIDITY ";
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

asio::awaitable<ImapResult<std::optional<std::string>>> ImapClient::uid_fetch_body(std::uint32_t uid) {
  std::optional<std::string> body;
  auto on_untagged = [&body, uid](const RawResponse& raw) -> ImapResult<void> {
    // "<n> FETCH (...)"
    const std::string_view first = raw.pieces.front();
    const auto space = first.find(' ');
    if (space == std::string_view::npos || !is_number(first.substr(0, space)) ||
        !text::starts_with_ascii_ci(first.substr(space + 1), "FETCH ")) {
      return {};
    }
    auto tokens = detail::tokenize(raw);
    if (!tokens || tokens->size() != 3 || (*tokens)[2].kind != Item::Kind::list) {
      return std::unexpected(parse_error("unreadable FETCH answer"));
    }
    const auto& items = (*tokens)[2].items;
    if (items.size() % 2 != 0) return std::unexpected(parse_error("unreadable FETCH answer"));
    std::optional<std::uint32_t> seen_uid;
    const Item* section = nullptr;
    for (std::size_t i = 0; i < items.size(); i += 2) {
      if (items[i].kind != Item::Kind::atom) return std::unexpected(parse_error("unreadable FETCH item"));
      const auto& name = items[i].value;
      const auto& value = items[i + 1];
      if (text::iequals_ascii(name, "UID")) {
        seen_uid = value.kind == Item::Kind::atom ? detail::parse_u32(value.value) : std::nullopt;
        if (!seen_uid) return std::unexpected(parse_error("unreadable UID in FETCH answer"));
      } else if (text::iequals_ascii(name, "BODY[]")) {
        section = &value;
      }
    }
    if (seen_uid != uid || section == nullptr) return {};
    if (section->kind == Item::Kind::string) {
      body = section->value;
    } else if (section->kind != Item::Kind::nil) {
      return std::unexpected(parse_error("unreadable BODY[] in FETCH answer"));
    }
    return {};
  };
  auto running = impl_->run(fmt::format("UID FETCH {} (UID BODY.PEEK[])", uid), on_untagged);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return body;
}

asio::awaitable<ImapResult<void>> ImapClient::uid_store_seen(std::uint32_t uid) {
  auto running = impl_->run(fmt::format("UID STORE {} +FLAGS (\\Seen)", uid), pass);
  co_return co_await std::move(running);
}

asio::awaitable<ImapResult<void>> ImapClient::logout() {
  auto running = impl_->run("LOGOUT", pass);
  auto done = co_await std::move(running);
  // Servers may close right after their BYE, before the completion.
  if (!done && done.error().kind == ImapErrc::closed && impl_->bye) co_return ImapResult<void>{};
  co_return done;
}

asio::awaitable<void> ImapClient::shutdown() { co_await impl_->stream.impl_->shutdown(); }

}  // namespace vorlix::mail_pull
