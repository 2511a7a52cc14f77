// Connections against OpenSSH's server on loopback: the address, authentication and
// resolution cases, the host-key record, and peers that never answer.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "connection.h"
#include "host_keys.h"
#include "peer.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::vm_ssh {
namespace {

using namespace std::chrono_literals;
using testing::credentials_of;
using testing::options_in;
using testsupport::block_on;
using testsupport::Sshd;
using testsupport::SshdOptions;

SshResult<ConnectionPtr> connect(Credentials credentials, ConnectOptions options) {
  return block_on(connect_password(testsupport::run_time(), std::move(credentials), std::move(options)));
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Connect, AddressAndAuthenticationCases) {
  VORLIX_REQUIRE_SSHD();
  Sshd v4;
  Sshd v6({.listen = SshdOptions::Listen::ipv6});
  Sshd key_only({.password_auth = false});
  ASSERT_TRUE(v4.ok()) << v4.error();
  ASSERT_TRUE(v6.ok()) << v6.error();
  ASSERT_TRUE(key_only.ok()) << key_only.error();
  testsupport::TempDir dir;
  const std::string user = v4.user();

  struct Case {
    const char* name;
    Credentials credentials;
    std::optional<SshErrc> kind;  // nothing: connects
    std::string message;          // the whole text, when it is fixed
  };
  const Case cases[] = {
      {"the right password", credentials_of(v4), std::nullopt, ""},
      {"a wrong password names the user and the host as given", credentials_of(v4, "wrong"), SshErrc::auth,
       "authentication failed for " + user + "@127.0.0.1"},
      {"a host name stays a name in the text", {"localhost", v4.port(), user, "wrong"}, SshErrc::auth,
       "authentication failed for " + user + "@localhost"},
      {"a server that takes public keys only", credentials_of(key_only), SshErrc::auth,
       "authentication failed for " + user + "@127.0.0.1"},
      {"an IPv6 address without brackets", credentials_of(v6), std::nullopt, ""},
      {"an IPv6 address in brackets is a name, and none such exists", {"[::1]", v6.port(), user, v6.password()},
       SshErrc::resolve, ""},
      {"a name nobody knows", {"no-such-host.invalid", v4.port(), user, v4.password()}, SshErrc::resolve, ""},
  };
  for (const auto& c : cases) {
    auto conn = connect(c.credentials, options_in(dir));
    if (!c.kind) {
      EXPECT_TRUE(conn.has_value()) << c.name << ": " << (conn ? "" : conn.error().message());
      continue;
    }
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().kind, *c.kind) << c.name << ": " << conn.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(conn.error().message(), c.message) << c.name;
    }
  }

  // Nobody listens any more: the system's own words, nothing added.
  const auto port = v4.port();
  v4.stop();
  auto refused = connect({"127.0.0.1", port, user, "x"}, options_in(dir));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SshErrc::connect);
  EXPECT_EQ(refused.error().message(), "Connection refused");
}

// The sockets open in this process, by descriptor (other files come and go with the
// test's helpers).
std::map<int, std::string> open_sockets() {
  std::map<int, std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) open.emplace(std::stoi(entry.path().filename().string()), target);
  }
  return open;
}

// A connection closes the descriptors of its socket once each, however it ended:
// never a number that by then belongs to someone else (in a busy program, another
// connection's socket or a file), and nothing stays open.
TEST(Connect, AReleasedConnectionClosesItsOwnDescriptorsAndNoOthers) {
  VORLIX_REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::TempDir dir;
  // Whatever the libraries keep open for good is opened by a first connection.
  ASSERT_TRUE(connect(credentials_of(sshd), options_in(dir)).has_value());
  const auto before = open_sockets();

  struct Case {
    const char* name;
    std::function<void(Connection&)> end;  // before the release
  };
  const Case cases[] = {
      {"released at once", [](Connection&) {}},
      {"after a goodbye", [](Connection& conn) { block_on(conn.disconnect()); }},
      {"after a call failed on the broken socket",
       [](Connection& conn) {
         conn.abort();
         auto goodbye = [](ssh_session session) {
           ssh_disconnect(session);
           return true;
         };
         (void)block_on(conn.run(std::move(goodbye), std::nullopt));
       }},
  };
  for (const auto& c : cases) {
    auto conn = connect(credentials_of(sshd), options_in(dir));
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    c.end(**conn);
    // Someone else opens files now: every number that is free up to the connection's
    // own descriptor becomes theirs.
    std::vector<int> others;
    for (;;) {
      const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(other, 0);
      others.push_back(other);
      if (other > (*conn)->fd()) break;
    }
    conn->reset();
    for (const int other : others) {
      if (::fcntl(other, F_GETFD) == -1) {
        ADD_FAILURE() << c.name << ": descriptor " << other << " was closed by the connection";
      } else {
        ::close(other);
      }
    }
    EXPECT_EQ(open_sockets(), before) << c.name;
  }
}

