// The one place the WebSocket layer is instantiated: Beast's client over TCP or TLS,
// every operation funnelled through one strand per connection. Connecting and closing
// are bounded by the TCP stream's own timeouts. A request's write and a wait for the
// next frame share one deadline timer per connection, armed only when a deadline comes
// earlier than the one it already holds, so a round trip arms and cancels no timer.
//
// A send or a wait is started from the caller's own thread (straight into the strand
// when it is free) and completed where the socket's answer is handled: a message read
// on the thread that took it off the socket resumes the waiting caller on that same
// thread when the caller's executor is free there, with no hand-over to another
// thread. A read may outlive the wait that started it; it then leaves its message for
// the next wait.

#include "vorlix/cdp/websocket.h"

#include <linux/sockios.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <functional>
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
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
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

namespace detail {

// A caller's completion: where the caller resumes and what resumes it.
template <class... Args>
struct Completion {
  asio::any_io_executor executor;
  std::move_only_function<void(Args...)> resume;

  // On the caller's executor: at once when this thread may run it there, else queued.
  void operator()(Args... args) {
    asio::dispatch(executor, [resume = std::move(resume), ... args = std::move(args)]() mutable {
      resume(std::move(args)...);
    });
  }
};

template <class... Args, class Handler>
Completion<Args...> completion_of(Handler handler, const asio::any_io_executor& fallback) {
  auto executor = asio::get_associated_executor(handler, fallback);
  return Completion<Args...>{std::move(executor), std::move(handler)};
}

// A write's outcome, handed to the caller as a value rather than as an exception.
struct Written {
  error_code ec;
};

}  // namespace detail

using detail::Completion;
using detail::completion_of;
using detail::Written;

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(asio::any_io_executor strand_, SocketLimits limits_) : strand(strand_), limits(limits_), timer(strand_) {}
  virtual ~Impl() = default;

  asio::any_io_executor strand;
  SocketLimits limits;
  bool reading = false;     // a read is under way (it may outlive the wait that started it)
  bool ended = false;       // the stream is finished; further reads report `end`
  std::optional<Incoming> mailbox;
  Watch watch;              // set while a call waits for the next message
  bool watched = false;     // that watch saw the first bytes of the message being read
  std::string spare;        // storage handed back for the next message

  // The call waiting for the next message, and when its wait ends.
  std::optional<Completion<Incoming>> waiter;
  Clock::time_point waiter_deadline;
  std::uint64_t waiter_id = 0;
  // The request being written, and when the write is given up.
  std::optional<Completion<Written>> writer;
  Clock::time_point write_deadline;
  std::uint64_t writer_id = 0;
  bool write_timed_out = false;
  // Ids of waits and writes, so a late cancellation finds only its own call.
  std::atomic<std::uint64_t> calls{0};

  // One timer for both deadlines; `timer_at` is when it fires (max: not armed).
  asio::steady_timer timer;
  Clock::time_point timer_at = Clock::time_point::max();

  // TCP, TLS and the upgrade, all before `deadline`.
  virtual asio::awaitable<error_code> open(const Target& target, std::vector<tcp::endpoint> endpoints,
                                           Clock::time_point deadline) = 0;
  virtual void start_read() = 0;
  // One text frame; `wrote` is called on the strand with the write's outcome.
  virtual void start_write(std::shared_ptr<const std::string> payload) = 0;
  // Bytes straight onto the stream under the frames, within the close limit.
  virtual asio::awaitable<error_code> write_raw(asio::const_buffer bytes) = 0;
  virtual void drop() = 0;

  // --- on the strand from here on ---

  void wait_next(Completion<Incoming> done, std::uint64_t id, Clock::time_point deadline, Watch watch_with,
                 std::string handed_back) {
    if (handed_back.capacity() > spare.capacity()) spare = std::move(handed_back);
    if (mailbox) {
      Incoming incoming = std::move(*mailbox);
      mailbox.reset();
      return done(std::move(incoming));
    }
    if (ended) return done(Incoming{Incoming::Kind::end, {}});
    // The watch is this call's alone: a read that outlives the call shows it nothing more.
    watch = std::move(watch_with);
    watched = false;
    waiter.emplace(std::move(done));
    waiter_id = id;
    waiter_deadline = deadline;
    if (!reading) start_read();
    if (!waiter || waiter_id != id) return;  // the read ended at once and answered it
    if (Clock::now() >= deadline) return finish_wait(Incoming{Incoming::Kind::timeout, {}});
    arm(deadline);
  }

  // Answers the waiting call; the caller may run on this thread before this returns.
  void finish_wait(Incoming incoming) {
    if (!waiter) return;
    auto done = std::move(*waiter);
    waiter.reset();
    watch = nullptr;
    done(std::move(incoming));
  }

  void deliver(Incoming incoming) {
    reading = false;
    if (waiter) return finish_wait(std::move(incoming));
    mailbox = std::move(incoming);
  }

  void write_text(Completion<Written> done, std::uint64_t id, std::string payload) {
    writer.emplace(std::move(done));
    writer_id = id;
    write_timed_out = false;
    write_deadline = Clock::now() + limits.send;
    arm(write_deadline);
    start_write(std::make_shared<const std::string>(std::move(payload)));
  }

  void wrote(error_code ec) {
    if (ec) {
      if (write_timed_out) ec = beast::error::timeout;
      // A write cut short leaves the stream in no known state.
      drop();
    }
    if (!writer) return;
    auto done = std::move(*writer);
    writer.reset();
    done(Written{ec});
  }

  // A cancelled caller: its wait ends as at its deadline (a read under way stays for
  // the next call); its write ends the connection, as any write cut short does.
  void cancel(std::uint64_t id) {
    if (waiter && waiter_id == id) return finish_wait(Incoming{Incoming::Kind::timeout, {}});
    if (writer && writer_id == id) drop();
  }

  void arm(Clock::time_point at) {
    if (at >= timer_at) return;  // it fires sooner and looks again then
    timer_at = at;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // set anew, or the connection is gone
      if (auto self = weak.lock()) self->deadline_passed();
    });
  }

  void deadline_passed() {
    timer_at = Clock::time_point::max();
    const auto now = Clock::now();
    if (writer) {
      if (now >= write_deadline) {
        write_timed_out = true;
        drop();  // the write fails with the socket closed under it
      } else {
        arm(write_deadline);
      }
    }
    if (waiter) {
      if (now >= waiter_deadline) return finish_wait(Incoming{Incoming::Kind::timeout, {}});
      arm(waiter_deadline);
    }
  }
};

