// The fake cloud's server: Beast/Asio are instantiated here once, for AnyStream.
#include "vorlix/testsupport/fake_cloud.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <atomic>
#include <stdexcept>

#include "any_stream.h"
#include "vorlix/testsupport/test_certificate.h"
#include "vorlix/testsupport/temp_home.h"

#include "vorlix/text/ascii.h"
#include "no_throw.h"

namespace vorlix::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;


// The answer to a request no route matches, and also to a sequence registered without replies.
Reply not_scripted() { return Reply::json(404, R"({"error":"not scripted"})"); }

// Header names are stored in lower case, so lookups elsewhere must use lower case too. `path` is
// the target without its query: "/v1/items?page=2" gives "/v1/items", and a target without "?" is
// kept whole.
Recorded record_head(const bhttp::request<bhttp::string_body>& request) {
  Recorded r;
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& field : request) {
    auto [it, inserted] = r.headers.try_emplace(text::ascii_lower(field.name_string()), std::string(field.value()));
    // A repeated field reads as one comma-joined value, as HTTP defines it.
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  r.at = std::chrono::steady_clock::now();
  return r;
}

Recorded record(const bhttp::request<bhttp::string_body>& request) {
  Recorded r = record_head(request);
  r.body = request.body();
  return r;
}

// The body is moved out of the request, not copied: uploads in tests run to megabytes,
// and in a build checked by ThreadSanitizer each copy of one kept the answer back a
// quarter of a second, which a client with a stall limit sees as the peer's silence.
Recorded record_taking_body(bhttp::request<bhttp::string_body>& request) {
  Recorded r = record_head(request);
  r.body = std::move(request.body());
  return r;
}

// Reads only the version and keep-alive wish from `request`, so it still works after the body has
// been moved out. The version is set first because what keep_alive writes into the header depends
// on it.
bhttp::response<bhttp::string_body> build_response(const Reply& reply, const bhttp::request<bhttp::string_body>& request) {
  bhttp::response<bhttp::string_body> response;
  response.version(request.version());
  response.result(static_cast<unsigned>(reply.status));
  // insert, unlike set, keeps several fields of the same name, so a reply can carry more than one
  // Set-Cookie.
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  if (response.find(bhttp::field::content_type) == response.end()) {
    response.set(bhttp::field::content_type, "application/json");
  }
  response.body() = reply.body;
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// A throwaway self-signed certificate for 127.0.0.1 and localhost, usable as its own CA.
TestCertificate make_self_signed() { return make_test_certificate({"127.0.0.1", "localhost"}); }

}  // namespace

// Shared between the test's threads, which push and close, and the connection that writes the
// stream. The mutex guards the three fields below it. Pieces pushed before a connection exists
// wait in `pending`.
struct PushStream::State {
  std::mutex mutex;
  std::deque<std::string> pending;
  bool closed = false;
  std::function<void()> wake;  // set by the server while it writes the stream

  // The callback is copied under the lock but called after its release, so waking the connection
  // does not happen with the mutex held.
  void notify() {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      w = wake;
    }
    if (w) w();
  }
};

PushStream::PushStream() : state(std::make_shared<State>()) {}
PushStream::~PushStream() = default;

// A piece pushed after close() is dropped.
void PushStream::push(std::string data) {
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return;
    state->pending.push_back(std::move(data));
  }
  state->notify();
}

// Only marks the end: send_stream empties `pending` before it acts on the flag, so pieces pushed
// earlier are still sent.
void PushStream::close() {
  {
    std::lock_guard lock(state->mutex);
    state->closed = true;
  }
  state->notify();
}

bool PushStream::closed() const {
  std::lock_guard lock(state->mutex);
  return state->closed;
}

