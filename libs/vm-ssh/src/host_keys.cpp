#include "host_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/text/ascii.h"

namespace vorlix::vm_ssh {
namespace {

// "10.0.0.5", "[10.0.0.5]:2222", "[::1]:2222": how the known-hosts file names the
// machine, so a refusal names the line to remove.
std::string host_port(const std::string& host, std::uint16_t port) {
  if (port == 22) return host;
  return fmt::format("[{}]:{}", host, port);
}

std::optional<std::string> server_fingerprint(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return std::nullopt;
  unsigned char* hash = nullptr;
  size_t length = 0;
  const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
  ssh_key_free(key);
  if (hashed != SSH_OK) return std::nullopt;
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return std::nullopt;
  std::string fingerprint(text);
  ssh_string_free_char(text);
  return fingerprint;
}

SshError store_error(std::string detail) { return SshError{SshErrc::host_key_store, std::move(detail)}; }

// The refusals are read by the person who tried to connect: what happened, the key the
// server shows now, and what to do about it. The password is sent only after this check.
SshError changed_key(const HostKeyPolicy& policy, const std::string& where, const std::string& presented) {
  return SshError{SshErrc::host_key,
                  fmt::format("{0} 的主机密钥与第一次连接时记下的不同,已拒绝连接(密码没有发送)。服务器现在出示的指纹是 "
                              "{1}。请向这台机器的管理员核对这个指纹:核对无误(例如机器重装过)后,从 {2} 中删除 {0} "
                              "那一行,再重新打开终端或文件;核对不上就不要连接,对方可能在冒充这台机器。",
                              where, presented, policy.known_hosts.string())};
}

}  // namespace

// The file is locked before it is read again: two first connections that both found
// no key meet here one after the other, and the second sees what the first wrote.
SshStatus record_first_key(ssh_session session, const HostKeyPolicy& policy, const std::string& where,
                           const std::string& presented) {
  const std::filesystem::path& file = policy.known_hosts;
  if (file.has_parent_path()) {
    if (auto made = files::create_dirs(file.parent_path()); !made) return std::unexpected(store_error(made.error().message));
  }
  files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(store_error(file.string() + ": " + std::strerror(errno)));
  // An older file may have been made with a wider mode; it holds which servers this
  // user reaches, so it stays the user's alone.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(store_error(file.string() + ": " + std::strerror(errno)));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(store_error(file.string() + ": " + std::strerror(errno)));
  }

  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:  // another connection recorded this same key meanwhile
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return std::unexpected(changed_key(policy, where, presented));
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      break;
    case SSH_KNOWN_HOSTS_ERROR:
      return std::unexpected(store_error(std::string(ssh_get_error(session))));
  }

  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr) {
    return std::unexpected(store_error(std::string("the server's key cannot be written down: ") +
                                       ssh_get_error(session)));
  }
  std::string line(entry);
  ssh_string_free_char(entry);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(store_error(file.string() + ": " + std::strerror(errno)));
    written += static_cast<std::size_t>(n);
  }
  if (auto closed = fd.close(); !closed) return std::unexpected(store_error(closed.error().message));
  return {};
}

std::optional<std::string> normalize_fingerprint(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() >= kPrefix.size() && text::ascii_lower(text.substr(0, kPrefix.size())) == kPrefix) {
    text.remove_prefix(kPrefix.size());
  }
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // 32 bytes of SHA-256 are 43 characters of unpadded base64.
  const bool base64 = std::ranges::all_of(text, [](char c) {
    return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '+' || c == '/';
  });
  if (text.size() != 43 || !base64) return std::nullopt;
  return "SHA256:" + std::string(text);
}

void use_known_hosts(ssh_session session, const HostKeyPolicy& policy) {
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, policy.known_hosts.c_str());
  ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
}

SshStatus check_host_key(ssh_session session, const HostKeyPolicy& policy, const std::string& host,
                         std::uint16_t port) {
  const std::string where = host_port(host, port);
  const auto presented = server_fingerprint(session);
  if (!presented) {
    return std::unexpected(SshError{SshErrc::handshake, std::string("the server's host key cannot be read: ") +
                                                            ssh_get_error(session)});
  }

  if (policy.fingerprint && !policy.fingerprint->empty()) {
    const auto expected = normalize_fingerprint(*policy.fingerprint);
    if (!expected) {
      return std::unexpected(SshError{
          SshErrc::host_key,
          fmt::format("{} 的主机密钥无法核对,已拒绝连接(密码没有发送):云端为这台机器登记的指纹不是 SHA-256 "
                      "指纹。请联系管理员更正登记的指纹。",
                      where)});
    }
    if (*expected != *presented) {
      return std::unexpected(SshError{
          SshErrc::host_key,
          fmt::format("{} 的主机密钥与云端登记的指纹不符,已拒绝连接(密码没有发送)。服务器出示的指纹是 {}。请联系"
                      "管理员核对这台机器:机器重装过就请他更新登记的指纹;核对不上就不要连接,对方可能在冒充这台机器。",
                      where, *presented)});
    }
    return {};
  }

  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_NOT_FOUND:  // no file yet
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return record_first_key(session, policy, where, *presented);
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:  // only a key of another type is on record
      return std::unexpected(changed_key(policy, where, *presented));
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  return std::unexpected(store_error(std::string(ssh_get_error(session))));
}

}  // namespace vorlix::vm_ssh
