// The only translation unit that instantiates Beast's WebSocket server for tests.
#include "vorlix/testsupport/fake_devtools.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "no_throw.h"

namespace vorlix::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;


// Suspends the calling coroutine for good: the deadline is the largest time point and nothing else
// can reach the local timer to cancel it. The frame, with any socket it owns, is freed only when
// the io_context is destroyed.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(kNoThrow);
}

}  // namespace

// One background thread runs io, and all connection coroutines take turns on it. The thread that
// owns the FakeDevtools talks to them only through the fields guarded by mutex, while port is
// fixed before the thread starts.
struct FakeDevtools::Impl {
  // Declared first so it is destroyed last: its destruction frees the frames (and the
  // sockets) of connections still open when the peer stops.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;

  // Guards the fields from http to close_frame. Coroutines copy what they need and release it
  // before any co_await, because a lock held across a suspension would block the single io thread
  // as soon as another coroutine wanted it.
  mutable std::mutex mutex;
  std::map<std::string, HttpAnswer> http;
  Script script;
  std::vector<Send> opening;
  bool stall = false;
  bool deaf = false;
  std::vector<std::string> received;
  std::vector<std::string> http_targets;
  std::vector<std::string> upgrade_targets;
  bool close_frame = false;

  std::thread thread;

  // false when the connection is finished.
  static asio::awaitable<bool> perform(Socket& ws, const Send& send) {
    switch (send.kind) {
      case Send::Kind::text:
      case Send::Kind::binary: {
        // Sets the opcode of the next message, so text and binary sends can alternate on one
        // connection.
        ws.text(send.kind == Send::Kind::text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(send.payload), kNoThrow);
        co_return !ec;
      }
      case Send::Kind::ping: {
        auto [ec] = co_await ws.async_ping({}, kNoThrow);
        co_return !ec;
      }
      case Send::Kind::fragmented: {
        ws.text(true);
        std::size_t at = 0;
        do {
          // With a 10-byte payload and fragment 4 the frames carry 4, 4 and 2 bytes, and only the
          // third is marked final. An empty payload still yields one empty final frame, which is
          // why the test sits at the end of the loop. For a non-empty payload fragment must be at
          // least 1, since at advances by take.
          const std::size_t take = std::min(send.fragment, send.payload.size() - at);
          const bool last = at + take == send.payload.size();
          auto [ec, n] = co_await ws.async_write_some(last, asio::buffer(send.payload.data() + at, take), kNoThrow);
          if (ec) co_return false;
          at += take;
        } while (at < send.payload.size());
        co_return true;
      }
      case Send::Kind::close: {
        co_await ws.async_close(websocket::close_code::normal, kNoThrow);
        co_return false;
      }
      case Send::Kind::drop: {
        beast::error_code ignored;
        // Ends the TCP connection without a WebSocket close frame, so the client sees an abrupt
        // loss instead of a closing handshake.
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return false;
      }
    }
    co_return false;
  }

