#pragma once
// SFTP protocol version 3 on the wire: the packets this client sends, the replies it
// reads, and the descriptions of failed requests. Pure; no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/vm_ssh/sftp.h"

namespace vorlix::vm_ssh::wire {

enum Type : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kFstat = 8,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum OpenFlags : std::uint32_t {
  kFlagRead = 0x01,
  kFlagWrite = 0x02,
  kFlagCreate = 0x08,
  kFlagTruncate = 0x10,
  kFlagExclusive = 0x20,
};

enum Status : std::uint32_t { kOk = 0, kEof = 1, kNoSuchFile = 2 };

// Attribute flags of version 3.
inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrTimes = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;

// What a server sends when it advertises no limits.
inline constexpr std::uint32_t kDefaultTransferLength = 261120;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> mtime;
};

// One packet being built: length and type first, then fields in order.
class Packet {
 public:
  Packet(Type type, std::optional<std::uint32_t> id);
  Packet& u32(std::uint32_t v);
  Packet& u64(std::uint64_t v);
  Packet& str(std::string_view v);
  Packet& bytes(const std::uint8_t* data, std::size_t size);
  Packet& empty_attrs() { return u32(0); }
  // The finished bytes, length prefix filled in.
  std::string take();

 private:
  std::string bytes_;
};

// Reads the fields of one reply body (after its length), in order.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string_view> str();
  std::optional<Attrs> attrs();
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A server's status reply, decoded.
struct StatusReply {
  std::uint32_t code = 0;
  std::string message;
};

// "No such file", "Permission denied", ... ; codes past 8 read "Unknown status {n}".
std::string status_name(std::uint32_t code);

// The description of a failed request: "No such file: <server message>" for a status,
// "I/O: ...", "Limit exceeded: ...", "Timeout", "Unexpected packet", or the text of
// a malformed answer.
std::string describe(SftpFault fault, const std::string& text, std::optional<StatusReply> status = std::nullopt);

// One listing row from a name and its attributes.
Entry to_entry(std::string_view name, const Attrs& attrs);

// Drops "." and "..", then orders directories first and names by their lower-case
// forms, keeping the gathered order of names that compare equal.
void order_listing(std::vector<Entry>& entries);

// A name's Unicode lower-case form (one code point to one code point).
std::string lower_case(std::string_view utf8);

}  // namespace vorlix::vm_ssh::wire