namespace {

// Outgoing frames wait here until the connection's writer sends them.
class QueuedPeer : public WsPeer, public std::enable_shared_from_this<QueuedPeer> {
 public:
  explicit QueuedPeer(asio::io_context& io) : io_(io), wake_(io) { wake_.expires_at(asio::steady_timer::time_point::max()); }
  // Callable from any thread: it only queues the text and wakes the writer. After close() the text
  // is dropped.
  void send(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      out_.push_back(std::move(text));
    }
    poke();
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    poke();
  }
  // Writer side, on the server's thread.
  bool take(std::string& next, bool& closing) {
    std::lock_guard lock(mutex_);
    closing = closing_;
    if (out_.empty()) return false;
    next = std::move(out_.front());
    out_.pop_front();
    return true;
  }
  asio::steady_timer& wake() { return wake_; }

 private:
  // A timer must not be touched by two threads at once, so the cancel is posted to the server's
  // loop. The weak pointer keeps a waiting post from prolonging the peer's life, and requires that
  // the peer is owned by a shared_ptr.
  void poke() {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake_.cancel();
    });
  }
  asio::io_context& io_;
  asio::steady_timer wake_;
  std::mutex mutex_;
  std::deque<std::string> out_;
  bool closing_ = false;
};

}  // namespace

// The test's threads and the single server thread meet here. `mutex` guards the route maps and
// `recorded`, and the atomics stand alone. The options, TLS context and port are set before the
// thread starts and not changed after it. Once the thread runs, the acceptor is used only on it,
// which is why pause() and resume() post their work.
struct FakeCloud::Impl {
  // Declared first so it is destroyed last: its destruction frees the coroutine frames
  // (and so the sockets) of connections still open when the server stops.
  asio::io_context io;
  // Keeps the loop running while nothing else is pending (a paused server has no
  // acceptor and may have no connection left).
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  const char* listen_on = "127.0.0.1";
  int port = 0;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::pair<std::string, std::string>, Handler> prefix_routes;
  std::map<std::string, WsHandlers> ws_routes;
  bool cors = false;
  std::vector<Recorded> recorded;

  std::thread thread;

  // Doubles as the switch for TLS: serve() and base() look at whether it holds a context.
  std::optional<asio::ssl::context> tls;
  std::optional<TempDir> tls_dir;
  std::string ca_file;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> paused{false};
  std::atomic<std::int64_t> read_gap_ms{0};

  // Counts a request as in flight for as long as the object lives, whichever way the coroutine
  // leaves its scope.
  struct Answering {
    Impl& impl;
    explicit Answering(Impl& i) : impl(i) {
      const auto now = ++impl.in_flight;
      auto seen = impl.peak.load();
      // Raises the peak unless it is already as high. With a peak of 2 and a third request
      // starting, 2 is exchanged for 3; if the exchange fails, `seen` is reloaded and compared
      // again.
      while (now > seen && !impl.peak.compare_exchange_weak(seen, now)) {
      }
    }
    ~Answering() { --impl.in_flight; }
  };

  // Adds the CORS headers to whatever route() returned, including preflights, 404s and errors, but
  // only when the request names an origin. That origin is echoed, because browsers reject "*"
  // together with credentials.
  Reply answer(const Recorded& request) {
    Reply reply = route(request);
    if (!cors) return reply;
    const auto origin = request.headers.find("origin");
    if (origin == request.headers.end()) return reply;
    reply.headers.emplace_back("Access-Control-Allow-Origin", origin->second);
    reply.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    reply.headers.emplace_back("Vary", "Origin");
    return reply;
  }

