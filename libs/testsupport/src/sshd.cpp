/*
 * Runs a real OpenSSH server on a loopback address for tests, with a test account that all test
 * processes on the machine share. The constructor does the whole setup: it checks for root and the
 * binary, makes the account, two temporary directories and a host key, then starts sshd and waits
 * until it answers. Failures do not throw; they leave a message in error_ and end the setup early.
 * The server can be stopped and started again with the same directories and port, and the
 * destructor stops it before deleting the directories.
 */
#include "vorlix/testsupport/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>


namespace vorlix::testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kSftpServer[] = "/usr/lib/openssh/sftp-server";
// The machine's SSH test account. Its password is made at random on first use and
// kept where only root can read it, so every test process on the machine agrees on it.
constexpr char kAccount[] = "vorlix-ssh-test";
constexpr char kAccountDir[] = "/var/lib/vorlix-ssh-test";
// sshd on a loaded two-core machine can take a few seconds to answer.
constexpr auto kSshdStartDeadline = std::chrono::seconds(30);

// A file that cannot be opened gives an empty string. ensure_account relies on this to treat a
// missing password file like an empty one.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode given to open is cut by the umask and ignored for a file that exists, so fchmod sets it
// exactly. A partial write counts as failure.
bool write_file(const fs::path& file, const std::string& text, mode_t mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  ::close(fd);
  return written;
}

std::string random_password() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  // Leaves out the look-alikes I, O, l, 0 and 1, and has no colon or line break, which would upset
  // the "name:password" line for chpasswd.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < 24; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    // The subtraction leaves out the closing NUL, so 57 characters remain: byte 200 gives 200 % 57
    // = 29, the letter 'f'.
    out += kAlphabet[byte % (sizeof kAlphabet - 1)];
  }
  return out;
}

// Tells two failures apart: no result from the command at all, or a command that ran and ended
// badly, whose stderr then goes into the message.
bool run(process::Command command, std::string& error) {
  auto out = command.output(64 << 20, std::chrono::minutes(10));
  if (!out) {
    error = command.program().string() + ": " + out.error().message;
    return false;
  }
  if (!out->success()) {
    error = command.program().string() + " failed: " + out->stderr_text;
    return false;
  }
  return true;
}

// Makes the test account and its password once per machine; every later call reads
// them. Serialised across processes, as tests run side by side.
bool ensure_account(std::string& password, std::string& error) {
  ::mkdir(kAccountDir, 0700);
  const fs::path lock_path = fs::path(kAccountDir) / "lock";
  // Closed on exec, so a program started below cannot keep the lock alive by inheriting the
  // descriptor.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    error = "cannot lock " + lock_path.string() + ": " + std::strerror(errno);
    if (lock >= 0) ::close(lock);
    return false;
  }
  // Closing the descriptor gives up the lock, and the destructor does so on every return below.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  const fs::path password_file = fs::path(kAccountDir) / "password";
  password = read_file(password_file);
  const bool fresh_password = password.empty();
  if (fresh_password) {
    password = random_password();
    if (!write_file(password_file, password, 0600)) {
      error = "cannot write " + password_file.string();
      return false;
    }
  }
  const bool fresh_account = ::getpwnam(kAccount) == nullptr;
  if (fresh_account &&
      !run(process::command("useradd").args({"--create-home", "--shell", "/bin/bash", kAccount}), error)) {
    return false;
  }
  // The password must be set when either half is new: a new account has none yet, and a newly made
  // password differs from the one an existing account has.
  if (fresh_account || fresh_password) {
    auto chpasswd = process::command("chpasswd").stdin_(process::Stdio::piped).stdout_(process::Stdio::null)
                        .stderr_(process::Stdio::piped).spawn();
    if (!chpasswd) {
      error = "chpasswd: " + chpasswd.error().message;
      return false;
    }
    // chpasswd reads "name:password" lines from its stdin, which keeps the password off the
    // command line.
    const std::string line = std::string(kAccount) + ":" + password + "\n";
    (void)!::write(chpasswd->stdin_fd(), line.data(), line.size());
    // chpasswd reads until end of input, so without this close the wait below would not return.
    chpasswd->close_stdin();
    auto done = chpasswd->wait();
    if (!done || !done->success()) {
      error = "chpasswd failed";
      return false;
    }
  }
  return true;
}

// A port nobody listens on right now.
std::uint16_t free_port(const std::string& host) {
  // Only IPv6 addresses contain a colon.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  std::uint16_t port = 0;
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The result stays 0 if either call fails, which the constructor takes as "no free port".
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ::close(fd);
  return port;
}

