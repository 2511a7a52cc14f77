#include "vorlix/bounded_input/framed_reader.h"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace vorlix::bounded_input {

namespace asio = boost::asio;

void FramedReader::consume(std::size_t n) {
  start_ += n;
  if (start_ == in_.size()) {
    in_.clear();
    start_ = 0;
  }
}

asio::awaitable<InputResult<void>> FramedReader::fill() {
  // Consumed bytes are let go before more are read, so the buffer holds at most what
  // is pending plus one chunk.
  if (start_ > 0) {
    in_.erase(0, start_);
    start_ = 0;
  }
  const auto old = in_.size();
  in_.resize(old + kReadChunk);
  auto [ec, n] = co_await source_(asio::buffer(in_.data() + old, kReadChunk));
  in_.resize(old + n);
  if (n > 0) co_return InputResult<void>{};
  if (!ec || ec == asio::error::eof) {
    co_return std::unexpected(InputError{InputErrc::closed, "the peer closed the connection", ec});
  }
  co_return std::unexpected(InputError{InputErrc::transport, ec.message(), ec});
}

asio::awaitable<InputResult<std::string>> FramedReader::read_line(std::size_t cap) {
  std::size_t searched = 0;
  for (;;) {
    const std::string_view pending(in_.data() + start_, in_.size() - start_);
    const auto nl = pending.find('\n', searched);
    if (nl != std::string_view::npos && nl <= cap) {
      std::string line(pending.substr(0, nl));
      if (line.ends_with('\r')) line.pop_back();
      consume(nl + 1);
      co_return line;
    }
    if (pending.size() > cap) {
      consume(pending.size());
      co_return std::unexpected(
          InputError{InputErrc::line_too_long, "a line longer than " + std::to_string(cap) + " bytes", {}});
    }
    searched = pending.size();
    if (auto more = co_await fill(); !more) co_return std::unexpected(more.error());
  }
}

namespace {

// Room for exactly `capacity` bytes: std::string::reserve may round a growth up to twice
// the room it had.
void grow_to(std::string& text, std::size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  grown.append(text);
  text.swap(grown);
}

}  // namespace

asio::awaitable<InputResult<std::string>> FramedReader::read_block(std::uint64_t size, std::uint64_t cap) {
  if (size > cap) {
    co_return std::unexpected(InputError{InputErrc::block_too_large,
                                         "an announced size of " + std::to_string(size) + " bytes, over the cap of " +
                                             std::to_string(cap),
                                         {}});
  }
  std::string out;
  // The size is within the cap, but memory still grows only as the bytes arrive; it
  // grows by doubling up to the size and never past it, so the block holds its size and
  // no more (a block is counted by its size while it is held).
  const auto whole = static_cast<std::size_t>(size);
  grow_to(out, std::min<std::size_t>(whole, 4u << 20));
  while (out.size() < whole) {
    if (buffered() == 0) {
      if (auto more = co_await fill(); !more) co_return std::unexpected(more.error());
    }
    const auto take = std::min(whole - out.size(), buffered());
    if (out.size() + take > out.capacity()) grow_to(out, std::min(whole, std::max(out.size() + take, 2 * out.capacity())));
    out.append(in_, start_, take);
    consume(take);
  }
  co_return out;
}

asio::awaitable<InputResult<void>> FramedReader::skip(std::uint64_t size) {
  std::uint64_t left = size;
  while (left > 0) {
    if (buffered() == 0) {
      if (auto more = co_await fill(); !more) co_return std::unexpected(more.error());
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffered()));
    consume(take);
    left -= take;
  }
  co_return InputResult<void>{};
}

}  // namespace vorlix::bounded_input
