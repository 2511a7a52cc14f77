#pragma once
// The client WebSocket under a DevTools session: text frames out, frames in one at a
// time, and a time limit on every step, so a silent peer never holds a caller. It
// never goes through a proxy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"

namespace vorlix::cdp {

struct SocketLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};  // resolve, TCP, TLS and handshake together
  std::chrono::milliseconds send{std::chrono::seconds(15)};     // writing one request
  std::chrono::milliseconds close{std::chrono::seconds(2)};     // close frame, closing handshake
  std::size_t max_message = std::size_t{64} << 20;              // larger incoming messages fail the read
  std::size_t max_frame = std::size_t{16} << 20;                // larger incoming frames fail the read
};

struct Incoming {
  enum class Kind {
    text,     // `payload` holds the message
    binary,   // skipped by every caller here
    close,    // the peer sent a close frame; the connection is finished
    end,      // the connection ended without a close frame
    error,      // the read failed; the next read reports `end`
    timeout,    // the deadline passed; a read still under way is kept for the next call
    too_large,  // a message or frame passed its cap (`cap`); the next read reports `end`
  };
  Kind kind;
  std::string payload;    // text: the message; error: the reason
  std::uint64_t cap = 0;  // too_large: max_message or max_frame, whichever was passed
};

// Shown a text message's bytes while they arrive, before the message is handed out:
// each run of bytes in order, `first` with the message's first run. Only a message whose
// first bytes came while the watching call waited is shown, and only during that call.
using Watch = std::function<void(std::string_view bytes, bool first)>;

class WebSocket {
 public:
  // Opens ws:// over TCP or wss:// over TLS (peer verified). A host name is looked up
  // on `blocking` (the program's pool for blocking calls). The error is the WebSocket
  // layer's own reason, without any prefix; a port outside 0..65535 is refused
  // ("URL error: invalid port number").
  static boost::asio::awaitable<Result<WebSocket>> connect(boost::asio::any_io_executor blocking, std::string url,
                                                           SocketLimits limits = {});

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();  // drops the connection without a close frame

  // One text frame, written and flushed. A write that fails or passes its limit
  // leaves the connection dead; the error is the layer's reason.
  boost::asio::awaitable<Status> send_text(std::string payload);

  // The next frame, or `timeout` at the deadline. Pings are answered underneath.
  // `watch` sees a text message's bytes as they arrive during this call. `spare` is
  // storage handed back (a payload the caller is done with): the connection keeps the
  // largest one and reads the next message into it, so a caller that hands back every
  // payload reads message after message without allocating.
  boost::asio::awaitable<Incoming> next(std::chrono::steady_clock::time_point deadline, Watch watch = {},
                                        std::string spare = {});

  // A close frame without code or reason, then the connection is dropped at once.
  boost::asio::awaitable<void> close_now();
  // The connection dropped as the destructor drops it (no close frame, so nothing meets
  // a write still under way), returning once it is: the peer finds it ended before
  // anything the caller sends it afterwards.
  boost::asio::awaitable<void> drop_now();

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlix::cdp