// True once a connection to host:port reads the server's SSH banner.
bool banner_answers(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  bool ok = false;
  // A connection alone proves little, as the kernel completes it for a listening socket before the
  // server accepts it. So this waits up to two seconds for the first four bytes, which an SSH
  // server sends unasked.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    pollfd entry{fd, POLLIN, 0};
    char buffer[8] = {};
    ok = ::poll(&entry, 1, 2000) == 1 && ::read(fd, buffer, 4) == 4 && std::string_view(buffer, 4) == "SSH-";
  }
  ::close(fd);
  return ok;
}

}  // namespace

// An empty result means sshd can be run; the constructor uses any other text directly as its
// error.
std::string sshd_unavailable_reason() {
  if (::geteuid() != 0) return "sshd runs as root only (terminals need it); this process is not root";
  if (::access(kSshd, X_OK) != 0) return std::string(kSshd) + " is missing (scripts/setup.sh installs openssh-server)";
  return {};
}

Sshd::Sshd(SshdOptions options) : options_(std::move(options)), user_(kAccount) {
  host_ = options_.listen == SshdOptions::Listen::ipv6 ? "::1" : "127.0.0.1";
  error_ = sshd_unavailable_reason();
  if (!error_.empty()) return;
  if (!ensure_account(password_, error_)) return;
  // The pointer leads to storage inside the C library that a later lookup may overwrite, so the
  // ids and home directory are used before any other lookup.
  const passwd* account = ::getpwnam(kAccount);
  if (account == nullptr) {
    error_ = "the test account is missing";
    return;
  }
  uid_ = account->pw_uid;
  gid_ = account->pw_gid;

  // mkdtemp replaces the X's in place, so afterwards the string holds the real path.
  std::string pattern = "/tmp/vorlix-sshd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  // The account reads its authorized keys from here, so the directory must be passable.
  ::chmod(dir_.c_str(), 0711);
  // A second directory, inside the account's home. Root creates it with access for the owner
  // alone, so it must be handed to the account to be of use there.
  std::string user_pattern = std::string(account->pw_dir) + "/t-XXXXXX";
  if (::mkdtemp(user_pattern.data()) == nullptr) {
    error_ = std::string("mkdtemp in the account's home: ") + std::strerror(errno);
    return;
  }
  user_dir_ = user_pattern;
  (void)!::chown(user_dir_.c_str(), uid_, gid_);

  // The key must exist before the first start, as the configuration names it. The directory made
  // next is the one sshd uses for privilege separation, without which it refuses to start.
  if (!generate_host_key()) return;
  ::mkdir("/run/sshd", 0755);
  // free_port gives its port up again before sshd binds it, so another process may take it in
  // between; each attempt therefore picks a new one. After three failures error_ keeps the last
  // reason from start().
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port(host_);
    if (port_ == 0) {
      error_ = "no free port on " + host_;
      return;
    }
    if (start()) return;
  }
}

