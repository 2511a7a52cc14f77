/*
 * Packs small build directories into a temporary directory and checks the generated files from the
 * outside, as text and bytes. The table source is parsed back with regular expressions, and the
 * offsets found there are used to cut the blob into streams and decompress them. Further tests
 * cover the assembly file, which outputs a repeated run replaces, the dependency file, and the
 * options that are refused. The helpers report unreadable or broken data as a value, so that it
 * shows up in a comparison.
 */
#include "pack.h"

#include <sys/stat.h>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "html_rewrite.h"
#include "sha256.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/files/files.h"

namespace vorlix::embedded_assets::pack {
namespace {

namespace fs = std::filesystem;
using testing::expected_hash_source;
using testsupport::TempDir;

struct PackedEntryText {
  std::string key;
  // Both count compressed bytes inside the blob, not the length of the original file.
  std::size_t offset, size;
};

// Turns three-digit octal escapes back into bytes: \303 is 3*64 + 0*8 + 3 = 195, the byte C3. Each
// backslash must be followed by three octal digits, which the row pattern in entries_in ensures
// for the keys it passes.
std::string unescape(const std::string& literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\') {
      out.push_back(static_cast<char>(std::stoi(literal.substr(i + 1, 3), nullptr, 8)));
      // Skips the digits; the loop's own step then passes the backslash.
      i += 3;
    } else {
      out.push_back(literal[i]);
    }
  }
  return out;
}

