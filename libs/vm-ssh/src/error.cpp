/*
 * Builds the text shown for an SshError from its kind, adding context to `detail` for some kinds
 * and passing it through for others.
 */
#include "vorlix/vm_ssh/error.h"

namespace vorlix::vm_ssh {

std::string SshError::message() const {
  switch (kind) {
    case SshErrc::auth:
      return "authentication failed for " + detail;
    case SshErrc::sftp_init:
      return "sftp init: " + detail;
    case SshErrc::sftp:
      return op + ": " + detail;
    case SshErrc::host_key_store:
      return "cannot check the server's host key: " + detail;
    // sftp.cpp leaves `detail` empty for this kind, so the whole text stands here.
    case SshErrc::too_large:
      return "单文件上限 100MB";
    case SshErrc::resolve:
    case SshErrc::connect:
    case SshErrc::timeout:
    case SshErrc::handshake:
    case SshErrc::host_key:
    case SshErrc::channel:
      return detail;
  }
  // Reached only by a kind no case names; without a default, compilers can warn about an
  // enumerator left out.
  return detail;
}

}  // namespace vorlix::vm_ssh