// A call that outlasts its limit, or whose caller is cancelled, is ended by shutting
// the socket down and waited for: nothing of it runs on (holding the session) once
// its caller has moved on, even when it is slow to unwind.
TEST(Limits, ACallIsEndedAndWaitedForWhenItsLimitPassesOrItsCallerIsCancelled) {
  VORLIX_REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::TempDir dir;
  auto rt = testsupport::run_time();
  for (const bool cancel : {false, true}) {
    const char* name = cancel ? "the caller cancelled" : "the limit passed";
    auto conn = connect(credentials_of(sshd), options_in(dir));
    ASSERT_TRUE(conn) << name << ": " << conn.error().message();
    struct Progress {
      std::atomic<bool> started = false, returned = false;
    };
    auto progress = std::make_shared<Progress>();
    // Waits for the socket to be shut down, as a libssh read on a silent server does.
    auto wait = [fd = (*conn)->fd(), progress](ssh_session) {
      progress->started = true;
      pollfd entry{fd, POLLRDHUP, 0};
      while (::poll(&entry, 1, -1) == 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) {
      }
      std::this_thread::sleep_for(200ms);
      progress->returned = true;
      return true;
    };
    if (!cancel) {
      auto answer = block_on((*conn)->run(std::move(wait), 100ms));
      EXPECT_FALSE(answer) << name;
    } else {
      auto tasks = runtime::TaskGroup::create();
      auto call = [](ConnectionPtr conn, decltype(wait) wait) -> boost::asio::awaitable<void> {
        (void)co_await conn->run(std::move(wait), std::nullopt);
      };
      ASSERT_TRUE(tasks->spawn(rt.io, call(*conn, std::move(wait))));
      ASSERT_TRUE(testsupport::eventually([&] { return progress->started.load(); })) << name;
      tasks->close();
      ASSERT_TRUE(tasks->wait_idle(60s)) << name;
    }
    EXPECT_TRUE(progress->returned) << name;
    EXPECT_TRUE((*conn)->aborted()) << name;
  }
}

TEST(HostKeys, FirstKeyIsRecordedAndAChangedKeyRefused) {
  VORLIX_REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::TempDir dir;
  const auto known_hosts = dir / "app" / "known_hosts";
  ConnectOptions options = options_in(dir);
  options.host_keys.known_hosts = known_hosts;

  ASSERT_TRUE(connect(credentials_of(sshd), options).has_value());
  const std::string recorded = read_text(known_hosts);
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(sshd.port()) + " ssh-ed25519 "), std::string::npos)
      << recorded;
  struct stat st {};
  ASSERT_EQ(::stat(known_hosts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same key again: accepted, nothing written twice.
  ASSERT_TRUE(connect(credentials_of(sshd), options).has_value());
  EXPECT_EQ(read_text(known_hosts), recorded);

  ASSERT_TRUE(sshd.change_host_key()) << sshd.error();
  const std::string new_key = sshd.host_key_fingerprint();
  ASSERT_FALSE(new_key.empty());
  auto changed = connect(credentials_of(sshd), options);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind, SshErrc::host_key);
  EXPECT_NE(changed.error().message().find(new_key), std::string::npos) << changed.error().message();
  // What to do: the line to remove once the new key is confirmed, named as the file names it.
  EXPECT_NE(changed.error().message().find("从 " + known_hosts.string() + " 中删除 [127.0.0.1]:" +
                                           std::to_string(sshd.port()) + " 那一行"),
            std::string::npos)
      << changed.error().message();
  EXPECT_EQ(read_text(known_hosts), recorded) << "a refused key is never written down";

  // A fingerprint the cloud vouches for is what counts when it is given.
  options.host_keys.fingerprint = new_key;
  EXPECT_TRUE(connect(credentials_of(sshd), options).has_value());
  EXPECT_EQ(read_text(known_hosts), recorded);
}

// A session that has finished its handshake with the server and nothing more.
struct Handshaken {
  ssh_session session = ssh_new();
  Handshaken(const Sshd& sshd, const HostKeyPolicy& policy) {
    int no = 0;
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_HOST, sshd.host().c_str());
    unsigned int port = sshd.port();
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    use_known_hosts(session, policy);
    connected = ssh_connect(session) == SSH_OK;
  }
  ~Handshaken() {
    ssh_disconnect(session);
    ssh_free(session);
  }
  Handshaken(const Handshaken&) = delete;
  Handshaken& operator=(const Handshaken&) = delete;
  bool connected = false;
};