// The entries as the generated C++ spells them.
std::vector<PackedEntryText> entries_in(const std::string& table_cpp) {
  std::vector<PackedEntryText> entries;
  // The groups are the escaped key, its length, the offset and the size. A key with a raw quote or
  // any escape other than three octal digits does not match, so its row goes missing and the count
  // check in the test fails. The page rows have an array name where the offset would be and are
  // not picked up.
  const std::regex row(R"re(\{std::string_view\{"((?:[^"\\]|\\[0-7]{3})*)", (\d+)\}, (\d+), (\d+)\},)re");
  for (std::sregex_iterator it(table_cpp.begin(), table_cpp.end(), row), end; it != end; ++it) {
    const std::string key = unescape((*it)[1]);
    // The length in the source counts the key's real bytes, not the characters of its escaped
    // spelling.
    EXPECT_EQ(key.size(), std::stoul((*it)[2])) << key;
    entries.push_back({key, std::stoul((*it)[3]), std::stoul((*it)[4])});
  }
  return entries;
}

// The hash texts of one generated array ("kScriptHashes", "kPage0", ...).
std::vector<std::string> hashes_in(const std::string& table_cpp, const std::string& array) {
  std::vector<std::string> hashes;
  const auto start = table_cpp.find(array + "[] = {");
  // An absent array gives an empty list, which then differs from the expected hashes.
  if (start == std::string::npos) return hashes;
  // Cutting at the first closing "};" keeps the hashes of later arrays out of the result.
  const std::string block = table_cpp.substr(start, table_cpp.find("};", start) - start);
  // 53 is the length of every such text: 8 characters of prefix, 44 of base64 and a closing quote.
  const std::regex row(R"re(\{HashKind::script, std::string_view\{"([^"]*)", 53\}\})re");
  for (std::sregex_iterator it(block.begin(), block.end(), row), end; it != end; ++it) hashes.push_back((*it)[1]);
  return hashes;
}

// Decodes one complete Brotli stream, or returns nothing if it is broken, cut short or larger than
// the 1 MiB buffer. That keeps a failure apart from a file that is really empty.
std::optional<std::string> decompress(std::string_view stream) {
  std::string out(1 << 20, '\0');
  // Goes in as the buffer's capacity and comes back as the number of decoded bytes.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Returns 0 if the file cannot be examined. The tests use the number to see whether a file was
// replaced: a new file moved over an old one has another inode, while an untouched one keeps its
// own.
ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string read(const fs::path& file) { return files::read_all(file).value_or("<unreadable>"); }

void write_dist(const fs::path& dist, const std::map<std::string, std::string>& dist_files) {
  for (const auto& [name, bytes] : dist_files) {
    // The parent comes first because names may contain directories; for a plain name this creates
    // the build directory itself.
    ASSERT_TRUE(files::create_dirs((dist / name).parent_path()));
    ASSERT_TRUE(files::write_in_place(dist / name, bytes));
  }
}

// Has one style element, one inline script and one script with src, so packing must change its
// text and record exactly one page hash, that of "boot()".
const std::string kPage = "<!doctype html><style>a{}</style><script>boot()</script><script src=/b.js></script>";
// Covers a hidden file, an empty one, nested directories, and a name with quotes, a backslash and
// non-ASCII bytes that needs escapes in the generated source.
const std::map<std::string, std::string> kDistFiles = {
    {"index.html", kPage},
    {"b.js", "b()"},
    {"a/z.js", "z()"},
    {".hidden", "hidden file"},
    {"empty.txt", ""},
    {"deep/er/x.json", "{}"},
    {"odd \"name\"\\caf\xC3\xA9.js", "odd()"},
};

TEST(Pack, EveryFileIsOneStreamInKeyOrder) {
  // Tries both ends of the quality range and a value between them; the decoded content must be the
  // same each time. A new temporary directory per round keeps earlier outputs from standing in for
  // missing ones.
  for (int quality : {0, 9, 11}) {
    TempDir dir;
    write_dist(dir / "dist", kDistFiles);
    ASSERT_TRUE(pack({.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = "web", .quality = quality}));
    const std::string blob = read(dir / "out/web_blob.bin");
    const std::string table = read(dir / "out/web_table.cpp");

    struct Expected {
      std::string key, bytes;
    };
    // Keys are in byte order, so "/.hidden" comes before "/a/z.js". Only the page differs from its
    // source file, as it is stored rewritten.
    const std::vector<Expected> expected = {
        {"/.hidden", "hidden file"},
        {"/a/z.js", "z()"},
        {"/b.js", "b()"},
        {"/deep/er/x.json", "{}"},
        {"/empty.txt", ""},
        {"/index.html", rewrite_page(kPage).text},
        {"/odd \"name\"\\caf\xC3\xA9.js", "odd()"},
    };
    const auto entries = entries_in(table);
    // Stops here on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(entries.size(), expected.size()) << "quality " << quality;
    std::size_t next_offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].key, expected[i].key) << "quality " << quality;
      // Each stream starts where the one before it ended, the first at 0. With the check after the
      // loop, this shows that the blob has no gaps, overlaps or leftover bytes.
      EXPECT_EQ(entries[i].offset, next_offset) << expected[i].key;
      // An empty input is no valid Brotli stream, so even "/empty.txt" must take up some bytes in
      // the blob.
      EXPECT_EQ(decompress(std::string_view(blob).substr(entries[i].offset, entries[i].size)), expected[i].bytes)
          << expected[i].key << ", quality " << quality;
      next_offset = entries[i].offset + entries[i].size;
    }
    EXPECT_EQ(next_offset, blob.size());

    // Only the .js files are listed here, in key order; the inline script's hash goes into the
    // page's own array.
    EXPECT_EQ(hashes_in(table, "kScriptHashes"),
              (std::vector{expected_hash_source("z()"), expected_hash_source("b()"), expected_hash_source("odd()")}));
    EXPECT_EQ(hashes_in(table, "kPage0"), std::vector{expected_hash_source("boot()")});
    EXPECT_NE(table.find("{std::string_view{\"/index.html\", 11}, kPage0}"), std::string::npos);
    EXPECT_NE(table.find("const vorlix::embedded_assets::AssetTable& web() { return kTable; }"), std::string::npos);
  }
}

TEST(Pack, AssemblyIncludesTheBlobByAbsolutePath) {
  TempDir dir;
  write_dist(dir / "dist", kDistFiles);
  ASSERT_TRUE(pack({.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = "web"}));
  const std::string assembly = read(dir / "out/web_blob.S");
  // Each line is searched for on its own, so their order is not checked. The absolute path makes
  // .incbin independent of the directory the assembler runs in, and the GNU-stack note tells the
  // linker that no executable stack is needed.
  for (const std::string& line : std::vector<std::string>{
           ".section .rodata", ".global web_blob", "web_blob:", ".incbin \"" + (dir / "out/web_blob.bin").string() + "\"",
        ".global web_blob_size", "web_blob_size:", ".section .note.GNU-stack,\"\",@progbits"}) {
    EXPECT_NE(assembly.find(line), std::string::npos) << line;
  }
  // C linkage keeps the symbol name plain, so that it matches the label in the assembly.
  EXPECT_NE(read(dir / "out/web_table.cpp").find("extern \"C\" const unsigned char web_blob[];"), std::string::npos);
}

