/*
 * Runs a private dovecot IMAP server for tests and fills it through doveadm. The constructor
 * builds a temporary directory with the certificate, user file and configuration, starts the
 * server on two loopback ports and waits for its greeting. Failures it detects there end up in
 * error_, so a caller has to look at that before using the object. Later calls meet the server
 * through the same directory: add_user replaces the user file, and doveadm, on which delivery and
 * the UID queries rest, is given the same configuration. The destructor stops the server first and
 * removes the directory afterwards.
 */
#include "vorlix/testsupport/dovecot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/test_certificate.h"

namespace vorlix::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDoveadm = "/usr/bin/doveadm";

// Whether the plain port answers with an IMAP greeting within `limit`.
bool greets(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  // A refused connection gives false at once, without using up `limit`; the limit only bounds the
  // wait for the first bytes after connecting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[64] = {};
    // One byte less than the buffer is read, so the zeroed last byte still ends the string when it
    // is compared.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, buf, sizeof buf - 1) > 0) {
      ok = std::string_view(buf).starts_with("* OK");
    }
  }
  ::close(fd);
  return ok;
}

// A file that cannot be opened reads as empty text, so an error message built from the log still
// comes out when the server never wrote one.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const fs::path& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
  return static_cast<bool>(out);
}

struct Identity {
  uid_t uid;
  gid_t gid;
  std::string name;  // the user the servers' own processes run as, when not root
};

// Root can hand the mail over to an unprivileged user, with fixed ids when there is no "nobody".
// Any other caller cannot switch users, so the mail keeps its own ids, and the name is filled in
// for config() to run dovecot's internal processes under.
Identity mail_identity() {
  if (::geteuid() == 0) {
    if (const passwd* nobody = ::getpwnam("nobody")) return {nobody->pw_uid, nobody->pw_gid, {}};
    return {65534, 65534, {}};
  }
  const passwd* self = ::getpwuid(::geteuid());
  return {::geteuid(), ::getegid(), self ? self->pw_name : std::string()};
}

// Builds the whole dovecot.conf, with all paths below `dir`. Dovecot refuses mail users with a uid
// below first_valid_uid, so that limit is lowered when needed: uid 1000 gives 500, uid 33 gives
// 33.
std::string config(const fs::path& dir, const Identity& who, std::uint16_t plain, std::uint16_t tls,
                   bool clear_text_login) {
  std::ostringstream c;
  c << "base_dir = " << (dir / "run").string() << "\n"
    << "state_dir = " << (dir / "state").string() << "\n"
    << "log_path = " << (dir / "dovecot.log").string() << "\n"
    << "protocols = imap\n"
    << "listen = 127.0.0.1\n"
    << "ssl = yes\n"
    << "ssl_cert = <" << (dir / "cert.pem").string() << "\n"
    << "ssl_key = <" << (dir / "key.pem").string() << "\n"
    << "ssl_min_protocol = TLSv1.2\n"
    << "disable_plaintext_auth = " << (clear_text_login ? "no" : "yes") << "\n"
    << "auth_mechanisms = plain login\n"
    << "mail_location = maildir:" << (dir / "mail").string() << "/%u\n"
    << "mail_fsync = never\n"
    << "first_valid_uid = " << std::min<uid_t>(who.uid, 500) << "\n"
    << "first_valid_gid = 0\n";
  // Dovecot's default service users can only be switched to by root; without root both settings
  // must name the user who is already running it.
  if (!who.name.empty()) {
    c << "default_internal_user = " << who.name << "\n"
      << "default_login_user = " << who.name << "\n";
  }
  // Passwords come from the file that add_user rewrites, while the static userdb gives each user
  // the same uid and gid and a home of their own below mail. This is why lines in the passwd file
  // carry no ids.
  c << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (dir / "passwd").string()
    << "\n}\n"
    << "userdb {\n  driver = static\n  args = uid=" << who.uid << " gid=" << who.gid << " home="
    << (dir / "mail").string() << "/%u\n}\n"
    << "protocol imap {\n  mail_max_userip_connections = 100\n}\n"
    << "service imap-login {\n  chroot =\n"
    << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << plain << "\n  }\n"
    << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << tls << "\n    ssl = yes\n  }\n}\n"
    << "service anvil {\n  chroot =\n}\n";
  return c.str();
}

}  // namespace

struct Dovecot::Running {
  process::Child child;
};

Dovecot::Dovecot() : Dovecot(DovecotOptions{}) {}

