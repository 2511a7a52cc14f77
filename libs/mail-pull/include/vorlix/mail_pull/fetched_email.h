#pragma once
// One message fetched from a leased mailbox, as the cloud's ingest takes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::mail_pull {

struct FetchedEmail {
  std::uint32_t uid = 0;
  std::string from_address;
  std::optional<std::string> from_name;
  std::string to_address;  // the mailbox's own address when the message names none
  std::string subject;
  std::string message_id;  // a fallback id when the message carries none
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string received_at;  // RFC 3339
  std::string raw_mime;     // the whole message; invalid UTF-8 replaced by U+FFFD

  bool operator==(const FetchedEmail&) const = default;
};

}  // namespace vorlix::mail_pull