TEST(Pack, WritesOnlyOutputsWhoseContentChanged) {
  TempDir dir;
  write_dist(dir / "dist", kDistFiles);
  const PackOptions options{.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = "web"};
  const fs::path outputs[] = {dir / "out/web_blob.bin", dir / "out/web_blob.S", dir / "out/web_table.cpp"};
  ASSERT_TRUE(pack(options));
  std::vector<ino_t> first;
  for (const auto& out : outputs) first.push_back(inode_of(out));

  // The same input again must leave all three files in place, which spares the build from
  // compiling them anew.
  ASSERT_TRUE(pack(options));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(inode_of(outputs[i]), first[i]) << outputs[i] << " rewritten";

  ASSERT_TRUE(files::write_in_place(dir / "dist/b.js", "b(changed)"));
  ASSERT_TRUE(pack(options));
  EXPECT_NE(inode_of(outputs[0]), first[0]) << "blob kept";
  // The assembly names the blob by its path, so new content in the blob does not change the
  // assembly text.
  EXPECT_EQ(inode_of(outputs[1]), first[1]) << "assembly rewritten though only the blob changed";
  EXPECT_NE(inode_of(outputs[2]), first[2]) << "table kept";
}

TEST(Pack, DepfileNamesEveryFileAndDirectory) {
  TempDir dir;
  // The space in the file name forces the escape that a dependency file needs.
  write_dist(dir / "dist", {{"index.html", "x"}, {"assets/a b.js", "a()"}});
  ASSERT_TRUE(pack({.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = "web", .depfile = dir / "out/web.d"}));
  const std::string depfile = read(dir / "out/web.d");
  const std::string d = fs::absolute(dir / "dist").string();
  // The separators are part of the search: the directory followed by a space proves that it is
  // listed itself, not just found as the start of a longer path. Listing directories lets a build
  // notice added or removed files, as these change the directory's time stamp.
  for (const std::string& dependency : {(dir / "out/web_table.cpp").string() + ":", d + " ", d + "/assets ",
                                       d + "/assets/a\\ b.js ", d + "/index.html\n"}) {
    EXPECT_NE(depfile.find(dependency), std::string::npos) << dependency << " in\n" << depfile;
  }
}

TEST(Pack, Refuses) {
  TempDir dir;
  write_dist(dir / "dist", {{"index.html", "x"}});
  ASSERT_TRUE(files::write_in_place(dir / "plain-file", "x"));
  struct Case {
    const char* name;
    PackOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"prefix with a dash", {.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = "web-app"},
       "asset pack: symbol prefix is not a C identifier: web-app"},
      {"prefix starting with a digit", {.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = "1web"},
       "asset pack: symbol prefix is not a C identifier: 1web"},
      {"empty prefix", {.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = ""},
       "asset pack: symbol prefix is not a C identifier: "},
      {"quality above 11", {.dist_dir = dir / "dist", .out_dir = dir / "out", .prefix = "web", .quality = 12},
       "asset pack: quality must be 0..11"},
      {"missing build directory", {.dist_dir = dir / "missing", .out_dir = dir / "out", .prefix = "web"},
       "asset pack: not a directory: " + (dir / "missing").string()},
      {"file instead of a directory", {.dist_dir = dir / "plain-file", .out_dir = dir / "out", .prefix = "web"},
       "asset pack: not a directory: " + (dir / "plain-file").string()},
  };
  for (const auto& c : cases) {
    const auto packed = pack(c.options);
    // The error may be read only when packing failed, so a success stops the test here.
    ASSERT_FALSE(packed) << c.name;
    EXPECT_EQ(packed.error().message, c.message) << c.name;
    // The rows share one output directory, so a table written by any of them would fail the later
    // rows as well.
    EXPECT_FALSE(fs::exists(dir / "out/web_table.cpp")) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::embedded_assets::pack
