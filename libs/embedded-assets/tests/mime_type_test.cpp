// The MIME type a response carries: the content's signature first, then the requested name.

#include <gtest/gtest.h>

#include <string>

#include "test_table.h"
#include "vorlix/embedded_assets/serve.h"

namespace vorlix::embedded_assets {
namespace {

using namespace std::string_literals;
using testing::TestTable;

// Puts the magic at byte offset 257, where a tar header keeps its "ustar" mark. The filler letters
// form no signature, so the type can come only from the bytes at that offset.
std::string at_257(const std::string& magic) { return std::string(257, 'n') + magic + std::string(10, '\0'); }

// Builds the opening box of an ISO media file: a four-byte big-endian size, the word "ftyp", the
// major brand, a four-byte minor version and the compatible brands. For "avif" with "mif1miaf" the
// body is 4 + 4 + 8 = 16 bytes and the size byte is 24.
std::string ftyp(const std::string& major, const std::string& compatible = "") {
  // The s suffix keeps the four zero bytes; a plain literal would be read as an empty string.
  const std::string body = major + "\0\0\0\0"s + compatible;
  // The size counts its own four bytes and the four of "ftyp". Only the lowest byte is written, so
  // the body must stay within 247 bytes; the longest one used here gives 28.
  const auto size = static_cast<char>(8 + body.size());
  // The trailing text lies beyond the declared size, so it is not part of the brand list.
  return "\0\0\0"s + size + "ftyp" + body + "more data";
}

struct Case {
  const char* name;
  // Serves as both the stored key and the requested path, so the lookup should hit exactly.
  std::string path;
  std::string bytes;
  std::string_view mime_type;
};

// Serves each row from its own table and checks key and type. A failed ASSERT leaves only this
// helper, so the rows after it are skipped.
void expect_types(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    const TestTable t({{"/index.html", "<!doctype html>"}, {c->path, c->bytes}});
    auto served = serve(t.table(), c->path, "");
    ASSERT_TRUE(served) << c->name;
    // The table also holds a boot page, so a missed lookup could still succeed; comparing the key
    // shows that the type belongs to the row's own bytes.
    EXPECT_EQ(served->served_key, c->path) << c->name;
    EXPECT_EQ(served->mime_type, c->mime_type) << c->name;
  }
}

TEST(MimeType, SignaturesWinOverTheName) {
  // Every file is named ".txt", so a missed signature shows as "text/plain".
  const Case cases[] = {
      {"png", "/f.txt", "\x89PNG\r\n\x1A\n rest", "image/png"},
      {"jpeg", "/f.txt", "\xFF\xD8\xFF\xE0 rest", "image/jpeg"},
      {"gif87a", "/f.txt", "GIF87a rest", "image/gif"},
      {"gif89a", "/f.txt", "GIF89a rest", "image/gif"},
      {"webp", "/f.txt", "RIFF\x1A\0\0\0WEBPVP8L"s, "image/webp"},
      {"bmp", "/f.txt", "BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0"s, "image/bmp"},
      {"ico", "/f.txt", "\0\0\x01\0\x01\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"avif", "/f.txt", ftyp("avif", "mif1miaf"), "image/avif"},
      {"avif named in the compatible brands", "/f.txt", ftyp("mif1", "avifmiaf"), "image/avif"},
      {"heif", "/f.txt", ftyp("heic", "mif1heic"), "image/heif"},
      {"mp4", "/f.txt", ftyp("isom", "iso2avc1mp41"), "video/mp4"},
      {"mp3 with id3 tag", "/f.txt", "ID3\x04\0\0 rest"s, "audio/mpeg"},
      {"mp3 frame", "/f.txt", "\xFF\xFB\x90\x64 rest", "audio/mpeg"},
      {"wav", "/f.txt", "RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav"},
      {"ogg", "/f.txt", "OggS\0\x02"s, "audio/ogg"},
      {"flac", "/f.txt", "fLaC\0\0\0\x22"s, "audio/x-flac"},
      {"webm", "/f.txt", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", "video/webm"},
      {"zip", "/f.txt", "PK\x03\x04\x14\0"s, "application/zip"},
      {"gzip", "/f.txt", "\x1F\x8B\x08\0\0\0"s, "application/gzip"},
      {"bzip2", "/f.txt", "BZh91AY&SY", "application/x-bzip2"},
      {"xz", "/f.txt", "\xFD" "7zXZ\0\0\x04"s, "application/x-xz"},
      {"zstd", "/f.txt", "\x28\xB5\x2F\xFD\x04\0"s, "application/zstd"},
      {"7z", "/f.txt", "7z\xBC\xAF\x27\x1C\0\x04"s, "application/x-7z-compressed"},
      {"tar", "/f.txt", at_257("ustar"), "application/x-tar"},
      {"pdf", "/f.txt", "%PDF-1.7\n", "application/pdf"},
      {"woff", "/f.txt", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "/f.txt", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"ttf", "/f.txt", "\0\x01\0\0\0\x0F\0\x80"s, "font/ttf"},
      {"otf", "/f.txt", "OTTO\0\x0B\0\x80"s, "font/otf"},
      {"html doctype, any case", "/f.txt", "<!DOCTYPE HTML><p>x", "text/html"},
      {"html after white space", "/f.txt", " \t\r\n<html lang=\"en\">", "text/html"},
      {"html after a byte order mark", "/f.txt", "\xEF\xBB\xBF<html>", "text/html"},
      {"head", "/f.txt", "<HEAD>", "text/html"},
      {"body", "/f.txt", "<body class=\"x\">", "text/html"},
      {"script", "/f.txt", "<script>x()</script>", "text/html"},
      {"comment", "/f.txt", "<!-- built -->", "text/html"},
      {"xml", "/f.txt", "<?xml version=\"1.0\"?><feed/>", "text/xml"},
      {"shell script", "/f.txt", "#!/bin/sh\necho hi\n", "text/x-shellscript"},
      {"a page wins over a .json name", "/data.json", "<html><body>error</body></html>", "text/html"},
  };
  expect_types(std::begin(cases), std::end(cases));
}

// The first rows are near misses: a shared prefix is not enough, so "<abbr>" does not pass for
// "<a", and "RIFF" needs a known kind after its size field. Names ending in .svg skip the
// signature check; otherwise their "<?xml" or "<!--" openings would give text/xml or text/html, as
// in the test above. Names with an unknown extension or none end as text/html.
TEST(MimeType, TextWithoutSignatureGoesByName) {
  const Case cases[] = {
      {"plain text", "/f.txt", "hello", "text/plain"},
      {"'<abbr>' is not '<a'", "/f.txt", "<abbr>x</abbr>", "text/plain"},
      {"'<bold' is not '<b'", "/f.txt", "<bold>", "text/plain"},
      {"text opening with BM is no bitmap", "/f.txt", "BMW owners club", "text/plain"},
      {"RIFF of another kind", "/f.txt", "RIFF\x1A\0\0\0AVI LIST"s, "text/plain"},
      {"js", "/a.js", "run()", "text/javascript"},
      {"mjs", "/a.mjs", "export {}", "text/javascript"},
      {"extension in capitals", "/A.JS", "run()", "text/javascript"},
      {"css", "/a.css", "a{}", "text/css"},
      {"less", "/a.less", "@x: 1;", "text/css"},
      {"sass", "/a.sass", "a\n  b: c", "text/css"},
      {"styl", "/a.styl", "a\n  b c", "text/css"},
      {"json", "/a.json", "{}", "application/json"},
      {"jsonld", "/a.jsonld", "{}", "application/ld+json"},
      {"html", "/a.html", "plain words", "text/html"},
      {"csv", "/a.csv", "a,b", "text/csv"},
      {"svg", "/a.svg", "<svg/>", "image/svg+xml"},
      {"svg is never sniffed", "/b.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"svg shaped like a page is never sniffed", "/c.svg", "<!-- icon --><svg/>", "image/svg+xml"},
      {"mp4 by name", "/a.mp4", "not a box", "video/mp4"},
      {"rtf", "/a.rtf", "{\\rtf1}", "application/rtf"},
      {"bin", "/a.bin", "\x01\x02", "application/octet-stream"},
      {"unknown extension", "/a.xyz", "data", "text/html"},
      {"no extension", "/LICENSE", "MIT", "text/html"},
      {"dot in a directory name only", "/v1.2/notes", "words", "text/html"},
  };
  expect_types(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace vorlix::embedded_assets
