// The mail-pull commands through the dispatcher, against Dovecot and the loopback cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "account_services.h"
#include "commands.h"
#include "dispatcher.h"
#include "command_caller.h"
#include "vorlix/mail_pull/holder.h"
#include "vorlix/testsupport/dovecot.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/mail_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::MailCloud;

using testing::Answer;

// Calls commands the way the page does and waits for each answer; at the end, closes
// the mail pull the way the app's exit does.
class Caller : public testing::Caller {
 public:
  explicit Caller(CommandServices services)
      : testing::Caller(std::move(services), {.pools = {.io = 2, .blocking = 4}, .answer_limit = 60s}) {}
  ~Caller() {
    shut_down();
    app.state<MailPullState>()->close(std::chrono::seconds(30));
  }

  Answer call(const std::string& name, json::Json payload = json::Json::object()) {
    return answer(name, std::move(payload));
  }
};

using testsupport::eventually;

std::string message(int n) {
  return fmt::format("From: Ann <ann@x.com>\r\nSubject: order {}\r\nMessage-ID: <o{}@x>\r\n\r\nbody\r\n", n, n);
}

TEST(MailPullCommands, MainPathStartsOnceStopsAndStartsAgain) {
  testsupport::TempHome home;
  testsupport::Dovecot dovecot;
  ASSERT_TRUE(dovecot.error().empty()) << dovecot.error();
  MailCloud cloud;
  for (const auto& [user, tls] : {std::pair{"alice", false}, std::pair{"bob", true}}) {
    ASSERT_TRUE(dovecot.add_user(user, "pw"));
    for (int n = 1; n <= 2; ++n) ASSERT_TRUE(dovecot.deliver(user, message(n + (tls ? 10 : 0))));
    MailCloud::Mailbox box;
    box.binding_id = std::string("binding-") + user;
    box.owner_id = std::string("owner-") + user;
    box.address = std::string(user) + "@x.com";
    box.username = user;
    box.password = "pw";
    box.host = "localhost";
    box.port = tls ? dovecot.tls_port() : dovecot.plain_port();
    box.use_tls = tls;
    cloud.add_mailbox(box);
  }
  CommandServices services;
  services.mail_ca_file = dovecot.ca_file();
  Caller caller(services);

  auto started = caller.call("start_mail_pull_loop_cmd", {{"apiBase", cloud.api()}, {"apiToken", "token-1"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, true);
  ASSERT_TRUE(eventually([&] { return cloud.heartbeats().size() == 2; }));
  for (const char* user : {"alice", "bob"}) {
    EXPECT_EQ(dovecot.seen(user), (std::vector<std::uint32_t>{1, 2})) << user;
  }
  EXPECT_EQ(cloud.messages().size(), 4u);
  EXPECT_EQ(cloud.messages()["o11@x"]["ownerId"], "owner-bob");
  EXPECT_TRUE(cloud.held().empty());

  // A second start leaves the running loop as it is; the holder id came from the file.
  auto again = caller.call("start_mail_pull_loop_cmd", {{"apiBase", "http://other.invalid"}});
  EXPECT_EQ(again.value, false);
  std::ifstream holder_file(home.path() / ".vorlix" / "runtime" / mail_pull::kHolderFileName);
  std::string holder;
  holder_file >> holder;
  EXPECT_TRUE(mail_pull::valid_holder(holder)) << holder;
  EXPECT_EQ(cloud.bodies("lease/claim")[0]["holder"], holder);

  auto stopped = caller.call("stop_mail_pull_loop_cmd");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, nullptr);
  EXPECT_TRUE(caller.call("stop_mail_pull_loop_cmd").ok);

  // A start after the stop begins a fresh cycle at once.
  ASSERT_TRUE(dovecot.deliver("alice", message(3)));
  EXPECT_EQ(caller.call("start_mail_pull_loop_cmd", {{"apiBase", cloud.api()}, {"apiToken", "token-1"}}).value, true);
  ASSERT_TRUE(eventually([&] { return cloud.heartbeats().size() == 4; }));
  EXPECT_EQ(dovecot.seen("alice"), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(MailPullCommands, Refusals) {
  testsupport::TempHome home;
  Caller caller(CommandServices{});
  auto blank = caller.call("start_mail_pull_loop_cmd", {{"apiBase", "   "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "apiBase 必填");
  auto missing = caller.call("start_mail_pull_loop_cmd", json::Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("invalid args `apiBase` for command `start_mail_pull_loop_cmd`"))
      << missing.value;

  // Without a token the loop runs and skips its cycles; the holder is still read first,
  // so an unusable holder directory refuses the call even while a loop runs.
  EXPECT_EQ(caller.call("start_mail_pull_loop_cmd", {{"apiBase", " http://127.0.0.1:9 "}}).value, true);
  std::filesystem::remove_all(home.path() / ".vorlix");
  std::ofstream(home.path() / ".vorlix") << "a file where the directory belongs";
  auto refused = caller.call("start_mail_pull_loop_cmd", {{"apiBase", "http://127.0.0.1:9"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("创建 ")) << refused.value;
}

}  // namespace
}  // namespace vorlix::desktop
