// The confirmation against a real polkitd on a private system bus. Skipped, with the
// reason, where dbus-daemon or polkitd is not installed.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/user_presence/user_presence.h"
#include "test_paths.h"

namespace vorlix::user_presence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed paths, not looked up in PATH. The tests check that these files exist before relying on
// them, and skip if one is absent.
constexpr char kDbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
// polkitd needs the action registered before it can decide on it, so the test looks for the
// installed file, which is named after kActionId.
constexpr char kInstalledAction[] = "/usr/share/polkit-1/actions/com.vorlix.seller.verify-presence.policy";

// Sets an environment variable for the lifetime of the object, then puts the former state back.
// The environment belongs to the whole process, so child processes started meanwhile can inherit
// the value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not a copy: the name must outlive the object, as the string literals used here do.
  const char* name_;
  // Empty when the variable was not set before; the destructor then unsets it instead of leaving
  // an empty value.
  std::optional<std::string> old_;
};

// Waiting after the kill reaps the process. The reset makes a second call do nothing, and an empty
// optional covers a daemon that was never started.
void stop(std::optional<process::Child>& child) {
  if (!child) return;
  (void)child->kill(SIGKILL);
  (void)child->wait();
  child.reset();
}

// dbus-daemon of type system on a socket in a temporary directory that any user may
// reach, with everything allowed; polkitd on it when asked.
class PrivateSystemBus : public ::testing::Test {
 protected:
  // The order matters: configuration, daemon, socket, and only then the environment variable. The
  // directory is opened to 0755 so that the unprivileged peer can reach the socket inside it.
  void SetUp() override {
    if (!fs::exists(kDbusDaemon)) GTEST_SKIP() << "dbus-daemon is not installed";
    ::chmod(dir.path().c_str(), 0755);
    socket = dir / "system_bus_socket";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    // With --nofork the daemon stays our direct child, so stop() ends the bus itself and not just
    // a launcher.
    auto spawned = process::Command(kDbusDaemon)
                       .arg("--nofork")
                       .arg("--config-file=" + (dir / "bus.conf").string())
                       .stdout_(process::Stdio::null)
                       .stderr_(process::Stdio::null)
                       .spawn();
    ASSERT_TRUE(spawned) << spawned.error().message;
    daemon.emplace(std::move(*spawned));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(socket)) << "the private bus did not come up";
    // confirm_presence looks the address up on each call, so from here on it reaches the private
    // bus.
    address.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
  }
  // polkitd goes first, while its bus is still up.
  void TearDown() override {
    stop(polkitd);
    stop(daemon);
  }

  // Returns as soon as the process is spawned, possibly before polkitd owns its name on the bus;
  // the caller has to poll.
  void start_polkitd() {
    auto spawned = process::Command(kPolkitd)
                       .arg("--no-debug")
                       .stdout_(process::Stdio::null)
                       .stderr_(process::Stdio::null)
                       .spawn();
    ASSERT_TRUE(spawned) << spawned.error().message;
    polkitd.emplace(std::move(*spawned));
  }

  // The answer of a process of its own, as root or as an unprivileged user.
  static std::string ask(bool unprivileged, std::string* log = nullptr) {
    // Without setpriv the peer runs as the test's own user, so it is root only if the tests are.
    process::Command command = unprivileged ? process::Command(kSetpriv) : process::Command(VORLIX_PRESENCE_PEER);
    if (unprivileged) command.args({"--reuid=65534", "--regid=65534", "--clear-groups", VORLIX_PRESENCE_PEER});
    auto out = command.stdin_(process::Stdio::null).stdout_(process::Stdio::piped).stderr_(process::Stdio::piped).output(64 << 20, std::chrono::minutes(10));
    // Returned as text, which equals neither "0" nor "1", so the cause shows up in the failed
    // comparison.
    if (!out) return "spawn failed: " + out.error().message;
    if (log) *log = out->stdout_text + out->stderr_text;
    // The answer is the peer's last line; log lines may come before it.
    std::string text = out->stdout_text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "log\n0" gives "0". Without a line break, find_last_of returns npos, and npos + 1 wraps to
    // 0, which keeps the whole text.
    return text.substr(text.find_last_of('\n') + 1);
  }

  // Members are destroyed in reverse order, so the environment is restored first and the directory
  // removed last.
  testsupport::TempDir dir;
  fs::path socket;
  std::optional<process::Child> daemon, polkitd;
  std::optional<ScopedEnv> address;
};

// The address names a socket that does not exist, so connecting fails before any call is made. The
// null reason is turned down even earlier, without touching the bus.
TEST(PresenceWithoutBus, RefusedAtOnce) {
  testsupport::TempDir dir;
  ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "none").string());
  EXPECT_EQ(vorlix_verify_user_presence("reason"), 0);
  EXPECT_EQ(vorlix_verify_user_presence(nullptr), 0);
}

