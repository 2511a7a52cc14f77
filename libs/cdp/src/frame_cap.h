/*
 * Sits between the WebSocket and its transport: reads and writes go on to the wrapped stream, and
 * the bytes of each successful read are run through a scanner before the read completes. The
 * scanner keeps its place from one read to the next, so a header may be split at any byte. It has
 * to see the connection from the first byte of the handshake reply, since it finds frames only by
 * counting from there.
 */
#pragma once
// A stream layer under the WebSocket that watches the frame headers going by and
// fails the read that brings a frame larger than the cap. The WebSocket layer caps
// whole messages only; this keeps one huge frame from being taken in at all.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace vorlix::cdp::detail {

// Follows the incoming bytes: first the handshake reply up to its empty line, then
// frame after frame (header, payload).
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_frame) : max_frame_(max_frame) {}

  // false when a frame header announces more than the cap.
  bool feed(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    // Head bytes are taken one at a time, payload in runs; one call may cross several frames or
    // end in the middle of a header.
    while (i < size) {
      switch (mode_) {
        case Mode::reply_head: {
          static constexpr char kEnd[] = "\r\n\r\n";
          const char c = static_cast<char>(data[i++]);
          if (c == kEnd[matched_]) {
            if (++matched_ == 4) mode_ = Mode::frame_head;
          } else {
            // A mismatching '\r' can itself start the end mark: after "\r\n\r" another '\r' leaves
            // one character matched, not none.
            matched_ = c == '\r' ? 1 : 0;
          }
          break;
        }
        case Mode::frame_head: {
          head_[have_++] = data[i++];
          if (have_ == 2) {
            const unsigned len7 = head_[1] & 0x7f;
            // Two fixed bytes, then 2 or 8 more for an extended length, then 4 for a mask key. An
            // unmasked frame with len7 126 needs 4 bytes, one with 127 needs 10.
            need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
          }
          // need_ is recomputed at the second byte, so a short unmasked frame is complete right
          // there.
          if (have_ >= 2 && have_ == need_) {
            const unsigned len7 = head_[1] & 0x7f;
            std::uint64_t length = len7;
            // Extended lengths are big-endian: bytes 0x01 0x00 mean 256.
            if (len7 == 126) length = (std::uint64_t{head_[2]} << 8) | head_[3];
            if (len7 == 127) {
              length = 0;
              for (int b = 2; b < 10; ++b) length = (length << 8) | head_[b];
            }
            // A frame of exactly the cap passes. On refusal the header state is left as it was, so
            // the scanner cannot be fed any further.
            if (length > max_frame_) return false;
            have_ = 0;
            need_ = 2;
            remaining_ = length;
            // A frame without payload is followed directly by the next header.
            if (remaining_ > 0) mode_ = Mode::payload;
          }
          break;
        }
        case Mode::payload: {
          // The minimum is taken in 64 bits, as a frame may be longer than this run: of 100 bytes
          // with 60 here, 40 stay in remaining_ for the next call.
          const std::uint64_t skip = std::min<std::uint64_t>(remaining_, size - i);
          i += static_cast<std::size_t>(skip);
          remaining_ -= skip;
          if (remaining_ == 0) mode_ = Mode::frame_head;
          break;
        }
      }
    }
    return true;
  }

 private:
  enum class Mode { reply_head, frame_head, payload };
  Mode mode_ = Mode::reply_head;
  int matched_ = 0;
  // The longest header: 2 bytes, 8 of length, 4 of mask key.
  std::array<unsigned char, 14> head_{};
  std::size_t have_ = 0, need_ = 2;
  std::uint64_t remaining_ = 0;
  std::uint64_t max_frame_;
};

template <class Next>
class FrameCap {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit FrameCap(std::uint64_t max_frame, Args&&... args)
      : next_(std::forward<Args>(args)...), scanner_(max_frame) {}

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }
  // A frame over the cap has failed a read.
  bool refused() const noexcept { return refused_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // The lambda runs twice, once to start the read and once with its outcome. It holds `this`, so
    // the layer must neither move nor go away while a read is pending.
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            // `self` is moved into the read and carries this lambda with it, so nothing may touch
            // the state after this call.
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          // The bytes already lie in the caller's buffers; the error is what stops the WebSocket
          // layer from using them.
          if (!ec && !scan(buffers, n)) {
            refused_ = true;
            // The same code the WebSocket layer gives for an oversized message; refused_ tells the
            // two apart.
            ec = boost::beast::websocket::error::message_too_big;
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  bool scan(const MutableBuffers& buffers, std::size_t n) {
    // One read may fill several buffers: 300 bytes over buffers of 128 and 512 are scanned as 128,
    // then 172. Order matters, as the scanner follows a single stream.
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      const std::size_t take = std::min(n, b.size());
      if (!scanner_.feed(static_cast<const unsigned char*>(b.data()), take)) return false;
      n -= take;
    }
    return true;
  }

  Next next_;
  FrameScanner scanner_;
  bool refused_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameCap<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  // Beast finds this overload through the argument's namespace; the unqualified call then picks
  // the one that fits the wrapped stream.
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameCap<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace vorlix::cdp::detail
