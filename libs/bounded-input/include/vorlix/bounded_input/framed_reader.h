#pragma once
// Reading a peer's line- and length-framed input without taking its framing on trust:
// a line is read up to a cap, a length-announced block only when the announced size is
// within a cap (or skipped without being kept), and nothing read is held beyond the cap
// plus one read chunk. Past a cap the reader answers with an error of its own kind,
// before the bytes are in memory.
//
//   FramedReader in([&socket](asio::mutable_buffer b) { return socket.async_read_some(b, as_tuple(use_awaitable)); });
//   auto line = co_await in.read_line(kMaxLine);           // "A1 OK done", without CR LF
//   if (!line && line.error().kind == InputErrc::line_too_long) ...
//   auto body = co_await in.read_block(size, kMaxBlock);   // refused at once when size > kMaxBlock

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace vorlix::bounded_input {

enum class InputErrc {
  line_too_long,    // no line end within the cap
  block_too_large,  // an announced size above the cap; nothing of it was read
  closed,           // the peer ended the stream (end of file, or nothing more to read)
  transport,        // reading failed; `code` says why
};

struct InputError {
  InputErrc kind;
  std::string text;
  boost::system::error_code code;  // the source's, for closed and transport
};

template <class T>
using InputResult = std::expected<T, InputError>;

// Reads some bytes into the buffer: the error and the count, as Asio's as_tuple gives
// them. Zero bytes without an error is the end of the stream.
using ReadSome =
    std::function<boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>(boost::asio::mutable_buffer)>;

class FramedReader {
 public:
  // Bytes asked of the source at once; the most a reader holds beyond what it hands out.
  static constexpr std::size_t kReadChunk = 64 * 1024;

  explicit FramedReader(ReadSome source) : source_(std::move(source)) {}

  // One line without its end (CR LF, or a bare LF). Fails with line_too_long once `cap`
  // bytes have come without a line end; the bytes read so far are then dropped.
  boost::asio::awaitable<InputResult<std::string>> read_line(std::size_t cap);
  // Exactly `size` bytes. Fails with block_too_large, reading nothing, when `size` > `cap`.
  boost::asio::awaitable<InputResult<std::string>> read_block(std::uint64_t size, std::uint64_t cap);
  // Reads and drops `size` bytes, holding at most one chunk at a time.
  boost::asio::awaitable<InputResult<void>> skip(std::uint64_t size);

  // Bytes read from the source and not yet handed out.
  std::size_t buffered() const { return in_.size() - start_; }

 private:
  boost::asio::awaitable<InputResult<void>> fill();
  void consume(std::size_t n);

  ReadSome source_;
  std::string in_;
  std::size_t start_ = 0;  // in_[0, start_) is consumed
};

}  // namespace vorlix::bounded_input