// A return on failure may leave the directory or a running server behind; the destructor handles
// both, because dir_ and running_ are set as soon as there is something to clean up.
Dovecot::Dovecot(DovecotOptions options) {
  std::string pattern = "/tmp/vorlix-dovecot-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  const auto who = mail_identity();
  mail_uid_ = who.uid;
  mail_gid_ = who.gid;
  std::error_code ec;
  // The mail user must reach its Maildir below this directory.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  for (const char* sub : {"run", "state", "mail"}) fs::create_directories(dir_ / sub, ec);
  // Only root has to succeed here: for anyone else the directory was created under the very ids it
  // is to have.
  if (::chown((dir_ / "mail").c_str(), who.uid, who.gid) != 0 && ::geteuid() == 0) {
    error_ = "chown of the mail directory failed";
    return;
  }
  const auto cert = make_test_certificate(options.certificate_names);
  if (!write_text(dir_ / "cert.pem", cert.cert_pem) || !write_text(dir_ / "key.pem", cert.key_pem) ||
      !write_text(dir_ / "passwd", "")) {
    error_ = "cannot write the server's files in " + dir_.string();
    return;
  }
  // A port found free may be taken by another program before dovecot binds it (other test
  // runs share the machine): a server that ends before it answers is started again on
  // other ports, a few times.
  constexpr int kStarts = 3;
  for (int start = 1; start <= kStarts; ++start) {
    // Both ports are drawn anew for each start, and the configuration is rewritten to match before
    // dovecot reads it.
    plain_port_ = static_cast<std::uint16_t>(free_port());
    tls_port_ = static_cast<std::uint16_t>(free_port());
    if (!write_text(dir_ / "dovecot.conf", config(dir_, who, plain_port_, tls_port_, options.clear_text_login))) {
      error_ = "cannot write the server's files in " + dir_.string();
      return;
    }
    // -F keeps dovecot in the foreground, so the child is the master process itself and try_wait
    // and kill act on it, not on a launcher that has already exited. Its own process group lets
    // the destructor reach the processes it forks.
    auto child = process::command(kDovecot)
                     .args({"-F", "-c", (dir_ / "dovecot.conf").string()})
                     .stdout_(process::Stdio::null)
                     .stderr_(process::Stdio::null)
                     .new_process_group()
                     .spawn();
    if (!child) {
      error_ = "dovecot did not start: " + child.error().message;
      return;
    }
    running_ = std::make_unique<Running>(Running{std::move(*child)});
    // Generous: two full test runs may share a loaded two-core machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ended_early = false;
    while (!greets(plain_port_, 2000ms)) {
      auto ended = running_->child.try_wait();
      if (ended && *ended) {
        ended_early = true;
        break;
      }
      // Here the server is still running or its state cannot be read. running_ stays set, so the
      // destructor still stops it.
      if (!ended || std::chrono::steady_clock::now() > deadline) {
        error_ = "dovecot is not answering on port " + std::to_string(plain_port_) + ": " + read_text(dir_ / "dovecot.log");
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!ended_early) return;
    running_.reset();  // reaped by try_wait
    if (start == kStarts) {
      error_ = "dovecot is not answering on port " + std::to_string(plain_port_) + ": " + read_text(dir_ / "dovecot.log");
    }
  }
}

// Asks the server to end, polls for up to ten seconds, then kills it and waits. The directory goes
// last, since a live server would still be writing into it.
Dovecot::~Dovecot() {
  if (running_) {
    auto& child = running_->child;
    (void)child.kill(SIGTERM, true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto ended = child.try_wait();
      if (!ended || *ended) break;
      if (std::chrono::steady_clock::now() > deadline) {
        (void)child.kill(SIGKILL, true);
        (void)child.wait();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Login and mail processes left behind by a killed master.
    (void)::kill(-child.pid(), SIGKILL);
  }
  // The path is empty when mkdtemp failed, and then there is nothing to remove.
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

std::string Dovecot::ca_file() const { return (dir_ / "cert.pem").string(); }

// Works on a copy and renames it over the original, so the server sees either the old list or the
// complete new one. User "ann" with password "pw" becomes the line "ann:{PLAIN}pw::::::". Both go
// in unescaped, so neither may contain a colon or a line break.
Status Dovecot::add_user(const std::string& user, const std::string& password) {
  // The server reads the file again when it sees it changed: a new file with a later
  // time each time, since two additions within one second would look alike.
  const auto file = dir_ / "passwd";
  const auto next = dir_ / "passwd.next";
  std::error_code ec;
  fs::copy_file(file, next, fs::copy_options::overwrite_existing, ec);
  if (ec || !write_text(next, user + ":{PLAIN}" + password + "::::::\n", true)) return fail("cannot add a user");
  // users_ grows with each call, so the first user's file is dated one second ahead, the second's
  // two, and additions in quick succession still get different times.
  fs::last_write_time(next, fs::file_time_type::clock::now() + std::chrono::seconds(++users_), ec);
  fs::rename(next, file, ec);
  if (ec) return fail("cannot add a user: " + ec.message());
  // The server looks at the file at most once a second: wait until it knows the user.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!doveadm({"user", user})) {
    if (std::chrono::steady_clock::now() > deadline) return fail("dovecot does not know the new user " + user);
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// Without `input` the result is what doveadm printed. With it, the bytes go to doveadm's stdin,
// its output is discarded and success yields an empty string.
Result<std::string> Dovecot::doveadm(const std::vector<std::string>& args, const std::string* input) const {
  std::vector<std::string> all = {"-c", (dir_ / "dovecot.conf").string()};
  all.insert(all.end(), args.begin(), args.end());
  auto cmd = process::command(kDoveadm).args(all).stdout_(process::Stdio::piped).stderr_(process::Stdio::piped);
  if (input == nullptr) {
    auto out = cmd.output(64 << 20, std::chrono::minutes(10));
    if (!out) return std::unexpected(out.error());
    if (!out->success()) return fail("doveadm failed: " + out->stderr_text);
    return out->stdout_text;
  }
  auto child = cmd.stdin_(process::Stdio::piped).stdout_(process::Stdio::null).stderr_(process::Stdio::piped).spawn();
  if (!child) return std::unexpected(child.error());
  std::size_t done = 0;
  // A pipe may accept only part of the data per write, so the loop continues from `done`. It stops
  // early when doveadm no longer reads, and the size check at the end turns that into a failure.
  while (done < input->size()) {
    const ssize_t n = ::write(child->stdin_fd(), input->data() + done, input->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // End of file on stdin is how doveadm learns that the message is complete; it has to come before
  // the read loop, which waits for doveadm to finish.
  child->close_stdin();
  std::string errors;
  char buf[4096];
  // Stderr is read to its end before the wait, since a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    errors.append(buf, static_cast<std::size_t>(n));
  }
  auto ended = child->wait();
  if (!ended) return std::unexpected(ended.error());
  if (!ended->success() || done != input->size()) return fail("doveadm failed: " + errors);
  return std::string();
}

Status Dovecot::deliver(const std::string& user, const std::string& raw) {
  auto saved = doveadm({"save", "-u", user, "-m", "INBOX"}, &raw);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Status Dovecot::deliver_all(const std::string& user, const std::vector<std::string>& raws) {
  // One import of a Maildir written here is far quicker than a save per message. The
  // mail user writes its index files into the source.
  const fs::path source = dir_ / ("import-" + std::to_string(++imports_));
  std::error_code ec;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(source / sub, ec);
  for (std::size_t i = 0; i < raws.size(); ++i) {
    char name[64];
    // Message 12 becomes "1000000012.M12P1.test:2,". The index makes names unique and rising in
    // the order of `raws`, and nothing after "2," means no flags, so the messages arrive unseen.
    std::snprintf(name, sizeof name, "%010zu.M%zuP1.test:2,", 1000000000 + i, i);
    if (!write_text(source / "cur" / name, raws[i])) return fail("cannot write a message to import");
  }
  if (::geteuid() == 0) {
    (void)::chown(source.c_str(), mail_uid_, mail_gid_);
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      (void)::chown(entry.path().c_str(), mail_uid_, mail_gid_);
    }
  }
  auto imported = doveadm({"import", "-u", user, "maildir:" + source.string(), "", "all"});
  if (!imported) return std::unexpected(imported.error());
  return {};
}

// doveadm prints lines such as "uid=12", from which the number after the fourth character is
// taken. The result is sorted, so callers can compare it without regard to the order of the
// output.
Result<std::vector<std::uint32_t>> Dovecot::uids(const std::string& user, const std::string& query) const {
  auto out = doveadm({"-f", "flow", "fetch", "-u", user, "uid", "mailbox", "INBOX", query});
  if (!out) return std::unexpected(out.error());
  std::vector<std::uint32_t> uids;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("uid=")) uids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(4))));
  }
  std::sort(uids.begin(), uids.end());
  return uids;
}

Result<std::vector<std::uint32_t>> Dovecot::unseen(const std::string& user) const { return uids(user, "unseen"); }
Result<std::vector<std::uint32_t>> Dovecot::seen(const std::string& user) const { return uids(user, "seen"); }

Result<std::uint32_t> Dovecot::uid_validity(const std::string& user) const {
  auto out = doveadm({"-f", "flow", "mailbox", "status", "-u", user, "uidvalidity", "INBOX"});
  if (!out) return std::unexpected(out.error());
  const auto at = out->find("uidvalidity=");
  if (at == std::string::npos) return fail("no uidvalidity in: " + *out);
  // 12 is the length of "uidvalidity=", and stoul stops at the first character after the digits.
  return static_cast<std::uint32_t>(std::stoul(out->substr(at + 12)));
}

}  // namespace vorlix::testsupport
