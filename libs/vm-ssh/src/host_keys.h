#pragma once
// The host-key check of a connection whose handshake has just finished (blocking:
// it reads and may append to the app's known-hosts file).

#include <libssh/libssh.h>

#include <cstdint>
#include <string>

#include "vorlix/vm_ssh/conn.h"

namespace vorlix::vm_ssh {

// Points libssh at the app's known-hosts file (and at no system-wide one), so the
// handshake prefers the key type on record for the host. Before the handshake.
void use_known_hosts(ssh_session session, const HostKeyPolicy& policy);

// Accepts the server's key when it matches the fingerprint the cloud vouched for, or,
// without one, the key on record for host and port; a host and port never seen
// before get the key recorded. Anything else is refused with the new key's
// fingerprint in the text.
SshStatus check_host_key(ssh_session session, const HostKeyPolicy& policy, const std::string& host,
                         std::uint16_t port);

// Records the key of a host and port found without one, under an exclusive lock on
// the file, after reading it again: when another connection recorded a key first,
// that key decides (the same key is accepted, another one refused as changed).
// `where` and `presented` name the host and the key in a refusal.
SshStatus record_first_key(ssh_session session, const HostKeyPolicy& policy, const std::string& where,
                           const std::string& presented);

}  // namespace vorlix::vm_ssh