Sshd::~Sshd() {
  // First, so that no server is still using the directories. A path is empty when the constructor
  // ended before making that directory.
  stop();
  std::error_code ignored;
  if (!user_dir_.empty()) fs::remove_all(user_dir_, ignored);
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

bool Sshd::generate_host_key() {
  std::error_code ignored;
  // ssh-keygen asks before it overwrites a key, so the old pair has to go first. The empty -N
  // value likewise avoids a question, the one for a passphrase.
  fs::remove(dir_ / "host_key", ignored);
  fs::remove(dir_ / "host_key.pub", ignored);
  return run(process::command("ssh-keygen").args({"-q", "-t", "ed25519", "-N", "", "-C", "vorlix-test-host", "-f",
                                                 (dir_ / "host_key").string()}),
             error_);
}

// Runs at every start, so the file matches the current port_ and options_. StrictModes is off
// because the authorized keys lie below /tmp, which everyone can write to, and sshd would
// otherwise reject them. The raised MaxStartups lets many clients connect at once without being
// turned away.
bool Sshd::write_config() {
  std::ostringstream conf;
  conf << "Port " << port_ << "\n"
       << "ListenAddress " << host_ << "\n"
       << "HostKey " << (dir_ / "host_key").string() << "\n"
       << "PidFile none\n"
       << "UsePAM yes\n"
       << "PasswordAuthentication " << (options_.password_auth ? "yes" : "no") << "\n"
       << "KbdInteractiveAuthentication no\n"
       << "PubkeyAuthentication yes\n"
       << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
       << "AllowUsers " << kAccount << "\n"
       << "StrictModes no\n"
       << "UseDNS no\n"
       << "PrintMotd no\n"
       << "PrintLastLog no\n"
       << "MaxStartups 100\n"
       << "MaxSessions 100\n"
       << "PermitTTY " << (options_.pty ? "yes" : "no") << "\n"
       << "LogLevel VERBOSE\n";
  if (options_.sftp) {
    conf << "Subsystem sftp " << (options_.sftp_server.empty() ? kSftpServer : options_.sftp_server) << "\n";
  }
  // sshd reads the configuration as root but the authorized keys as the account, hence the wider
  // mode of the second file.
  return write_file(dir_ / "sshd_config", conf.str(), 0600) &&
         write_file(dir_ / "authorized_keys", options_.authorized_keys, 0644);
}

bool Sshd::start() {
  // Clears the reason of an earlier attempt, so a start that works leaves no error behind.
  error_.clear();
  if (!write_config()) {
    error_ = "cannot write the sshd configuration";
    return false;
  }
  // Its own process group, so stopping it also ends the per-connection servers.
  auto child = process::command(kSshd)
                   .args({"-D", "-E", (dir_ / "sshd.log").string(), "-f", (dir_ / "sshd_config").string()})
                   .stdout_(process::Stdio::null)
                   .stderr_(process::Stdio::null)
                   .new_process_group()
                   .spawn();
  if (!child) {
    error_ = "sshd did not start: " + child.error().message;
    return false;
  }
  // With -D sshd stays in the foreground, so this child is the server itself: its exit can be
  // noticed and its pid is the root for descendants_named.
  server_.emplace(std::move(*child));
  const auto deadline = Clock::now() + kSshdStartDeadline;
  while (Clock::now() < deadline) {
    // Checked before the banner, so a bad configuration or a taken port is reported at once rather
    // than after the full deadline. The outer result says whether the check worked, the inner one
    // whether the process has ended.
    if (auto ended = server_->try_wait(); ended && ended->has_value()) {
      // The process is already gone, so forgetting it turns a later stop() into a no-op.
      server_.reset();
      error_ = "sshd ended at start: " + log();
      return false;
    }
    if (banner_answers(host_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  error_ = "sshd did not answer on " + host_ + " port " + std::to_string(port_) + " in time: " + log();
  return false;
}

// May be called at any time, also twice or after a failed start. The wait makes sure the server
// has ended before its port or files are used again.
void Sshd::stop() {
  if (!server_) return;
  (void)server_->kill(SIGTERM, /*group=*/true);
  (void)server_->wait();
  server_.reset();
}

// Port and key path stay the same, so clients meet a different key at an address they know. If no
// key can be made, the server stays stopped.
bool Sshd::change_host_key() {
  stop();
  if (!generate_host_key()) return false;
  return start();
}

std::string Sshd::host_key_fingerprint() const {
  auto out = process::command("ssh-keygen").args({"-l", "-E", "sha256", "-f", (dir_ / "host_key.pub").string()})
                 .output(64 << 20, std::chrono::minutes(10));
  if (!out || !out->success()) return {};
  // The line reads like "256 SHA256:... comment (ED25519)", so the fingerprint is the second
  // field.
  std::istringstream fields(out->stdout_text);
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

// Takes one snapshot of all processes, then climbs from each one with the right name towards the
// server. With server 100, its child 120 and a bash 130 below that, "bash" goes 130, 120, 100 and
// is found. Linux cuts these names to 15 characters, so a longer name matches nothing.
std::vector<pid_t> Sshd::descendants_named(const std::string& name) const {
  if (!server_) return {};
  struct Info {
    pid_t parent = 0;
    std::string comm;
  };
  std::map<pid_t, Info> table;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string leaf = entry.path().filename().string();
    // Only the entries of /proc made up of digits are processes.
    if (leaf.empty() || leaf.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the text is then empty and the entry is
    // skipped below.
    const std::string stat = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    table[static_cast<pid_t>(std::stol(leaf))] = Info{parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> found;
  for (const auto& [pid, info] : table) {
    if (info.comm != name) continue;
    // Starts at the parent, so the server itself is never in the result. Reaching pid 1 or a
    // process not in the snapshot ends the climb without a match.
    for (pid_t up = info.parent; up > 1;) {
      if (up == server_->pid()) {
        found.push_back(pid);
        break;
      }
      auto it = table.find(up);
      if (it == table.end()) break;
      up = it->second.parent;
    }
  }
  return found;
}

std::string Sshd::log() const { return dir_.empty() ? std::string() : read_file(dir_ / "sshd.log"); }

}  // namespace vorlix::testsupport
