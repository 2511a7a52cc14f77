#pragma once
// The headers of one fetched message: the header block, unfolded; Subject, From, To,
// Message-ID, In-Reply-To, References and Date; encoded words (RFC 2047) decoded by
// their named charset; addresses split into display name and address; the date in
// RFC 3339. Bodies are never parsed: the cloud receives the whole message as text.
// Everything here is pure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/mail_pull/fetched_email.h"

namespace vorlix::mail_pull {

struct ParsedHeaders {
  std::string subject;
  std::string from_address;
  std::optional<std::string> from_name;
  std::optional<std::string> to;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::optional<std::string> date;  // RFC 3339, with the header's own offset

  bool operator==(const ParsedHeaders&) const = default;
};

// As mail servers bound a message's header section, only its first MiB is read for
// the fields above; the message itself still goes to the cloud whole.
inline constexpr std::size_t kHeaderSectionRead = 1u << 20;
// References ids kept of one message: the first (the thread's start) and the last ones
// (the closest ancestors), as news servers trim the header.
inline constexpr std::size_t kReferencesKept = 100;

// `raw` is UTF-8 text (see `fill_fetched_email` for how bytes become text). What it
// holds beyond its fields is views into `raw`: a header of any shape costs no more than
// the values it gives.
ParsedHeaders parse_headers(std::string_view raw);

// (display name, address). The last "<" with a ">" after it marks the address; the
// name before it loses surrounding quotes and has its encoded words decoded.
std::pair<std::optional<std::string>, std::string> parse_address(std::string_view value);

// Decodes RFC 2047 encoded words; whitespace between two adjacent words is dropped.
// A word that cannot be read is kept as written.
std::string decode_header_text(std::string_view value);

// Trims, drops every leading "<" and trailing ">", trims again.
std::string strip_angle_brackets(std::string_view value);

// The message id of a message that has none: unique per mailbox binding, UIDVALIDITY
// and UID, so two such messages are never taken for one.
std::string fallback_message_id(std::string_view binding_id, std::uint32_t uid_validity, std::uint32_t uid);

// An RFC 2822 date-time as RFC 3339 with the same offset, or nothing when it does not parse.
std::optional<std::string> rfc2822_to_rfc3339(std::string_view value);

// Where a fetched message comes from: what the record's fallbacks need.
struct MessageOrigin {
  std::string mailbox_address;
  std::string binding_id;
  std::uint32_t uid_validity = 0;
};

// The record of one fetched message: the bytes read as UTF-8 (each invalid sequence
// replaced by U+FFFD), its headers parsed, the fallbacks filled from `origin` and `now`.
FetchedEmail fill_fetched_email(std::uint32_t uid, std::string_view raw_bytes, const MessageOrigin& origin,
                                std::chrono::system_clock::time_point now);
// The same from bytes it takes over: kept as they are when they are UTF-8 already, else
// released once their text is made, so a whole message is never held twice.
FetchedEmail fetched_email_of(std::uint32_t uid, std::string&& raw_bytes, const MessageOrigin& origin,
                              std::chrono::system_clock::time_point now);

}  // namespace vorlix::mail_pull