  // Records the request and finds its reply. With CORS on, a preflight is answered here before the
  // routes are looked at, allowing whatever headers it asks for.
  Reply route(const Recorded& request) {
    if (cors && request.method == "OPTIONS" && request.headers.contains("access-control-request-method")) {
      Reply preflight{204, "", {{"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                                {"Access-Control-Max-Age", "600"}}};
      if (auto asked = request.headers.find("access-control-request-headers"); asked != request.headers.end()) {
        preflight.headers.emplace_back("Access-Control-Allow-Headers", asked->second);
      }
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      return preflight;
    }
    Handler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      // An exact route wins over the prefixes. Of several matching prefixes the first in map order
      // wins, which is the shortest: with "/a" and "/a/b" registered, "/a/b/c" goes to "/a".
      if (auto it = routes.find({request.method, request.path}); it != routes.end()) handler = it->second;
      for (const auto& [key, h] : prefix_routes) {
        if (!handler && key.first == request.method && request.path.starts_with(key.second)) handler = h;
      }
    }
    if (!handler) return not_scripted();
    // The handler runs unlocked so it may inspect the server (requests(), on(...)).
    try {
      // Runs on the server's only thread, so no other connection is served until the handler
      // returns. Replies that should be late use the reply's delay instead of sleeping here.
      return handler(request);
    } catch (const std::exception& e) {
      return Reply{500, std::string("fake cloud handler threw: ") + e.what(), {{"Content-Type", "text/plain"}}};
    }
  }

  // Plain or TLS is decided here, per connection; everything after it is compiled once.
  asio::awaitable<void> serve(tcp::socket socket) {
    // Read once per connection, so a changed gap affects connections accepted later, not those
    // already open.
    const auto gap = std::chrono::milliseconds(read_gap_ms.load());
    if (gap.count() > 0) {
      beast::error_code ignored;
      // A small receive buffer makes the slow reading felt by the client; a large one would take
      // in much of the upload while nothing is read.
      socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
    }
    AnyStream stream = tls ? AnyStream::tls(std::move(socket), *tls) : AnyStream::plain(std::move(socket));
    auto [handshake_error] = co_await stream.async_handshake(kNoThrow);
    // A failed handshake, such as a client rejecting the certificate, ends this connection only.
    if (handshake_error) co_return;
    co_await serve_on(stream, gap);
  }

  // Closes the socket itself, with no TLS closing exchange before it. Errors are ignored because
  // the peer may already be gone.
  static void close_now(AnyStream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // The head, then each piece after a pause, framed as chunks when no length is announced.
  static asio::awaitable<void> send_paced(AnyStream& stream, const Reply& reply) {
    std::size_t total = 0;
    for (const auto& piece : reply.pieces) total += piece.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
    bool typed = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      typed = typed || text::ascii_lower(name) == "content-type";
    }
    if (!typed) head += "Content-Type: application/octet-stream\r\n";
    // An endless reply has no total length to announce, so it is chunked even when a length was
    // asked for.
    const bool chunked = !reply.announce_length || reply.endless;
    head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(total) + "\r\n";
    head += "Connection: close\r\n\r\n";
    auto [head_error, head_bytes] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
    if (head_error) co_return;
    asio::steady_timer timer(stream.get_executor());
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0 && reply.piece_gap.count() > 0) {
        timer.expires_after(reply.piece_gap);
        co_await timer.async_wait(kNoThrow);
      }
      std::string framed = reply.pieces[i];
      // The last piece of an endless reply sets the index so that the loop's increment brings it
      // back to 0. As the pause is skipped at index 0, each new round starts without one.
      if (reply.endless && i + 1 == reply.pieces.size()) i = std::numeric_limits<std::size_t>::max();  // wraps to 0
      if (chunked) {
        // A chunk of size zero would mean the end of the body to the client.
        if (framed.empty()) continue;
        char size[32];
        // Chunk sizes are hexadecimal: "hello" goes out as "5", a line end, the five bytes and a
        // line end, and a piece of 26 bytes is announced as "1a".
        const auto [end, ec] = std::to_chars(size, size + sizeof size, framed.size(), 16);
        (void)ec;
        framed = std::string(size, end) + "\r\n" + framed + "\r\n";
      }
      auto [error, bytes] = co_await asio::async_write(stream, asio::buffer(framed), kNoThrow);
      if (error) co_return;
    }
    if (chunked) co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), kNoThrow);
    close_now(stream);
  }

  // The whole request; with a gap, its body a piece at a time after a pause each.
  static asio::awaitable<beast::error_code> read_request(AnyStream& stream, beast::flat_buffer& buffer,
                                                         bhttp::request_parser<bhttp::string_body>& parser,
                                                         std::chrono::milliseconds gap) {
    if (gap.count() == 0) {
      auto [error, bytes] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
      co_return error;
    }
    // The head is read without a pause, so only the body is slowed. With a gap of 100 ms, a body
    // of 256 KiB that arrives after its head takes at least four reads and so some 400 ms.
    auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
    if (head_error) co_return head_error;
    asio::steady_timer timer(stream.get_executor());
    // Room for a whole piece: each read takes what has arrived, up to 64 KiB.
    buffer.reserve(64 * 1024);
    while (!parser.is_done()) {
      timer.expires_after(gap);
      co_await timer.async_wait(kNoThrow);
      auto [error, bytes] = co_await bhttp::async_read_some(stream, buffer, parser, kNoThrow);
      if (error) co_return error;
    }
    co_return beast::error_code{};
  }

  // Serves requests on one connection until the client leaves, a reply ends it or keep-alive is
  // off. The reply's settings are applied in a fixed order: hang, delay, held_until and drop, then
  // pieces, stream, cut or the whole response. A reply with both a delay and a drop therefore
  // closes after the delay.
  asio::awaitable<void> serve_on(AnyStream& stream, std::chrono::milliseconds gap = {}) {
    // Lives across requests, because a read may already bring in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1 << 20);
      // Beast's default limit would refuse large uploads, which tests send on purpose.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto read_error = co_await read_request(stream, buffer, parser, gap);
      if (read_error) co_return;
      auto request = parser.release();
      // A connection opened before pause() is closed at its next request, unanswered and
      // unrecorded.
      if (paused.load()) {
        close_now(stream);
        co_return;
      }
      if (beast::websocket::is_upgrade(request)) {
        {
          // The handlers are copied under the lock and used after it, so the socket's whole
          // lifetime does not block on() or requests().
          std::optional<WsHandlers> handlers;
          {
            std::lock_guard lock(mutex);
            recorded.push_back(record(request));
            auto path = std::string(request.target());
            path = path.substr(0, path.find('?'));
            if (auto it = ws_routes.find(path); it != ws_routes.end()) handlers = it->second;
          }
          if (handlers) {
            co_await serve_websocket(std::move(stream), std::move(request), *handlers);
            co_return;
          }
        }
      }
      // From here the request counts as in flight until its response is written or the connection
      // ends, including the time it hangs, is delayed or is held. WebSocket connections are handed
      // over before this point and do not count.
      Answering answering(*this);
      // Takes the body out of `request`; the code below may use only its method, version and
      // keep-alive setting.
      const Reply reply = answer(record_taking_body(request));

      if (reply.hang) {
        // Silent until the client gives up: once it closes its side (or sends anything),
        // the request is no longer in flight.
        co_await stream.socket().async_wait(tcp::socket::wait_read, kNoThrow);
        co_return;
      }
      if (reply.delay.count() > 0) {
        // A timer, not a sleep: other connections keep being served meanwhile.
        asio::steady_timer timer(stream.get_executor());
        timer.expires_after(reply.delay);
        co_await timer.async_wait(kNoThrow);
      }
      if (reply.held_until) {
        asio::steady_timer timer(stream.get_executor());
        // The flag is a plain atomic that cannot wake a coroutine, so it is polled every 10 ms,
        // with the loop free in between. The request stays in flight until the flag is set.
        while (!reply.held_until->load()) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(kNoThrow);
        }
      }
      if (reply.drop) {
        close_now(stream);
        co_return;
      }

      if (!reply.pieces.empty()) {
        co_await send_paced(stream, reply);
        co_return;
      }
      if (reply.stream) {
        co_await send_stream(stream, reply);
        co_return;
      }
      auto response = build_response(reply, request);
      if (reply.cut_after) {
        co_await send_cut(stream, response, *reply.cut_after, reply.stall_after_cut);
        co_return;
      }
      beast::error_code write_error;
      // A HEAD response carries the headers, with the length of the body a GET would return, but
      // must not be followed by the body itself.
      if (request.method() == bhttp::verb::head) {
        bhttp::response_serializer<bhttp::string_body> serializer(response);
        std::tie(write_error, std::ignore) = co_await bhttp::async_write_header(stream, serializer, kNoThrow);
      } else {
        std::tie(write_error, std::ignore) = co_await bhttp::async_write(stream, response, kNoThrow);
      }
      if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    // Closes only the sending side, which tells the client that no further response follows.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The head, then each pushed piece as a chunk, until the stream closes or the write fails.
  asio::awaitable<void> send_stream(AnyStream& stream, const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
    bool typed = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      typed = typed || text::ascii_lower(name) == "content-type";
    }
    if (!typed) head += "Content-Type: text/event-stream\r\n";
    head += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    auto [head_error, head_bytes] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
    if (head_error) co_return;
    auto state = reply.stream->state;
    // Owned by this coroutine and held weakly by the wake callback, so a push arriving after the
    // connection ended finds no timer and does nothing.
    auto wake = std::make_shared<asio::steady_timer>(stream.get_executor());
    {
      std::lock_guard lock(state->mutex);
      // push() and close() call this on the test's thread; the cancel is posted because the timer
      // belongs to the server's thread.
      state->wake = [weak = std::weak_ptr(wake), ex = stream.get_executor()] {
        asio::post(ex, [weak] {
          if (auto timer = weak.lock()) timer->cancel();
        });
      };
    }
    // The stream forgets this connection however the coroutine ends, also when the
    // server stops with it suspended (its frame is then destroyed with the loop).
    struct Forget {
      std::shared_ptr<PushStream::State> state;
      ~Forget() {
        std::lock_guard lock(state->mutex);
        state->wake = nullptr;
      }
    } forget{state};
    for (;;) {
      std::string piece;
      bool closed = false;
      bool have = false;
      {
        std::lock_guard lock(state->mutex);
        // Flag and queue are read under one lock. As push() refuses data once closed, an empty
        // queue seen with `closed` set means everything has been sent.
        closed = state->closed;
        if (!state->pending.empty()) {
          piece = std::move(state->pending.front());
          state->pending.pop_front();
          have = true;
        }
      }
      if (have) {
        if (piece.empty()) continue;
        char size[32];
        const auto [end, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
        (void)ec;
        std::string framed = std::string(size, end) + "\r\n" + piece + "\r\n";
        auto [error, bytes] = co_await asio::async_write(stream, asio::buffer(framed), kNoThrow);
        if (error) break;
        continue;
      }
      if (closed) {
        co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), kNoThrow);
        break;
      }
      if (paused.load()) break;
      // pause() does not wake the streams, so this limit also sets how long an idle one takes to
      // notice it: half a second at most.
      wake->expires_after(std::chrono::milliseconds(500));
      co_await wake->async_wait(kNoThrow);
    }
    close_now(stream);
  }

  // One WebSocket connection: this coroutine reads, a second one writes what the
  // handlers queue on the peer. Both hold the stream, so neither outlives it.
  asio::awaitable<void> serve_websocket(AnyStream stream, bhttp::request<bhttp::string_body> request, WsHandlers handlers) {
    using Socket = beast::websocket::stream<AnyStream>;
    // Shared by the reading and the writing coroutine, since either may finish first.
    auto ws = std::make_shared<Socket>(std::move(stream));
    auto [accept_error] = co_await ws->async_accept(request, kNoThrow);
    if (accept_error) co_return;
    ws->text(true);
    // Beast allows only one write at a time on a WebSocket, so handlers never write themselves:
    // they queue on the peer and the writer sends in order.
    auto peer = std::make_shared<QueuedPeer>(io);
    // Runs before the writer starts; what it sends waits in the queue and goes out first.
    if (handlers.on_open) handlers.on_open(peer, record(request));
    // Takes what it needs as parameters: a capture would live in this frame, which may end first.
    auto writer = [](Impl* impl, std::shared_ptr<Socket> ws, std::shared_ptr<QueuedPeer> peer) -> asio::awaitable<void> {
      for (;;) {
        std::string next;
        bool closing = false;
        // The queue is emptied before the pause and closing checks, so frames sent just before
        // close() still reach the client.
        if (peer->take(next, closing)) {
          auto [error, bytes] = co_await ws->async_write(asio::buffer(next), kNoThrow);
          if (error) co_return;
          continue;
        }
        if (impl->paused.load()) {
          // Gone without a word, as a server that stopped: the reader sees the close.
          beast::error_code ignored;
          ws->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
          ws->next_layer().socket().close(ignored);
          co_return;
        }
        if (closing) break;
        // Woken early by send() and close(); the deadline only bounds a missed wake.
        peer->wake().expires_after(std::chrono::milliseconds(500));
        co_await peer->wake().async_wait(kNoThrow);
      }
      // When the reader ended first because the client closed, the socket is no longer open and
      // needs no close frame.
      if (ws->is_open()) co_await ws->async_close(beast::websocket::close_code::normal, kNoThrow);
    };
    asio::co_spawn(io, writer(this, ws, peer), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, bytes] = co_await ws->async_read(buffer, kNoThrow);
      // A close frame from the client ends the loop here just as a lost connection does.
      if (error) break;
      const std::string text = beast::buffers_to_string(buffer.data());
      // The buffer has to be emptied, or the next message would be appended to this one.
      buffer.consume(buffer.size());
      if (handlers.on_message) handlers.on_message(peer, text);
    }
    // Lets the writer end, which would otherwise keep waiting for frames. It comes before
    // on_close, so anything that handler sends is dropped.
    peer->close();
    if (handlers.on_close) handlers.on_close(peer);
  }

  // The head as announced, then only the first `cut` body bytes; then silence or a close.
  static asio::awaitable<void> send_cut(AnyStream& stream, bhttp::response<bhttp::string_body>& response,
                                        std::size_t cut, bool stall) {
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    auto [head_error, head_bytes] = co_await bhttp::async_write_header(stream, serializer, kNoThrow);
    if (!head_error) {
      const auto& body = response.body();
      // With a body of 100 bytes and a cut of 10, the head announces 100 but 10 follow. A cut
      // beyond the body sends all of it.
      co_await asio::async_write(stream, asio::buffer(body.data(), std::min(cut, body.size())), kNoThrow);
    }
    if (stall && !head_error) {
      asio::steady_timer timer(stream.get_executor());
      // This timer never fires; the connection stays silent until the server is destroyed, and its
      // request counts as in flight until then.
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kNoThrow);
      co_return;
    }
    close_now(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
      // pause() closes the acceptor, which ends this loop; resume() starts a new one. Other errors
      // concern a single connection attempt, and accepting goes on.
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (error) continue;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

Reply Reply::ranged(const Recorded& request, std::string_view body) {
  const std::vector<std::pair<std::string, std::string>> octets = {{"Content-Type", "application/octet-stream"}};
  const auto range = request.headers.find("range");
  constexpr std::string_view kPrefix = "bytes=";
  if (range == request.headers.end() || !range->second.starts_with(kPrefix) || !range->second.ends_with("-")) {
    return Reply{200, std::string(body), octets};
  }
  // The prefix and the closing "-" are cut off: "bytes=5-" has 8 characters, less 6 and 1 leaves
  // "5".
  const auto digits = std::string_view(range->second).substr(kPrefix.size(), range->second.size() - kPrefix.size() - 1);
  std::size_t start = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (error != std::errc() || end != digits.data() + digits.size()) return Reply{200, std::string(body), octets};
  const auto size = std::to_string(body.size());
  if (start >= body.size()) {
    auto reply = Reply{416, "", octets};
    reply.headers.emplace_back("Content-Range", "bytes */" + size);
    return reply;
  }
  auto reply = Reply{206, std::string(body.substr(start)), octets};
  reply.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" + size);
  return reply;
}

FakeCloud::FakeCloud() : FakeCloud(FakeCloudOptions{}) {}

FakeCloud::FakeCloud(FakeCloudOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->cors = options.cors;
  impl_->listen_on = options.every_address ? "0.0.0.0" : "127.0.0.1";
  if (options.tls) {
    const auto material = make_self_signed();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(material.cert_pem));
    impl_->tls->use_private_key(asio::buffer(material.key_pem), asio::ssl::context::pem);
    impl_->tls_dir.emplace();
    impl_->ca_file = (impl_->tls_dir->path() / "fake-cloud-ca.pem").string();
    std::ofstream(impl_->ca_file) << material.cert_pem;
  }
  // Port 0 lets the system choose a free one; it is read back after listening and kept for
  // resume().
  const tcp::endpoint endpoint(asio::ip::make_address_v4(impl_->listen_on), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Listening before the constructor returns: clients may connect at once.
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds a bare pointer to Impl, which is why the destructor joins it before Impl goes
  // away.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Returns once the server's thread has set the flag and closed the port, so new connections are
// refused from then on. Must not be called from a handler: it would wait for the thread it is
// running on.
void FakeCloud::pause() {
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    impl->paused.store(true);
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

// Listens again on the same port, so clients can keep the address they have. Needs a paused
// server, as opening an acceptor that is still open throws, and like pause() it must not be called
// from a handler.
void FakeCloud::resume() {
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    // A failure to listen again (the address taken meanwhile) reaches the caller, not the
    // server's loop.
    try {
      const tcp::endpoint endpoint(asio::ip::make_address_v4(impl->listen_on), static_cast<unsigned short>(impl->port));
      impl->acceptor.open(endpoint.protocol());
      // Connections from before the pause may still linger in the system and would otherwise block
      // the port.
      impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
      impl->acceptor.bind(endpoint);
      impl->acceptor.listen(asio::socket_base::max_listen_connections);
      // Cleared only once listening has succeeded, so the server still counts as paused after a
      // failure.
      impl->paused.store(false);
      asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
      done.set_value();
    } catch (...) {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      done.set_exception(std::current_exception());
    }
  });
  // get(), unlike wait(), rethrows what the server's thread caught.
  done.get_future().get();
}

bool FakeCloud::paused() const { return impl_->paused.load(); }

// Applies to connections accepted from now on; a gap of zero goes back to reading requests in one
// go.
void FakeCloud::read_bodies_slowly(std::chrono::milliseconds gap) { impl_->read_gap_ms.store(gap.count()); }

FakeCloud::~FakeCloud() {
  // Stopping abandons hanging and delayed replies; the io_context's destruction in ~Impl
  // closes every socket they held.
  impl_->io.stop();
  impl_->thread.join();
}

int FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::string FakeCloud::ca_file() const { return impl_->ca_file; }

// The highest count since construction; clear_requests() does not reset it.
std::size_t FakeCloud::peak_in_flight() const { return impl_->peak.load(); }
std::size_t FakeCloud::in_flight() const { return impl_->in_flight.load(); }

void FakeCloud::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), Handler([reply = std::move(reply)](const Recorded&) { return reply; }));
}

