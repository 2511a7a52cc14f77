#pragma once
// One mailbox leased from the cloud, as the claim reply lists it.

#include <cstdint>
#include <string>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::mail_pull {

struct MailboxLease {
  std::string lease_id;
  std::string binding_id;
  std::string owner_kind;
  std::string owner_id;
  std::string mailbox_address;
  std::string username;
  std::string password;  // kept in memory for the cycle only; never logged
  std::string imap_host;
  std::uint16_t imap_port = 0;
  bool use_tls = false;
  // The server's certificate is checked unless the lease says "tlsVerify": false.
  bool tls_verify = true;

  bool operator==(const MailboxLease&) const = default;
};

// One lease record: every one of the ten keys required with its type (imapPort an
// integer 0..65535), "tlsVerify" an optional boolean, other keys ignored. The texts are
// the JSON reader's ("missing field `useTls`", "invalid type: ...").
Result<MailboxLease> lease_from_json(const json::Json& value);

// A claim reply: a JSON array of leases, read whole; one bad lease fails it all.
// Duplicate keys are refused.
Result<std::vector<MailboxLease>> leases_from_text(std::string_view text);

}  // namespace vorlix::mail_pull