namespace {

// Everything here runs on the connection's strand. When connecting or closing passes
// its limit, the TCP stream's timer closes the socket; when a write passes its limit,
// the connection's deadline timer does. Either way the step fails with the stream's
// timeout error ("The socket was closed due to a timeout").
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

  void start_write(std::shared_ptr<const std::string> payload) override {
    if (write_now(*payload)) return;
    ws.text(true);
    ws.async_write(asio::buffer(*payload),
                   [self = std::static_pointer_cast<ImplOf>(shared_from_this()), payload](error_code ec, std::size_t) {
                     self->wrote(ec);
                   });
  }

  // A small request goes straight onto a plain socket whose queue is empty, framed and
  // masked here, when the socket takes it whole at once (the usual case): nothing is
  // queued on the run time, so the caller goes on to wait for its reply at once. False:
  // nothing was written, and the WebSocket layer writes it. A frame the socket takes
  // only in part (short of memory) is finished by a write of its own. The layer writes
  // frames of its own only to answer pings, which DevTools peers do not send.
  bool write_now(const std::string& payload) {
    if constexpr (kTls) {
      return false;
    } else {
      constexpr std::size_t kDirectMax = 16 * 1024;
      if (payload.size() > kDirectMax) return false;
      const int fd = lowest().socket().native_handle();
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) return false;
      std::array<unsigned char, 4> key{};
      if (!uuid::fill_random(key)) return false;
      // FIN + text; masked; the length in 7 or 7+16 bits (at most 16 KiB here).
      frame.clear();
      frame.push_back(static_cast<char>(0x81));
      if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
      } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
      }
      frame.append(reinterpret_cast<const char*>(key.data()), key.size());
      const std::size_t head = frame.size();
      frame.append(payload);
      for (std::size_t i = 0; i < payload.size(); ++i) frame[head + i] = static_cast<char>(frame[head + i] ^ key[i % 4]);
      const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
      if (n < 0) {
        wrote(error_code(errno, boost::system::system_category()));
        return true;
      }
      const auto sent = static_cast<std::size_t>(n);
      if (sent == frame.size()) {
        wrote({});
        return true;
      }
      // Taken in part: the rest follows before anything else is written here.
      auto rest = std::make_shared<const std::string>(frame.substr(sent));
      asio::async_write(lowest().socket(), asio::buffer(*rest),
                        [self = std::static_pointer_cast<ImplOf>(shared_from_this()), rest](error_code ec, std::size_t) {
                          self->wrote(ec);
                        });
      return true;
    }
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
  std::string frame;      // the last request framed here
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

