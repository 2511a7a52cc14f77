// The one place the WebSocket layer is instantiated: Beast's client over TCP or TLS,
// every operation funnelled through one strand per connection. Connecting, sending and
// closing are bounded by the TCP stream's own timeouts; a wait for the next frame has
// a deadline of its own, because the read it starts may outlive it.

#include "vorlix/cdp/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "frame_cap.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/on_strand.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/uuid/random.h"
#include "no_throw.h"

namespace vorlix::cdp {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

struct Target {
  bool tls = false;
  std::string host;         // to resolve, without brackets
  std::uint16_t port = 0;   // explicit or the scheme's default
  std::string host_header;  // host[:port] as written
  std::string path;         // path and query, "/" at least
};

// Decimal digits naming 0..65535; a larger number is refused, never wrapped.
std::optional<std::uint16_t> port_number(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("URL error: " + parsed.error().message());
  Target target;
  if (parsed->scheme_id() == boost::urls::scheme::ws) {
    target.tls = false;
  } else if (parsed->scheme_id() == boost::urls::scheme::wss) {
    target.tls = true;
  } else {
    return fail("URL error: URL scheme not supported");
  }
  target.host = parsed->host_address();
  if (!parsed->has_authority() || target.host.empty()) return fail("URL error: No host name in the URL");
  if (parsed->has_port()) {
    auto port = port_number(parsed->port());
    if (!port) return fail("URL error: invalid port number");
    target.port = *port;
  } else {
    target.port = target.tls ? 443 : 80;
  }
  target.host_header = parsed->encoded_host_and_port();
  target.path = parsed->encoded_target();
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return target;
}

// Each TLS connection has a context of its own, with the system's trust store as it is
// when the connection is made.
ssl::context client_tls_context() {
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  return context;
}

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == beast::error::timeout || ec == ssl::error::stream_truncated;
}

std::string timeout_text() { return error_code(beast::error::timeout).message(); }

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(asio::any_io_executor strand_, SocketLimits limits_) : strand(strand_), limits(limits_), wake(strand_) {}
  virtual ~Impl() = default;

  asio::any_io_executor strand;
  SocketLimits limits;
  asio::steady_timer wake;  // woken by a finished read, or by the waiter's deadline
  bool reading = false;     // a read is under way (it may outlive the wait that started it)
  bool ended = false;       // the stream is finished; further reads report `end`
  std::optional<Incoming> mailbox;
  Watch watch;              // set while a call waits for the next message
  bool watched = false;     // that watch saw the first bytes of the message being read
  std::string spare;        // storage handed back for the next message

  // TCP, TLS and the upgrade, all before `deadline`.
  virtual asio::awaitable<error_code> open(const Target& target, std::vector<tcp::endpoint> endpoints,
                                           Clock::time_point deadline) = 0;
  virtual void start_read() = 0;
  // One text frame within the send limit.
  virtual asio::awaitable<error_code> write_text(const std::string& payload) = 0;
  // Bytes straight onto the stream under the frames, within the close limit.
  virtual asio::awaitable<error_code> write_raw(asio::const_buffer bytes) = 0;
  virtual void drop() = 0;

  void deliver(Incoming incoming) {
    reading = false;
    mailbox = std::move(incoming);
    wake.cancel();
  }
};

namespace {

// Everything here runs on the connection's strand. The TCP stream's timer closes the
// socket when a step passes its limit, and the step fails with the stream's timeout
// error ("The socket was closed due to a timeout").
template <class Stream>
struct ImplOf final : WebSocket::Impl {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  ImplOf(asio::any_io_executor strand_, SocketLimits limits_)
      : Impl(strand_, limits_), ws(make_stream(strand_, limits_, tls_ctx)) {}

  template <class Context>
  static websocket::stream<detail::FrameCap<Stream>> make_stream(asio::any_io_executor strand, SocketLimits limits,
                                                                 Context& context) {
    if constexpr (kTls) {
      return websocket::stream<detail::FrameCap<Stream>>(limits.max_frame, strand, context);
    } else {
      return websocket::stream<detail::FrameCap<Stream>>(limits.max_frame, strand);
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws); }