// Registering the same method and path again replaces the handler. `path` is matched without the
// query.
void FakeCloud::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

// Matches the exact path without its query; prefixes do not apply to WebSocket routes.
void FakeCloud::on_websocket(std::string path, WsHandlers handlers) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_routes[std::move(path)] = std::move(handlers);
}

void FakeCloud::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->prefix_routes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

// Gives the replies in turn and then repeats the last: with three replies, four requests get
// numbers 0, 1, 2 and 2.
void FakeCloud::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) {
    on(std::move(method), std::move(path), not_scripted());
    return;
  }
  // Handlers only ever run on the server's one thread, so the counter needs no lock.
  auto next = std::make_shared<std::size_t>(0);
  on(std::move(method), std::move(path), Handler([replies = std::move(replies), next](const Recorded&) {
       const auto index = std::min(*next, replies.size() - 1);
       ++*next;
       return replies[index];
     }));
}

// Returns a copy taken under the lock, which later requests do not change.
std::vector<Recorded> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<Recorded> FakeCloud::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Recorded> matching;
  std::ranges::copy_if(impl_->recorded, std::back_inserter(matching),
                       [&](const Recorded& r) { return r.path == path; });
  return matching;
}

// Forgets the recorded requests only; routes and the position within a sequence stay as they are.
void FakeCloud::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace vorlix::testsupport