std::array<unsigned char, 6> close_frame() {
  // FIN + close opcode; masked, empty payload; a fresh random mask key. Without random
  // bytes the close still goes out with an all-zero key: with no payload it masks
  // nothing, and the frame stays valid.
  std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  const std::span<unsigned char> key(frame.data() + 2, 4);
  if (!uuid::fill_random(key)) std::ranges::fill(key, 0);
  return frame;
}

asio::awaitable<void> drop_on_strand(std::shared_ptr<WebSocket::Impl> impl) {
  impl->drop();
  co_return;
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

namespace {

// Passes the caller's cancellation to the call `id` on the connection's strand.
template <class Handler>
void forward_cancellation(Handler& handler, const std::shared_ptr<WebSocket::Impl>& impl, std::uint64_t id) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<WebSocket::Impl>(impl), strand = impl->strand, id](asio::cancellation_type) {
    asio::post(strand, [weak, id] {
      if (auto live = weak.lock()) live->cancel(id);
    });
  });
}

}  // namespace

asio::awaitable<Status> WebSocket::send_text(std::string payload) {
  if (!impl_) co_return fail(error_code(asio::error::not_connected).message());
  auto initiate = [impl = impl_](auto handler, std::string payload) {
    const auto id = impl->calls.fetch_add(1, std::memory_order_relaxed) + 1;
    forward_cancellation(handler, impl, id);
    auto done = completion_of<Written>(std::move(handler), impl->strand);
    asio::dispatch(impl->strand, [impl, done = std::move(done), id, payload = std::move(payload)]() mutable {
      impl->write_text(std::move(done), id, std::move(payload));
    });
  };
  const Written written = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Written)>(
      std::move(initiate), asio::use_awaitable, std::move(payload));
  if (written.ec) co_return fail(written.ec.message());
  co_return Status{};
}

asio::awaitable<Incoming> WebSocket::next(Clock::time_point deadline, Watch watch, std::string spare) {
  if (!impl_) co_return Incoming{Incoming::Kind::end, {}};
  auto initiate = [impl = impl_, deadline](auto handler, Watch watch, std::string spare) {
    const auto id = impl->calls.fetch_add(1, std::memory_order_relaxed) + 1;
    forward_cancellation(handler, impl, id);
    auto done = completion_of<Incoming>(std::move(handler), impl->strand);
    asio::dispatch(impl->strand, [impl, done = std::move(done), id, deadline, watch = std::move(watch),
                                  spare = std::move(spare)]() mutable {
      impl->wait_next(std::move(done), id, deadline, std::move(watch), std::move(spare));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Incoming)>(
      std::move(initiate), asio::use_awaitable, std::move(watch), std::move(spare));
}

asio::awaitable<void> WebSocket::drop_now() {
  if (!impl_) co_return;
  auto impl = std::move(impl_);
  auto dropping = drop_on_strand(impl);
  co_await runtime::on_strand(impl->strand, std::move(dropping));
}

asio::awaitable<void> WebSocket::close_now() {
  if (!impl_) co_return;
  auto impl = std::move(impl_);
  auto closing = close_frame_then_drop(impl);
  co_await runtime::on_strand(impl->strand, std::move(closing));
}

}  // namespace vorlix::cdp