// Two first connections to the same host and port that both found no key on record
// (here the server's key changes between them): whichever records first decides, and
// the other is measured against it, whatever order they write in.
TEST(HostKeys, TwoFirstConnectionsAtOnceRecordOneKey) {
  VORLIX_REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::TempDir dir;
  const ConnectOptions options = options_in(dir);
  const std::string where = "[127.0.0.1]:" + std::to_string(sshd.port());

  Handshaken first(sshd, options.host_keys);
  ASSERT_TRUE(first.connected) << ssh_get_error(first.session);
  const std::string first_key = sshd.host_key_fingerprint();
  ASSERT_TRUE(sshd.change_host_key()) << sshd.error();
  Handshaken second(sshd, options.host_keys);
  ASSERT_TRUE(second.connected) << ssh_get_error(second.session);
  const std::string second_key = sshd.host_key_fingerprint();
  ASSERT_NE(first_key, second_key);
  const auto unknown = [](ssh_session s) {
    const auto known = ssh_session_is_known_server(s);
    return known == SSH_KNOWN_HOSTS_NOT_FOUND || known == SSH_KNOWN_HOSTS_UNKNOWN;
  };
  EXPECT_TRUE(unknown(first.session));
  EXPECT_TRUE(unknown(second.session));

  ASSERT_TRUE(record_first_key(second.session, options.host_keys, where, second_key).has_value());
  const std::string recorded = read_text(options.host_keys.known_hosts);
  auto late = record_first_key(first.session, options.host_keys, where, first_key);
  ASSERT_FALSE(late.has_value()) << "both keys would pass from now on";
  EXPECT_EQ(late.error().kind, SshErrc::host_key);
  EXPECT_NE(late.error().message().find(first_key), std::string::npos) << late.error().message();
  EXPECT_EQ(read_text(options.host_keys.known_hosts), recorded);

  // The key that was recorded first is accepted again and not written twice.
  EXPECT_TRUE(record_first_key(second.session, options.host_keys, where, second_key).has_value());
  EXPECT_EQ(read_text(options.host_keys.known_hosts), recorded);
  EXPECT_TRUE(connect(credentials_of(sshd), options).has_value());
}

TEST(HostKeys, CloudFingerprintIsComparedInsteadOfTheRecord) {
  VORLIX_REQUIRE_SSHD();
  Sshd sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::TempDir dir;
  const std::string key = sshd.host_key_fingerprint();
  const std::string other = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

  struct Case {
    const char* name;
    std::string fingerprint;
    bool connects;
    std::string named;  // a text the refusal holds
  };
  const Case cases[] = {
      {"the server's own fingerprint", key, true, ""},
      {"the same without its prefix", key.substr(std::string("SHA256:").size()), true, ""},
      {"another key's fingerprint", other, false, key},
      {"no fingerprint at all", "not a fingerprint", false, "不是 SHA-256 指纹"},
  };
  for (const auto& c : cases) {
    ConnectOptions options = options_in(dir);
    options.host_keys.fingerprint = c.fingerprint;
    auto conn = connect(credentials_of(sshd), options);
    EXPECT_EQ(conn.has_value(), c.connects) << c.name << ": " << (conn ? "" : conn.error().message()) << "\n"
                                            << (conn || !c.connects ? "" : sshd.log());
    if (!conn) {
      EXPECT_EQ(conn.error().kind, SshErrc::host_key) << c.name;
      EXPECT_NE(conn.error().message().find(c.named), std::string::npos) << c.name << ": " << conn.error().message();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "known_hosts")) << "the record is left alone";
}

TEST(Limits, APeerThatNeverSpeaksEndsAtTheHandshakeLimit) {
  testing::SilentPeer silent;
  testsupport::TempDir dir;
  Limits limits;
  limits.handshake = 300ms;
  auto conn = connect({"127.0.0.1", silent.port(), "u", "p"}, options_in(dir, limits));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, SshErrc::timeout);
  EXPECT_EQ(conn.error().message(), "SSH handshake with 127.0.0.1 timed out after 300ms");
}

// Closing the owner of a connect under way ends it at once, not at its (long) limit.
TEST(Limits, ACancelledConnectEndsWithItsTask) {
  testing::SilentPeer silent;
  testsupport::TempDir dir;
  Limits limits;
  limits.handshake = 10min;
  auto tasks = runtime::TaskGroup::create();
  auto rt = testsupport::run_time();
  std::atomic<bool> ended = false;
  auto attempt = [](runtime::RunTime rt, std::uint16_t port, ConnectOptions options,
                    std::atomic<bool>& ended) -> boost::asio::awaitable<void> {
    try {
      Credentials credentials{"127.0.0.1", port, "u", "p"};
      (void)co_await connect_password(rt, std::move(credentials), std::move(options));
    } catch (const std::exception&) {  // the cancellation
    }
    ended = true;
  };
  ASSERT_TRUE(tasks->spawn(rt.io, attempt(rt, silent.port(), options_in(dir, limits), ended)));
  ASSERT_TRUE(silent.accept_one(60s)) << "the connect never reached the peer";
  tasks->close();
  EXPECT_TRUE(tasks->wait_idle(60s));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vorlix::vm_ssh
