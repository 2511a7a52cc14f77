/*
 * Builds outgoing SFTP packets, decodes fields of incoming ones, and turns the results into error
 * text and a sorted directory listing. Packet appends big-endian fields behind a length slot that
 * take() fills in last. Reader consumes its view from the front and answers nullopt when the bytes
 * run short, so calls must follow the field order on the wire. Decoded attributes pass through
 * to_entry into entries, which order_listing then filters and sorts.
 */
#include "sftp_wire.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

#include "vorlix/text/ascii.h"

#include "vorlix/text/utf8.h"

namespace vorlix::vm_ssh::wire {

// Reserves four bytes for the length, unknown until the body is complete. Without an id the body
// starts right after the type byte.
Packet::Packet(Type type, std::optional<std::uint32_t> id) {
  bytes_.assign(4, '\0');
  bytes_.push_back(static_cast<char>(type));
  if (id) u32(*id);
}

Packet& Packet::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>((v >> shift) & 0xff));
  return *this;
}

Packet& Packet::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v & 0xffffffffu));
}

Packet& Packet::str(std::string_view v) {
  u32(static_cast<std::uint32_t>(v.size()));
  bytes_.append(v);
  return *this;
}

Packet& Packet::bytes(const std::uint8_t* data, std::size_t size) {
  u32(static_cast<std::uint32_t>(size));
  bytes_.append(reinterpret_cast<const char*>(data), size);
  return *this;
}

// The length excludes its own four bytes: a type plus an id makes 9 bytes, so 00 00 00 05 is
// written. The buffer is moved out, so call this once, after the last field.
std::string Packet::take() {
  const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
  for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return std::move(bytes_);
}

std::optional<std::uint8_t> Reader::u8() {
  if (rest_.empty()) return std::nullopt;
  const auto v = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return v;
}

std::optional<std::uint32_t> Reader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  // The cast keeps bytes of 0x80 and above from sign-extending and overwriting the higher bits.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_[i]);
  rest_.remove_prefix(4);
  return v;
}

// If the low half is missing, the high half stays consumed; a failed read does not rewind.
std::optional<std::uint64_t> Reader::u64() {
  auto high = u32();
  if (!high) return std::nullopt;
  auto low = u32();
  if (!low) return std::nullopt;
  return (static_cast<std::uint64_t>(*high) << 32) | *low;
}

// The result points into the reader's underlying buffer and must not outlive it.
std::optional<std::string_view> Reader::str() {
  auto length = u32();
  if (!length || rest_.size() < *length) return std::nullopt;
  auto v = rest_.substr(0, *length);
  rest_.remove_prefix(*length);
  return v;
}

// Fields are read in wire order and only when flagged; those without a flag stay unset. Unused
// values must still be read, or whatever follows would be misaligned.
std::optional<Attrs> Reader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs out;
  if (*flags & kAttrSize) {
    out.size = u64();
    if (!out.size) return std::nullopt;
  }
  if (*flags & kAttrUidGid) {
    if (!u32() || !u32()) return std::nullopt;
  }
  if (*flags & kAttrPermissions) {
    out.permissions = u32();
    if (!out.permissions) return std::nullopt;
  }
  if (*flags & kAttrTimes) {
    if (!u32()) return std::nullopt;  // access time
    out.mtime = u32();
    if (!out.mtime) return std::nullopt;
  }
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::nullopt;
    // A huge count cannot loop for long: each pair takes at least eight bytes, and the first short
    // read ends it.
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (!str() || !str()) return std::nullopt;
    }
  }
  return out;
}

std::string status_name(std::uint32_t code) {
  static constexpr std::array<const char*, 9> kNames = {"Ok",          "Eof",           "No such file",
                                                        "Permission denied", "Failure", "Bad message",
                                                        "No connection",     "Connection lost",
                                                        "Operation unsupported"};
  if (code < kNames.size()) return kNames[code];
  return fmt::format("Unknown status {}", code);
}

// With code 2, the message "no such file" gives "No such file", while "gone" gives "No such file:
// gone".
std::string describe(SftpFault fault, const std::string& text, std::optional<StatusReply> status) {
  switch (fault) {
    case SftpFault::status:
      if (!status) return text;
      // OpenSSH's message is the status name again: said once.
      if (status->message.empty() || text::ascii_lower(status->message) == text::ascii_lower(status_name(status->code))) {
        return status_name(status->code);
      }
      return status_name(status->code) + ": " + status->message;
    case SftpFault::io:
      return "I/O: " + text;
    case SftpFault::limit:
      return "Limit exceeded: " + text;
    case SftpFault::timeout:
      return "Timeout";
    case SftpFault::unexpected:
      return "Unexpected packet";
    case SftpFault::malformed:
    case SftpFault::none:
      return text;
  }
  return text;
}

// Without permissions an entry counts as a non-directory; missing size and time become 0.
Entry to_entry(std::string_view name, const Attrs& attrs) {
  return Entry{
      .name = text::utf8_lossy(name),
      .is_dir = attrs.permissions && (*attrs.permissions & 0x4000u) != 0,
      .size = attrs.size.value_or(0),
      .mtime = static_cast<std::int64_t>(attrs.mtime.value_or(0)),
  };
}

namespace {

// The C.UTF-8 locale's case tables, for one ordering.
class CaseTable {
 public:
  // If the locale can't be created the handle is null, and lower() then changes ASCII letters
  // only.
  CaseTable() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}
  ~CaseTable() {
    if (locale_ != static_cast<locale_t>(nullptr)) ::freelocale(locale_);
  }
  // A copy would free the same locale twice.
  CaseTable(const CaseTable&) = delete;
  CaseTable& operator=(const CaseTable&) = delete;

  std::string lower(std::string_view utf8) const {
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
      const auto c = static_cast<unsigned char>(utf8.front());
      if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        utf8.remove_prefix(1);
        continue;
      }
      auto decoded = text::decode_utf8(utf8);
      if (!decoded) {  // not reached for names read through utf8_lossy; kept byte for byte
        out.push_back(utf8.front());
        utf8.remove_prefix(1);
        continue;
      }
      char32_t lowered = decoded->code_point;
      if (locale_ != static_cast<locale_t>(nullptr)) {
        lowered = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(decoded->code_point), locale_));
      }
      text::append_utf8(out, lowered);
      // Advances by the length decoded, since the lowered character may encode to a different
      // number of bytes.
      utf8.remove_prefix(decoded->length);
    }
    return out;
  }

 private:
  locale_t locale_;
};

}  // namespace

std::string lower_case(std::string_view utf8) { return CaseTable().lower(utf8); }

void order_listing(std::vector<Entry>& entries) {
  // Must come before the keys are built, because keys and entries share indexes.
  std::erase_if(entries, [](const Entry& e) { return e.name == "." || e.name == ".."; });
  const CaseTable table;
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  // Lowered once per entry rather than in every comparison.
  for (const auto& e : entries) keys.push_back(table.lower(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Byte order of UTF-8 is code point order; a prefix sorts first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Directories come first. File "b", directory "Src", file "A" give order {1, 2, 0}; names
    // differing only in case keep their incoming order.
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once, so no entry is moved from twice.
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace vorlix::vm_ssh::wire
