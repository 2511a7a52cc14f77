// The rules that need no server: listing order and rows, the descriptions of failed
// requests, fingerprint forms and the texts the user reads.

#include <gtest/gtest.h>

#include "sftp_wire.h"
#include "vorlix/vm_ssh/conn.h"
#include "vorlix/vm_ssh/error.h"

namespace vorlix::vm_ssh {
namespace {

// Size and time stay zero in every row, so a table entry gives just the two things its case
// varies, the name and the directory flag.
std::vector<Entry> rows(std::initializer_list<std::pair<const char*, bool>> names) {
  std::vector<Entry> out;
  for (auto [name, dir] : names) out.push_back(Entry{name, dir, 0, 0});
  return out;
}

// Reduces sorted entries to their names, so a mismatch prints as a short list of strings.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Directories go ahead of files, then names compare lower-cased by code point. Names that tie,
// such as Readme and README, must keep their gathered order, so the sort has to be stable.
TEST(Listing, OrderTable) {
  struct Case {
    const char* name;
    std::vector<Entry> gathered;
    std::vector<std::string> listed;
  };
  // In the prefix case "A-" compares as "a-": it follows "a", its prefix, and precedes "ab"
  // because '-' (0x2D) is below 'b' (0x62). In the last case Ω (U+03A9) is below ω (U+03C9), so
  // without lower-casing "Ωb" would wrongly come first.
  const Case cases[] = {
      {"directories first, then case-blind names", rows({{"c", false}, {"b", true}, {"B", false}, {"A", true}}),
       {"A", "b", "B", "c"}},
      {"dot entries are dropped", rows({{".", true}, {"..", true}, {".hidden", false}}), {".hidden"}},
      {"only dot entries give nothing", rows({{".", true}, {"..", true}}), {}},
      {"names equal apart from case keep their gathered order", rows({{"Readme", false}, {"README", false}, {"readme", false}}),
       {"Readme", "README", "readme"}},
      {"a prefix comes first", rows({{"ab", false}, {"a", false}, {"A-", false}}), {"a", "A-", "ab"}},
      {"code point order beyond ASCII", rows({{"é", false}, {"z", false}, {"Éa", false}}), {"z", "é", "Éa"}},
      {"non-ASCII letters lower-case too", rows({{"Ωb", false}, {"ωa", false}}), {"ωa", "Ωb"}},
  };
  for (const auto& c : cases) {
    // order_listing drops and reorders entries in place, and the table is const, so it works on a
    // copy.
    auto entries = c.gathered;
    wire::order_listing(entries);
    EXPECT_EQ(names(entries), c.listed) << c.name;
  }
}

TEST(Listing, RowsFromAttributes) {
  struct Case {
    const char* name;
    std::string raw_name;
    wire::Attrs attrs;
    Entry entry;
  };
  // The directory flag follows the single bit 040000, not the whole file type: 060660 contains
  // that bit, so the block device is listed as a directory. The time 0xFFFFFFFF must come out as
  // 4294967295, which needs a field wider than 32 signed bits. The literal "a\xff" "b" is split
  // because the hex escape would otherwise take in the b.
  const Case cases[] = {
      {"no attributes", "f", {}, {"f", false, 0, 0}},
      {"directory", "d", {4096, 040755, 1700000000}, {"d", true, 4096, 1700000000}},
      {"regular file", "f", {12, 0100644, 5}, {"f", false, 12, 5}},
      {"block device has the directory bit", "sda", {0, 060660, 0}, {"sda", true, 0, 0}},
      {"an unsigned 32-bit time stays positive", "old", {1, 0100600, 0xFFFFFFFFu}, {"old", false, 1, 4294967295}},
      {"invalid UTF-8 is replaced", "a\xff" "b", {}, {"a\xEF\xBF\xBD" "b", false, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_entry(c.raw_name, c.attrs), c.entry) << c.name;
}

TEST(Wire, AttributesAndPacketsRoundTrip) {
  // A NAME reply's row as OpenSSH writes it: size, uid and gid, permissions, times.
  std::string body = wire::Packet(wire::kName, 7)
                         .u32(1)
                         .str("file")
                         .str("-rw-r--r-- 1 u g 3 Jan 1 file")
                         .u32(wire::kAttrSize | wire::kAttrUidGid | wire::kAttrPermissions | wire::kAttrTimes |
                              wire::kAttrExtended)
                         .u64(3)
                         .u32(1000)
                         .u32(1000)
                         .u32(0100644)
                         .u32(11)
                         .u32(22)
                         .u32(1)
                         .str("ext@example")
                         .str("data")
                         .take();
  // The packet starts with a four-byte big-endian length that does not count itself. Its two low
  // bytes are enough here, as the payload is 109 bytes; the casts keep a byte above 127 from
  // turning negative.
  ASSERT_EQ(body.size() - 4, static_cast<std::uint8_t>(body[3]) | (static_cast<std::uint8_t>(body[2]) << 8));
  // The reader starts after the length prefix, and its calls must follow the order in which the
  // fields were written.
  wire::Reader reader(std::string_view(body).substr(4));
  EXPECT_EQ(reader.u8(), wire::kName);
  EXPECT_EQ(reader.u32(), 7u);
  EXPECT_EQ(reader.u32(), 1u);
  EXPECT_EQ(reader.str(), "file");
  ASSERT_TRUE(reader.str());
  auto attrs = reader.attrs();
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 3u);
  EXPECT_EQ(attrs->permissions, 0100644u);
  // The times travel as access time, then modification time, so 22 is the one kept and 11 is
  // passed over.
  EXPECT_EQ(attrs->mtime, 22u);
  // Nothing may remain: the owner ids and the extension pair are not checked above, but must be
  // consumed for a following row to start at the right byte.
  EXPECT_TRUE(reader.done());

  // Cut short anywhere, attributes do not read.
  for (std::size_t cut = 1; cut < 12; ++cut) {
    // The flags 0x0d announce size, permissions and times, and the size follows. Cuts 1 to 3 end
    // inside the flags, 4 to 11 before the size is complete. The explicit length is needed because
    // the literal holds zero bytes.
    wire::Reader short_reader(std::string_view("\x00\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00\x03", cut));
    EXPECT_FALSE(short_reader.attrs()) << cut;
  }
}

TEST(Wire, FailureDescriptions) {
  struct Case {
    SftpFault fault;
    std::string text;
    std::optional<wire::StatusReply> status;
    std::string description;
  };
  // With a status reply, its code picks the leading words and the server's text is appended only
  // if it says more: "permission denied" differs just in case and is left out, while "nope" is
  // added. An unnamed code such as 31 is shown by number.
  const Case cases[] = {
      {SftpFault::status, "", wire::StatusReply{2, "No such file"}, "No such file"},
      {SftpFault::status, "", wire::StatusReply{3, "Permission denied"}, "Permission denied"},
      {SftpFault::status, "", wire::StatusReply{4, ""}, "Failure"},
      {SftpFault::status, "", wire::StatusReply{3, "permission denied"}, "Permission denied"},
      {SftpFault::status, "", wire::StatusReply{3, "Permission denied (read-only)"},
       "Permission denied: Permission denied (read-only)"},
      {SftpFault::status, "", wire::StatusReply{8, "nope"}, "Operation unsupported: nope"},
      {SftpFault::status, "", wire::StatusReply{31, "odd"}, "Unknown status 31: odd"},
      {SftpFault::io, "Socket error: disconnected", std::nullopt, "I/O: Socket error: disconnected"},
      {SftpFault::limit, "a reply of 9 bytes", std::nullopt, "Limit exceeded: a reply of 9 bytes"},
      {SftpFault::timeout, "", std::nullopt, "Timeout"},
      {SftpFault::unexpected, "", std::nullopt, "Unexpected packet"},
      {SftpFault::malformed, "an unreadable handle", std::nullopt, "an unreadable handle"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::describe(c.fault, c.text, c.status), c.description) << c.description;
}

TEST(Errors, MessagesByKind) {
  struct Case {
    SshError error;
    std::string message;
  };
  // An sftp failure puts its operation before the text, so "rm" and "No such file" give "rm: No
  // such file"; resolve and connect failures show their text alone.
  const Case cases[] = {
      {{SshErrc::auth, "root@vm.example"}, "authentication failed for root@vm.example"},
      {{SshErrc::resolve, "could not resolve to any address"}, "could not resolve to any address"},
      {{SshErrc::connect, "Connection refused"}, "Connection refused"},
      {{SshErrc::sftp_init, "the server refused the sftp subsystem"}, "sftp init: the server refused the sftp subsystem"},
      {{SshErrc::sftp, "No such file", "rm", SftpFault::status, 2}, "rm: No such file"},
      {{SshErrc::sftp, "Timeout", "read", SftpFault::timeout}, "read: Timeout"},
      {{SshErrc::too_large, ""}, "单文件上限 100MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(HostKeys, FingerprintForms) {
  // An SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one '=' of padding;
  // this is the unpadded form.
  const std::string b64 = "NuqMhnNlWxPJniu7noUru8m2Aqf+f6BZuTBVG8XjdyA";
  struct Case {
    std::string given;
    std::optional<std::string> normal;
  };
  // Prefix case, padding and surrounding spaces are normalized away. Dropping one character leaves
  // 42 and is refused; 42 characters plus '!' have the right length but leave the base64 alphabet.
  const Case cases[] = {
      {"SHA256:" + b64, "SHA256:" + b64},
      {"sha256:" + b64, "SHA256:" + b64},
      {b64, "SHA256:" + b64},
      {b64 + "=", "SHA256:" + b64},
      {"  SHA256:" + b64 + " ", "SHA256:" + b64},
      {"", std::nullopt},
      {"SHA256:" + b64.substr(1), std::nullopt},
      {"MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48", std::nullopt},
      {"SHA256:" + b64.substr(0, 42) + "!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_fingerprint(c.given), c.normal) << c.given;
}

}  // namespace
}  // namespace vorlix::vm_ssh
