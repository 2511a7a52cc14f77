/*
 * Turns JSON text holding an array of mailbox leases into structs, checking types and the port
 * range on the way. Each array element goes through the single-lease reader, which takes its
 * fields in a fixed order and stops at the first bad one. That error is passed up unchanged, so
 * one bad lease fails the whole list.
 */
#include "vorlix/mail_pull/lease.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "vorlix/json/fields.h"

namespace vorlix::mail_pull {
namespace {

constexpr std::array<std::string_view, 11> kNames = {"leaseId",  "bindingId", "ownerKind", "ownerId",
                                                     "mailboxAddress", "username", "password",  "imapHost",
                                                     "imapPort", "useTls",    "tlsVerify"};

Result<std::uint16_t> port_of(const json::Fields& fields) {
  const auto* value = fields.get("imapPort");
  if (value == nullptr) return fail("missing field `imapPort`");
  if (!value->is_number_integer()) {
    return fail(fmt::format("invalid type: {}, expected u16", json::describe_unexpected(*value)));
  }
  // A string "993" has already failed as a wrong type; -1 and 70000 are integers but fail here as
  // a wrong value. The range check comes before the cast, which would otherwise turn 70000 into
  // 4464.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(value->get<std::uint64_t>());
  }
  return fail(fmt::format("invalid value: {}, expected u16", json::describe_unexpected(*value)));
}

}  // namespace

Result<MailboxLease> lease_from_json(const json::Json& value) {
  auto fields = json::Fields::of(value, {"MailboxLease", kNames});
  if (!fields) return std::unexpected(fields.error());
  MailboxLease lease;
  // Each name is paired with the member it fills, and all of these are required. The table's order
  // decides which error is reported when several fields are bad.
  std::pair<std::string_view, std::string*> texts[] = {
      {"leaseId", &lease.lease_id},   {"bindingId", &lease.binding_id},           {"ownerKind", &lease.owner_kind},
      {"ownerId", &lease.owner_id},   {"mailboxAddress", &lease.mailbox_address}, {"username", &lease.username},
      {"password", &lease.password},  {"imapHost", &lease.imap_host},
  };
  for (auto& [name, out] : texts) {
    auto text = fields->string(name);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  auto port = port_of(*fields);
  if (!port) return std::unexpected(port.error());
  lease.imap_port = *port;
  auto tls = fields->boolean("useTls");
  if (!tls) return std::unexpected(tls.error());
  lease.use_tls = *tls;
  auto verify = fields->opt_boolean("tlsVerify");
  if (!verify) return std::unexpected(verify.error());
  // Certificate checking stays on unless the lease turns it off explicitly, while `useTls` has no
  // default and must be given.
  lease.tls_verify = verify->value_or(true);
  return lease;
}

Result<std::vector<MailboxLease>> leases_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) {
    return fail(fmt::format("invalid type: {}, expected a sequence", json::describe_unexpected(*value)));
  }
  // An empty array is valid and gives an empty list, not an error.
  std::vector<MailboxLease> leases;
  for (const auto& item : *value) {
    auto lease = lease_from_json(item);
    if (!lease) return std::unexpected(lease.error());
    leases.push_back(std::move(*lease));
  }
  return leases;
}

}  // namespace vorlix::mail_pull
