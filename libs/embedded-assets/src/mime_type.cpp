/*
 * Decides a MIME type from the leading bytes of a file and, when they tell nothing, from the
 * extension of the requested path. Binary signatures are tried before text ones, and within each
 * group the first match wins. The text checks skip a byte order mark and leading white space,
 * which the binary checks do not. The returned views point at string literals, so they stay valid
 * after the file's bytes are gone.
 */
#include "mime_type.h"

#include <array>

#include "vorlix/text/ascii.h"

namespace vorlix::embedded_assets::detail {

using text::ends_with_ascii_ci;
using text::iequals_ascii;
using text::is_ascii_space;
using text::starts_with_ascii_ci;

namespace {

using namespace std::string_view_literals;

// The length test has to come first: substr throws when `at` lies beyond the end, as offset 257
// does for a short file.
bool has_at(std::string_view bytes, std::size_t at, std::string_view signature) {
  return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

// ISO base media files ("ftyp" box): the major brand and the compatible brands tell images
// (AVIF, HEIF) from video.
std::optional<std::string_view> sniff_ftyp(std::string_view bytes) {
  if (!has_at(bytes, 4, "ftyp")) return std::nullopt;
  // Going through unsigned char keeps bytes from 0x80 up from turning negative in the shifts
  // below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The box size is big-endian: 00 00 00 20 gives 32, so brands are read at 8, 16, 20, 24 and 28.
  // The first byte is widened before the shift because 0x80 << 24 does not fit an int.
  std::size_t box_size = bytes.size() >= 8 ? (std::size_t{b(0)} << 24) | (b(1) << 16) | (b(2) << 8) | b(3) : 0;
  // A size too small for the header or larger than the data is not used; with 16 bytes at most,
  // just the major brand at offset 8 is examined.
  if (box_size < 16 || box_size > bytes.size()) box_size = std::min<std::size_t>(bytes.size(), 16);
  bool avif = false;
  bool heif = false;
  for (std::size_t at = 8; at + 4 <= box_size; at += 4) {
    if (at == 12) continue;  // minor version, not a brand
    const std::string_view brand = bytes.substr(at, 4);
    if (brand == "avif" || brand == "avis") avif = true;
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc" ||
        brand == "hevx" || brand == "mif1" || brand == "msf1") {
      heif = true;
    }
  }
  // AVIF is tested first because such a file may also list a general brand such as "mif1". A box
  // without a known image brand, even one too short to hold a brand, counts as video.
  if (avif) return "image/avif";
  if (heif) return "image/heif";
  return "video/mp4";
}

std::optional<std::string_view> sniff_binary(std::string_view bytes) {
  struct Signature {
    std::size_t at;
    std::string_view magic;
    std::string_view type;
  };
  // The sv suffix keeps the zero bytes inside a signature, where a plain literal converted to a
  // view would stop at the first. The xz entry is split in two because the '7' would otherwise be
  // read as part of the hex escape.
  static constexpr std::array kSignatures{
      Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
      Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
      Signature{0, "GIF87a"sv, "image/gif"},
      Signature{0, "GIF89a"sv, "image/gif"},
      Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
      Signature{0, "ID3"sv, "audio/mpeg"},
      Signature{0, "\xFF\xFB"sv, "audio/mpeg"},
      Signature{0, "\xFF\xF3"sv, "audio/mpeg"},
      Signature{0, "\xFF\xF2"sv, "audio/mpeg"},
      Signature{0, "OggS"sv, "audio/ogg"},
      Signature{0, "fLaC"sv, "audio/x-flac"},
      Signature{0, "PK\x03\x04"sv, "application/zip"},
      Signature{0, "PK\x05\x06"sv, "application/zip"},
      Signature{0, "PK\x07\x08"sv, "application/zip"},
      Signature{0, "\x1F\x8B\x08"sv, "application/gzip"},
      Signature{0, "BZh"sv, "application/x-bzip2"},
      Signature{0, "\xFD" "7zXZ\x00"sv, "application/x-xz"},
      Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
      Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
      Signature{257, "ustar"sv, "application/x-tar"},
      Signature{0, "%PDF-"sv, "application/pdf"},
      Signature{0, "wOFF"sv, "font/woff"},
      Signature{0, "wOF2"sv, "font/woff2"},
      Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
      Signature{0, "OTTO"sv, "font/otf"},
  };
  for (const auto& s : kSignatures) {
    if (has_at(bytes, s.at, s.magic)) return s.type;
  }
  // RIFF is a shared container: bytes 4 to 7 hold a length that varies, and the format name
  // follows at 8.
  if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WEBP")) return "image/webp";
  if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WAVE")) return "audio/x-wav";
  // "BM" alone opens ordinary text too; the header's reserved field is zero in every bitmap.
  if (has_at(bytes, 0, "BM") && has_at(bytes, 6, "\x00\x00\x00\x00"sv) && bytes.size() >= 26) return "image/bmp";
  if (has_at(bytes, 0, "\x1A\x45\xDF\xA3"sv)) {
    // Matroska and WebM open with the same four bytes and differ in the document type named
    // shortly after, so only the first 64 bytes are searched.
    const bool matroska = bytes.substr(0, 64).find("matroska") != std::string_view::npos;
    return matroska ? "video/x-matroska" : "video/webm";
  }
  return sniff_ftyp(bytes);
}

// A tag name counts only when followed by a space or '>' ("<a>" is a page, "<abbr" is not "<a").
bool opens_with_tag(std::string_view text, std::string_view tag) {
  if (!starts_with_ascii_ci(text, tag)) return false;
  // A tag that ends the data has no following character to read and does not count.
  if (text.size() == tag.size()) return false;
  const char next = text[tag.size()];
  return next == '>' || is_ascii_space(next);
}

std::optional<std::string_view> sniff_text(std::string_view bytes) {
  // The mark goes first, since it precedes any white space and is not white space itself.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() && is_ascii_space(bytes.front())) bytes.remove_prefix(1);
  // Order does not matter among "<b", "<br" and "<body": for "<br>" the entry "<b" fails on the
  // 'r' and "<br" matches.
  static constexpr std::array kHtmlTags{
      "<!doctype html"sv, "<html"sv, "<head"sv, "<body"sv, "<script"sv, "<iframe"sv, "<h1"sv, "<div"sv,
      "<font"sv,          "<table"sv, "<a"sv,   "<style"sv, "<title"sv, "<b"sv,      "<br"sv, "<p"sv,
  };
  for (const auto tag : kHtmlTags) {
    if (opens_with_tag(bytes, tag)) return "text/html";
  }
  if (bytes.starts_with("<!--")) return "text/html";
  if (bytes.starts_with("<?xml")) return "text/xml";
  if (bytes.starts_with("#!")) return "text/x-shellscript";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> sniff(std::string_view bytes) {
  if (auto type = sniff_binary(bytes)) return type;
  return sniff_text(bytes);
}

std::string_view type_by_extension(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path. Cutting
  // the directories off first means "/v1.2/readme" has no extension.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  // The last dot counts, so "app.min.js" is looked up as "js"; a name ending in a dot has an empty
  // extension and falls through to the default.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view extension = name.substr(dot + 1);
  struct Known {
    std::string_view extension, type;
  };
  static constexpr std::array kKnown{
      Known{"js", "text/javascript"},     Known{"mjs", "text/javascript"},
      Known{"css", "text/css"},           Known{"less", "text/css"},
      Known{"sass", "text/css"},          Known{"styl", "text/css"},
      Known{"json", "application/json"},  Known{"jsonld", "application/ld+json"},
      Known{"html", "text/html"},         Known{"csv", "text/csv"},
      Known{"txt", "text/plain"},         Known{"svg", "image/svg+xml"},
      Known{"mp4", "video/mp4"},          Known{"rtf", "application/rtf"},
      Known{"bin", "application/octet-stream"},
  };
  for (const auto& known : kKnown) {
    if (iequals_ascii(extension, known.extension)) return known.type;
  }
  return "text/html";
}

std::string_view mime_type_for(std::string_view requested_path, std::string_view bytes) {
  if (!ends_with_ascii_ci(requested_path, ".svg")) {
    if (auto type = sniff(bytes)) return *type;
  }
  return type_by_extension(requested_path);
}

}  // namespace vorlix::embedded_assets::detail