  asio::awaitable<error_code> open(const Target& target, std::vector<tcp::endpoint> endpoints,
                                   Clock::time_point deadline) override {
    // The WebSocket layer's own timeouts stay off until the upgrade is done, so the
    // stream's deadline covers the upgrade as well.
    lowest().expires_at(deadline);
    if (auto [ec, ep] = co_await lowest().async_connect(endpoints, kNoThrow); ec) co_return ec;
    if constexpr (kTls) {
      auto& tls = ws.next_layer().next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
        co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(target.host));
      if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kNoThrow); ec) co_return ec;
    }
    // A plain handshake: the layer's own User-Agent is left out.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws.read_message_max(limits.max_message);
    ws.auto_fragment(false);  // one frame per request, as DevTools peers expect
    if (auto [ec] = co_await ws.async_handshake(target.host_header, target.path, kNoThrow); ec) co_return ec;
    lowest().expires_never();
    // Bounds the teardown after a close frame from the peer.
    ws.set_option(websocket::stream_base::timeout{limits.close, websocket::stream_base::none(), false});
    co_return error_code{};
  }

  // The message is read straight into the string that is handed out, piece by piece as
  // the socket has it: the frames' payload lands in it once, room for the rest of a
  // frame is made at once (without clearing it) as soon as its header is known, and
  // nothing is copied after the read. The string is the one handed back last, so a
  // connection reading reply after reply keeps reusing one buffer.
  void start_read() override {
    reading = true;
    if (message.capacity() < spare.capacity()) message.swap(spare);
    spare = std::string();
    // All of the kept storage is room for the message; its old bytes are overwritten.
    message.resize_and_overwrite(message.capacity(), [](char*, std::size_t n) { return n; });
    have = 0;
    watched = false;
    read_piece();
  }

  void read_piece() {
    constexpr std::size_t kPiece = 4096;
    const std::size_t want = std::max(ws.read_size_hint(kPiece), kPiece);
    if (message.size() - have < want) {
      const std::size_t size = std::max(have + want, message.size() + message.size() / 2);
      // The new bytes are written by the reads before anything looks at them.
      message.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    ws.async_read_some(asio::buffer(message.data() + have, message.size() - have),
                       [self = std::static_pointer_cast<ImplOf>(shared_from_this())](error_code ec, std::size_t n) {
                         self->got_piece(ec, n);
                       });
  }

  void got_piece(const error_code& ec, std::size_t n) {
    if (ec) return finish_read(ec);
    if (n > 0) {
      const bool first = have == 0;
      if (first) watched = static_cast<bool>(watch);
      if (watched && watch && ws.got_text()) watch(std::string_view(message.data() + have, n), first);
      have += n;
    }
    if (!ws.is_message_done()) return read_piece();
    finish_read({});
  }

  void finish_read(const error_code& ec) {
    Incoming incoming{Incoming::Kind::end, {}};
    if (!ec) {
      incoming.kind = ws.got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
      message.resize(have);
      incoming.payload = std::move(message);
      message = std::string();
    } else if (ec == websocket::error::closed) {
      incoming.kind = Incoming::Kind::close;
      ended = true;
    } else if (is_end_of_stream(ec)) {
      ended = true;
    } else if (ec == websocket::error::message_too_big) {
      // Either layer's cap: the frame watcher's or the WebSocket layer's message cap.
      const std::uint64_t cap = ws.next_layer().refused() ? limits.max_frame : limits.max_message;
      incoming = Incoming{Incoming::Kind::too_large, ec.message(), cap};
      ended = true;
    } else {
      // The layer fails the stream on a read error: the next read reports its end.
      incoming = Incoming{Incoming::Kind::error, ec.message()};
      ended = true;
    }
    have = 0;
    deliver(std::move(incoming));
  }

  asio::awaitable<error_code> write_text(const std::string& payload) override {
    // While a read is under way only the write side gets the limit; the other side is
    // cleared again before the next read starts.
    lowest().expires_after(limits.send);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(payload), kNoThrow);
    lowest().expires_never();
    co_return ec;
  }

  asio::awaitable<error_code> write_raw(asio::const_buffer bytes) override {
    lowest().expires_after(limits.close);
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), bytes, kNoThrow);
    co_return ec;
  }

  void drop() override {
    error_code ignored;
    auto& socket = lowest().socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Made before the stream, which keeps a reference to it.
  std::conditional_t<kTls, ssl::context, std::monostate> tls_ctx = make_tls_context();
  websocket::stream<detail::FrameCap<Stream>> ws;

  static auto make_tls_context() {
    if constexpr (kTls) {
      return client_tls_context();
    } else {
      return std::monostate{};
    }
  }
  std::string message;    // the message being read; its size is the room made so far
  std::size_t have = 0;   // bytes of it read
};

asio::awaitable<Result<std::vector<tcp::endpoint>>> endpoints_of(asio::any_io_executor blocking, const Target& target,
                                                                 Clock::duration limit) {
  error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, target.port)};
  // Name lookups block and cannot be cancelled: they run on the blocking pool, and the
  // connect limit ends the wait for them.
  using Found = Result<std::vector<tcp::endpoint>>;
  auto lookup = [host = target.host, port = std::to_string(target.port)]() -> Found {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code lookup_error;
    auto results = resolver.resolve(host, port, lookup_error);
    if (lookup_error) return fail(lookup_error.message());
    std::vector<tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
  };
  auto looked_up = runtime::on_blocking(std::move(blocking), std::move(lookup));
  auto found = co_await runtime::with_timeout(std::move(looked_up), limit);
  if (!found) co_return fail(timeout_text());
  co_return std::move(*found);
}