  asio::awaitable<void> serve_websocket(beast::tcp_stream stream, bhttp::request<bhttp::string_body> request) {
    bool stalled;
    {
      std::lock_guard lock(mutex);
      // Recorded before the stall check, so upgrades that never get an answer are listed too.
      upgrade_targets.emplace_back(request.target());
      stalled = stall;
    }
    if (stalled) {
      co_await wait_forever();  // the socket stays open and silent
      co_return;
    }
    Socket ws(std::move(stream));
    // Keeps each text or binary send in a single frame; otherwise Beast may split large messages,
    // and only the fragmented kind is meant to do that.
    ws.auto_fragment(false);
    // Zero lifts Beast's limit on the size of an incoming message.
    ws.read_message_max(0);
    // Seen here even when the client is gone before the closing handshake finishes.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Pings and pongs arrive here as well. Beast calls this while it is reading, so a peer that
      // has stopped reading does not notice a close frame.
      if (kind != websocket::frame_type::close) return;
      std::lock_guard lock(mutex);
      close_frame = true;
    });
    // The upgrade request was already consumed from the socket by serve, so it is handed over here
    // instead of being read again.
    if (auto [ec] = co_await ws.async_accept(request, kNoThrow); ec) co_return;

    std::vector<Send> first;
    bool not_reading;
    {
      std::lock_guard lock(mutex);
      // Copied once per connection, after the handshake; later calls to on_open or stop_reading do
      // not affect this connection.
      first = opening;
      not_reading = deaf;
    }
    for (const auto& send : first) {
      if (!co_await perform(ws, send)) co_return;
    }
    if (not_reading) {
      co_await wait_forever();
      co_return;
    }
    for (;;) {
      // A fresh buffer for each message, so the text never includes bytes of the one before.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
      if (ec) co_return;
      // Binary messages are dropped: neither recorded nor passed to the script.
      if (!ws.got_text()) continue;
      const std::string text = beast::buffers_to_string(buffer.data());
      Script reply;
      {
        std::lock_guard lock(mutex);
        // Stored before any reply goes out, so a client that has seen the reply will find its
        // message in received(). The script is copied so that it runs without the lock and may
        // itself call methods that take it.
        received.push_back(text);
        reply = script;
      }
      if (!reply) continue;
      // Parsing without exceptions: malformed text reaches the script as a null JSON value, next
      // to the raw text.
      const auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
      for (const auto& send : reply(text, parsed.is_discarded() ? nlohmann::ordered_json() : parsed)) {
        if (!co_await perform(ws, send)) co_return;
      }
    }
  }

  // Written by hand: the body is never held whole.
  asio::awaitable<void> serve_huge(beast::tcp_stream& stream, const HttpAnswer& answer) {
    // The same piece is sent repeat times, so a huge body costs the memory of one piece. An
    // announced length is sent as given and not compared with what follows.
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\nContent-Type: application/json\r\n";
    head += answer.announced_length ? "Content-Length: " + std::to_string(*answer.announced_length) + "\r\n"
                                    : std::string("Transfer-Encoding: chunked\r\n");
    head += "\r\n";
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow); ec) co_return;
    std::string piece = answer.body;
    if (!answer.announced_length) {
      std::array<char, 16> hex{};
      // A chunk is its size in hex, a line break, the data and another line break: a 26-byte body
      // becomes 1a, the body, and the closing break. An empty body would produce the zero-size
      // chunk that ends a chunked message.
      const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), answer.body.size(), 16).ptr;
      piece = std::string(hex.data(), end) + "\r\n" + answer.body + "\r\n";
    }
    for (std::size_t k = 0; k < answer.repeat; ++k) {
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), kNoThrow); ec) co_return;
    }
    // No terminating chunk is sent and the socket stays open, so a chunked response never
    // completes and the client has to decide when to stop.
    co_await wait_forever();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    // Each connection serves a single request, either an upgrade or plain HTTP.
    if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, kNoThrow); ec) co_return;
    if (websocket::is_upgrade(request)) {
      co_await serve_websocket(std::move(stream), std::move(request));
      co_return;
    }
    const std::string target(request.target());
    HttpAnswer answer{404, R"({"error":"not scripted"})"};
    {
      std::lock_guard lock(mutex);
      http_targets.push_back(target);
      // Answers are keyed by path without the query: /a?b=1 looks up /a, while http_targets keeps
      // the full target. An unknown path keeps the 404 above.
      if (auto it = http.find(target.substr(0, target.find('?'))); it != http.end()) answer = it->second;
    }
    // Tested first, so hang wins over repeat when both are set.
    if (answer.hang) {
      co_await wait_forever();
      co_return;
    }
    if (answer.repeat > 0) {
      co_await serve_huge(stream, answer);
      co_return;
    }
    bhttp::response<bhttp::string_body> response;
    response.version(request.version());
    response.result(static_cast<unsigned>(answer.status));
    response.set(bhttp::field::content_type, "application/json");
    response.body() = answer.body;
    response.keep_alive(false);
    response.prepare_payload();
    co_await bhttp::async_write(stream, response, kNoThrow);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // A closed acceptor ends the loop; other errors concern a single attempt, and accepting goes
      // on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Each connection gets its own coroutine, so one that waits forever does not hold up the
      // others.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeDevtools::FakeDevtools(int port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 the system picks a free port, and this reads back the real one.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeDevtools::~FakeDevtools() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  // Makes run() return although some coroutines wait forever; the join must follow before impl_ is
  // destroyed, as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

int FakeDevtools::port() const { return impl_->port; }
std::string FakeDevtools::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeDevtools::base() const { return "http://" + address(); }
std::string FakeDevtools::ws(const std::string& path) const { return "ws://" + address() + path; }

// Replaces any earlier answer for the path, which must be given without a query string.
void FakeDevtools::on_http(std::string path, HttpAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->http[std::move(path)] = std::move(answer);
}

// Takes effect from the next text message, on connections already open too.
void FakeDevtools::on_message(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void FakeDevtools::on_open(std::vector<Send> sends) {
  std::lock_guard lock(impl_->mutex);
  impl_->opening = std::move(sends);
}

void FakeDevtools::stall_handshake(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall = on;
}

// Read once per connection after its handshake, so switching it does not change connections
// already past that point.
void FakeDevtools::stop_reading(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->deaf = on;
}

std::vector<std::string> FakeDevtools::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::string> FakeDevtools::http_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_targets;
}

std::vector<std::string> FakeDevtools::upgrade_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrade_targets;
}

bool FakeDevtools::saw_close_frame() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_frame;
}

}  // namespace vorlix::testsupport
