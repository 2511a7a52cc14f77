// Line- and length-framed reading against sources that split, flood and end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/asio/error.hpp>

#include "vorlix/bounded_input/capped_text.h"
#include "vorlix/bounded_input/framed_reader.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::bounded_input {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testsupport::block_on;

// Hands out `text` at most `step` bytes per read, then the end of the stream; counts
// every byte it handed out.
struct Scripted {
  std::string text;
  std::size_t step = 3;
  std::size_t at = 0;

  ReadSome source() {
    // The lambda points at this object, so the peer must stay in place and outlive the reader
    // built on it.
    return [this](asio::mutable_buffer buffer) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      const auto n = std::min({step, buffer.size(), text.size() - at});
      std::copy_n(text.data() + at, n, static_cast<char*>(buffer.data()));
      at += n;
      // At the end of the text n is 0 and goes out with eof, which the reader reports as closed.
      co_return std::tuple<error_code, std::size_t>{n == 0 ? error_code(asio::error::eof) : error_code(), n};
    };
  }
};

// A peer that never stops sending the same byte; counts what it sent.
struct Endless {
  std::uint64_t sent = 0;
  ReadSome source() {
    return [this](asio::mutable_buffer buffer) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      std::fill_n(static_cast<char*>(buffer.data()), buffer.size(), 'x');
      sent += buffer.size();
      co_return std::tuple<error_code, std::size_t>{error_code(), buffer.size()};
    };
  }
};

TEST(FramedReader, ReadsLinesAndBlocksSplitAcrossReads) {
  // Three bytes a read puts the CR of "{5}" at the end of one read and its LF in the next, which
  // also brings "he", so the block starts from buffered bytes.
  Scripted peer{"* OK hi\r\nbare lf\n{5}\r\nhello)\r\n", 3};
  FramedReader in(peer.source());
  EXPECT_EQ(block_on(in.read_line(64)).value(), "* OK hi");
  EXPECT_EQ(block_on(in.read_line(64)).value(), "bare lf");
  EXPECT_EQ(block_on(in.read_line(64)).value(), "{5}");
  EXPECT_EQ(block_on(in.read_block(5, 5)).value(), "hello");
  EXPECT_EQ(block_on(in.read_line(64)).value(), ")");
  auto end = block_on(in.read_line(64));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, InputErrc::closed);
}

TEST(FramedReader, CapsAreInclusiveAndAnEmptyLineOrBlockIsNormal) {
  Scripted peer{"12345\r\n\r\n123456\n", 64};
  FramedReader in(peer.source());
  EXPECT_EQ(block_on(in.read_line(6)).value(), "12345");  // 5 bytes and CR: at the cap
  EXPECT_EQ(block_on(in.read_line(6)).value(), "");
  EXPECT_EQ(block_on(in.read_block(0, 0)).value(), "");
  // The line end is already buffered, but at index 6, past the cap of 5, so the line is refused
  // all the same.
  auto over = block_on(in.read_line(5));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, InputErrc::line_too_long);
}

// A block holds its own size and no more, whatever size it has: it is counted at that
// size while it is held.
TEST(FramedReader, ABlockHoldsItsSizeAndNoMore) {
  // Room starts at 4 MiB at most and doubles, clipped to the size: 9 MiB goes 4, 8, 9, and 5 MiB +
  // 1 goes from 4 straight to its size.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4} << 20, (std::size_t{5} << 20) + 1, std::size_t{9} << 20}) {
    Scripted peer{std::string(size, 'b'), 64 * 1024};
    FramedReader in(peer.source());
    auto block = block_on(in.read_block(size, size));
    ASSERT_TRUE(block) << size;
    EXPECT_EQ(block->size(), size);
    // The 30 allows for the room a short std::string has without asking, more than a size of 1.
    EXPECT_LE(block->capacity(), std::max<std::size_t>(size, 30)) << size;
  }
}

TEST(FramedReader, AnEndlessLineIsRefusedAtItsCapWithoutHoldingMore) {
  Endless peer;
  FramedReader in(peer.source());
  constexpr std::size_t kCap = 1 << 20;
  auto line = block_on(in.read_line(kCap));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, InputErrc::line_too_long);
  // Sixteen chunks make exactly 1 MiB, not yet over the cap; the seventeenth tips it, so this
  // bound is met exactly.
  EXPECT_LE(peer.sent, kCap + FramedReader::kReadChunk);
  EXPECT_EQ(in.buffered(), 0u);
}

TEST(FramedReader, AnAnnouncedSizeOverTheCapIsRefusedBeforeAnythingIsRead) {
  Endless peer;
  FramedReader in(peer.source());
  auto block = block_on(in.read_block(std::uint64_t{1} << 30, 64u << 20));
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind, InputErrc::block_too_large);
  EXPECT_EQ(peer.sent, 0u);
}

TEST(FramedReader, SkipsABlockChunkByChunkAndGoesOnAfterIt) {
  std::string big(300'000, 'b');
  // The reader's 64 KiB buffer, not the step, limits each read; the fifth brings the block's last
  // 37,856 bytes together with "next", which skip must leave buffered.
  Scripted peer{big + "next\r\n", 100'000};
  FramedReader in(peer.source());
  ASSERT_TRUE(block_on(in.skip(big.size())));
  EXPECT_EQ(block_on(in.read_line(64)).value(), "next");
}

TEST(FramedReader, ABlockCutShortByThePeerIsAnError) {
  Scripted peer{"abc", 64};
  FramedReader in(peer.source());
  // Ten bytes are within the cap, so the failure comes from the second read, which finds the
  // stream ended.
  auto block = block_on(in.read_block(10, 10));
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind, InputErrc::closed);
}

TEST(CappedText, KeepsUpToTheCapAndCountsTheRest) {
  CappedText out(5);
  out.append("abc");
  EXPECT_FALSE(out.over());
  // Two of these four bytes fit and two are dropped; the next three are all dropped, giving 5.
  out.append("defg");
  out.append("hij");
  EXPECT_EQ(out.text(), "abcde");
  EXPECT_TRUE(out.over());
  EXPECT_EQ(out.dropped(), 5u);
  // A cap of 0 is not over by itself: that takes a dropped byte, and an empty chunk has none.
  CappedText none(0);
  none.append("");
  EXPECT_FALSE(none.over());
}

}  // namespace
}  // namespace vorlix::bounded_input