asio::awaitable<Status> open_within_limit(std::shared_ptr<WebSocket::Impl> impl, asio::any_io_executor blocking,
                                          Target target) {
  try {
    const auto deadline = Clock::now() + impl->limits.connect;
    auto endpoints = co_await endpoints_of(std::move(blocking), target, impl->limits.connect);
    if (!endpoints) co_return std::unexpected(endpoints.error());
    if (auto ec = co_await impl->open(target, std::move(*endpoints), deadline); ec) {
      impl->drop();
      co_return fail(ec.message());
    }
    co_return Status{};
  } catch (const std::exception& e) {
    impl->drop();
    co_return fail(e.what());
  }
}

asio::awaitable<Status> send_within_limit(std::shared_ptr<WebSocket::Impl> impl, std::string payload) {
  try {
    if (auto ec = co_await impl->write_text(payload); ec) {
      // A write cut short leaves the stream in no known state.
      impl->drop();
      co_return fail(ec.message());
    }
    co_return Status{};
  } catch (const std::exception& e) {
    impl->drop();
    co_return fail(e.what());
  }
}

asio::awaitable<Incoming> next_until(std::shared_ptr<WebSocket::Impl> impl, Clock::time_point deadline, Watch watch,
                                     std::string spare) {
  if (spare.capacity() > impl->spare.capacity()) impl->spare = std::move(spare);
  // The watch is this call's alone: a read that outlives the call shows it nothing more.
  struct Unwatch {
    WebSocket::Impl& impl;
    ~Unwatch() { impl.watch = nullptr; }
  } unwatch{*impl};
  impl->watch = std::move(watch);
  impl->watched = false;
  try {
    for (;;) {
      if (impl->mailbox) {
        Incoming incoming = std::move(*impl->mailbox);
        impl->mailbox.reset();
        co_return incoming;
      }
      if (impl->ended) co_return Incoming{Incoming::Kind::end, {}};
      if (!impl->reading) impl->start_read();
      if (Clock::now() >= deadline) co_return Incoming{Incoming::Kind::timeout, {}};
      impl->wake.expires_at(deadline);
      co_await impl->wake.async_wait(kNoThrow);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return Incoming{Incoming::Kind::timeout, {}};
      }
    }
  } catch (const std::exception&) {
    // Cancelled from outside: the read under way stays for the next call.
    co_return Incoming{Incoming::Kind::timeout, {}};
  }
}

std::array<unsigned char, 6> close_frame() {
  // FIN + close opcode; masked, empty payload; a fresh random mask key. Without random
  // bytes the close still goes out with an all-zero key: with no payload it masks
  // nothing, and the frame stays valid.
  std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  const std::span<unsigned char> key(frame.data() + 2, 4);
  if (!uuid::fill_random(key)) std::ranges::fill(key, 0);
  return frame;
}

asio::awaitable<void> close_frame_then_drop(std::shared_ptr<WebSocket::Impl> impl) {
  try {
    const auto frame = close_frame();
    co_await impl->write_raw(asio::buffer(frame));
  } catch (const std::exception&) {
  }
  impl->drop();
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    WebSocket gone(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (!impl_) return;
  auto strand = impl_->strand;
  asio::post(strand, [impl = std::move(impl_)] { impl->drop(); });
}

asio::awaitable<Result<WebSocket>> WebSocket::connect(asio::any_io_executor blocking, std::string url,
                                                      SocketLimits limits) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::shared_ptr<Impl> impl;
  try {
    if (target->tls) {
      impl = std::make_shared<ImplOf<beast::ssl_stream<beast::tcp_stream>>>(strand, limits);
    } else {
      impl = std::make_shared<ImplOf<beast::tcp_stream>>(strand, limits);
    }
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  auto open = open_within_limit(impl, std::move(blocking), std::move(*target));
  auto opened = co_await runtime::on_strand(impl->strand, std::move(open));
  if (!opened) co_return std::unexpected(opened.error());
  co_return WebSocket(std::move(impl));
}

asio::awaitable<Status> WebSocket::send_text(std::string payload) {
  if (!impl_) co_return fail(error_code(asio::error::not_connected).message());
  auto send = send_within_limit(impl_, std::move(payload));
  co_return co_await runtime::on_strand(impl_->strand, std::move(send));
}

asio::awaitable<Incoming> WebSocket::next(Clock::time_point deadline, Watch watch, std::string spare) {
  if (!impl_) co_return Incoming{Incoming::Kind::end, {}};
  auto next = next_until(impl_, deadline, std::move(watch), std::move(spare));
  co_return co_await runtime::on_strand(impl_->strand, std::move(next));
}

asio::awaitable<void> WebSocket::close_now() {
  if (!impl_) co_return;
  auto impl = std::move(impl_);
  auto closing = close_frame_then_drop(impl);
  co_await runtime::on_strand(impl->strand, std::move(closing));
}

}  // namespace vorlix::cdp