// The bus works but nobody owns polkit's name. The call forbids auto-start, so the bus answers
// with an error instead of waiting for a daemon.
TEST_F(PrivateSystemBus, NoPolkitDaemonIsRefusedAtOnce) {
  EXPECT_EQ(vorlix_verify_user_presence("reason"), 0);
}

TEST_F(PrivateSystemBus, RealPolkitdConfirmsRootAndRefusesAUserWithoutAnAgent) {
  if (!fs::exists(kPolkitd)) GTEST_SKIP() << "polkitd is not installed";
  if (!fs::exists(kInstalledAction)) GTEST_SKIP() << "the app's polkit action is not installed (scripts/setup.sh)";
  start_polkitd();
  // polkit confirms root without asking: once it does, the daemon answers.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Until polkitd is ready the peer answers "0", so that answer is retried and counts as failure
  // only at the deadline.
  std::string root;
  while ((root = ask(false)) != "1" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(root, "1") << "polkitd did not answer";
  if (!fs::exists(kSetpriv)) GTEST_SKIP() << "setpriv is not installed";
  std::string log;
  // "0" alone would also be the answer with no bus or no daemon. The log checks that follow rule
  // those two out.
  EXPECT_EQ(ask(true, &log), "0") << "no authentication agent: refused without waiting for a dialog";
  EXPECT_EQ(log.find("no system bus"), std::string::npos) << log;
  EXPECT_EQ(log.find("NameHasNoOwner"), std::string::npos) << log;
  EXPECT_NE(log.find("not confirmed"), std::string::npos) << "polkit itself answered: " << log;
}

// Stands in for polkitd and never answers a check: the dialog left open.
struct SilentAuthority {
  // GDBus runs the filter on its own worker thread, so calls is guarded against the test thread.
  std::mutex mutex;
  std::vector<std::string> calls;  // "member args"
  GDBusConnection* bus = nullptr;

  // Returning the message passes it on; returning nullptr consumes it, and the filter must then
  // release it itself.
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer self) {
    auto* authority = static_cast<SilentAuthority*>(self);
    // Replies have to pass through, or start() would never see the answer to its own RequestName.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* member = g_dbus_message_get_member(message);
    if (!member || std::string_view(g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "") !=
                       "org.freedesktop.PolicyKit1.Authority") {
      return message;
    }
    GVariant* body = g_dbus_message_get_body(message);
    // Both branches allocate, so one g_free fits either. Printing without type annotations gives
    // the plain "1" that the test looks for.
    gchar* args = body ? g_variant_print(body, FALSE) : g_strdup("");
    {
      std::lock_guard lock(authority->mutex);
      authority->calls.push_back(std::string(member) + " " + args);
    }
    g_free(args);
    // Only the cancel is answered. The silent check runs into its limit, while confirm_presence
    // need not sit out its 5000 ms wait for the cancel.
    if (std::string_view(member) == "CancelCheckAuthorization") {
      GDBusMessage* reply = g_dbus_message_new_method_reply(message);
      g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    g_object_unref(message);
    return nullptr;
  }

  bool start(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    // Added before the name is requested, so no call to that name can arrive unseen.
    g_dbus_connection_add_filter(bus, filter, this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.PolicyKit1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!owned) return false;
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    return result == 1;  // primary owner
  }
  ~SilentAuthority() {
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
};

TEST_F(PrivateSystemBus, UnansweredCheckEndsAtTheLimitAndWithdrawsTheDialog) {
  SilentAuthority authority;
  ASSERT_TRUE(authority.start("unix:path=" + socket.string()));
  // Only the limit is replaced; action_id keeps its default, which the text comparison below
  // relies on.
  EXPECT_FALSE(confirm_presence("确认在 Vorlix 中使用此账号的 Passkey", Check{.limit = std::chrono::milliseconds(300)}));
  std::lock_guard lock(authority.mutex);
  // Exactly two: a timeout leads to the cancel and a return, without asking again minus the
  // reason. ASSERT, because both entries are indexed below.
  ASSERT_EQ(authority.calls.size(), 2u);
  const std::string& check = authority.calls[0];
  // rfind from position 0 tests for a prefix. The ':' begins the connection's unique bus name.
  EXPECT_EQ(check.rfind("CheckAuthorization (('system-bus-name', {'name': <':", 0), 0u) << check;
  EXPECT_NE(check.find("'com.vorlix.seller.verify-presence', {'polkit.message': '确认在 Vorlix 中使用此账号的 Passkey'}, 1,"),
            std::string::npos)
      << check;
  // The cancel names the check's own cancellation id.
  const auto id_at = check.rfind(", '");
  ASSERT_NE(id_at, std::string::npos);
  // The text ends in , 'ID'), so 3 characters are skipped before the id and the last 2, the quote
  // and the bracket, are cut off.
  const std::string id = check.substr(id_at + 3, check.size() - id_at - 3 - 2);
  // The comma before the bracket is how GVariant prints a tuple of one element.
  EXPECT_EQ(authority.calls[1], "CancelCheckAuthorization ('" + id + "',)");
}

}  // namespace
}  // namespace vorlix::user_presence
