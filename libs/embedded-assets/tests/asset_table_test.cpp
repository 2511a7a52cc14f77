/*
 * Checks lookup and decompression against small tables built in memory, and the order in which
 * hash sources are gathered. Each test runs a list of named cases, and the name is printed on
 * failure. The large inputs push the decoder through many input and output rounds, while the
 * damaged ones must come back as absent without disturbing their neighbours.
 */
#include "vorlix/embedded_assets/asset_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "test_table.h"

namespace vorlix::embedded_assets {
namespace {

using testing::Stored;
using testing::TestTable;

// Bytes brotli cannot shrink, so the stored stream spans several 4 KiB input chunks.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  // The seed must not be zero, because shifts and xors would keep a zero state at zero. Being
  // fixed, it gives the same bytes in each run.
  std::uint32_t state = 2463534242u;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Only the low 8 of the 32 state bits are kept.
    c = static_cast<char>(state);
  }
  return out;
}

// 200,000 bytes fill 48 chunks of 4096 and part of a 49th, so refilling is exercised many times.
const std::string kNoise = noise(200'000);
// Shrinks to far less than one output chunk, so the output grows well past its reservation.
const std::string kRepetitive(1'000'000, 'a');

TEST(Get, ReturnsTheBytesOfExactlyTheKeyAsked) {
  const TestTable t({{"/index.html", "<!doctype html>"},
                     {"/assets/app.js", "run()"},
                     {"/assets/noise.bin", kNoise},
                     {"/assets/repetitive.txt", kRepetitive},
                     {"/empty.txt", ""},
                     {"/caf\xC3\xA9.txt", "accented"}});
  struct Case {
    const char* name;
    std::string_view key;
    // An empty string means a file that exists with no content; nullopt means no such key.
    std::optional<std::string> bytes;
  };
  // The absent keys cover both checks after the binary search: "/zzz" runs off the end, while "/"
  // and "/assets/app" land on an entry with a different key.
  const Case cases[] = {
      {"page", "/index.html", "<!doctype html>"},
      {"script", "/assets/app.js", "run()"},
      {"stream over many input chunks", "/assets/noise.bin", kNoise},
      {"output many times the stored size", "/assets/repetitive.txt", kRepetitive},
      {"empty file is present", "/empty.txt", ""},
      {"UTF-8 key", "/caf\xC3\xA9.txt", "accented"},
      {"keys are case-sensitive", "/Index.html", std::nullopt},
      {"no leading slash is another key", "index.html", std::nullopt},
      {"prefix of a key", "/assets/app", std::nullopt},
      {"key longer than any", "/index.html.bak", std::nullopt},
      {"before every key", "/", std::nullopt},
      {"after every key", "/zzz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get(t.table(), c.key), c.bytes) << c.name;
}

// The long case is cut only after many good chunks, so output already collected must be thrown
// away rather than returned.
TEST(Get, StreamThatDoesNotDecompressIsAbsent) {
  struct Case {
    const char* name;
    Stored stored;
    std::string bytes;
  };
  const Case cases[] = {
      {"last byte cut off", Stored::truncated, "a page that will not arrive whole"},
      {"last byte cut off a long stream", Stored::truncated, kNoise},
      {"not brotli at all", Stored::garbage, "anything"},
      {"bytes after the end of the stream", Stored::trailing_bytes, "complete stream"},
      {"nothing stored", Stored::empty, "anything"},
  };
  for (const auto& c : cases) {
    // The broken entry sits between two good ones, so a wrong offset or size would also show up in
    // them.
    const TestTable t({{"/before.txt", "before"}, {"/broken", c.bytes, c.stored}, {"/next.txt", "next"}});
    EXPECT_EQ(get(t.table(), "/broken"), std::nullopt) << c.name;
    EXPECT_EQ(get(t.table(), "/before.txt"), "before") << c.name;
    EXPECT_EQ(get(t.table(), "/next.txt"), "next") << c.name;
  }
}

// With no entries the search yields end(), which must be tested before it is dereferenced.
TEST(Get, EmptyTableHasNothing) {
  const TestTable t(std::vector<testing::TestFile>{});
  EXPECT_EQ(get(t.table(), "/index.html"), std::nullopt);
}

TEST(HashesFor, ScriptFilesFirstThenThePagesOwn) {
  constexpr HashSource kA{HashKind::script, "'sha256-a'"};
  constexpr HashSource kB{HashKind::script, "'sha256-b'"};
  constexpr HashSource kInline{HashKind::script, "'sha256-inline'"};
  constexpr HashSource kStyle{HashKind::style, "'sha256-style'"};
  constexpr HashSource kOther{HashKind::script, "'sha256-other'"};
  // kA is listed twice to show that duplicates survive.
  const TestTable t({{"/index.html", "x"}}, {kA, kB, kA},
                    {{"/index.html", {kInline, kStyle}}, {"/other.html", {kOther}}});
  struct Case {
    const char* name;
    std::string_view page;
    std::vector<HashSource> sources;
  };
  const Case cases[] = {
      {"page with inline scripts", "/index.html", {kA, kB, kA, kInline, kStyle}},
      {"another page gets only its own", "/other.html", {kA, kB, kA, kOther}},
      {"page without an entry in the map", "/plain.html", {kA, kB, kA}},
      {"page keys are exact", "/INDEX.html", {kA, kB, kA}},
  };
  // Whole vectors are compared, so order and repetition count as well as content.
  for (const auto& c : cases) EXPECT_EQ(hashes_for(t.table(), c.page), c.sources) << c.name;
}

}  // namespace
}  // namespace vorlix::embedded_assets
