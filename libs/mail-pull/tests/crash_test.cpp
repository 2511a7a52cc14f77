// The app killed in the middle of a pull and started again, as real processes.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/dovecot.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/mail_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::mail_pull {
namespace {

using namespace std::chrono_literals;
using testsupport::MailCloud;
using testsupport::Reply;

std::string message(int n) {
  return fmt::format("Subject: order {}\r\nMessage-ID: <order-{}@x>\r\nFrom: shop@x.com\r\n\r\nbody {}\r\n", n, n, n);
}

// The app as a separate process (its holder file under the test's home), killed at the
// latest when the test ends.
struct App {
  App(const MailCloud& cloud, const testsupport::Dovecot& dovecot) {
    auto spawned = process::command(VORLIX_MAIL_PULL_DRIVER).arg(cloud.api()).arg("token-1").arg(dovecot.ca_file()).spawn();
    if (!spawned) throw std::runtime_error(spawned.error().message);
    child.emplace(std::move(*spawned));
  }
  ~App() { kill(); }
  bool kill() {
    if (!child) return false;
    const bool killed = child->kill(SIGKILL).has_value();
    (void)child->wait();
    child.reset();
    return killed;
  }
  std::optional<process::Child> child;
};

TEST(MailPullCrash, KilledMidPullThenRestartedRecordsEveryMessageOnceAndResumesAtOnce) {
  testsupport::TempHome home;
  testsupport::Dovecot dovecot;
  ASSERT_TRUE(dovecot.error().empty()) << dovecot.error();
  ASSERT_TRUE(dovecot.add_user("alice", "secret"));
  constexpr int kMessages = 30;
  std::vector<std::string> raws;
  for (int n = 1; n <= kMessages; ++n) raws.push_back(message(n));
  ASSERT_TRUE(dovecot.deliver_all("alice", raws));

  MailCloud cloud;
  MailCloud::Mailbox box;
  box.binding_id = "binding-alice";
  box.address = "alice@x.com";
  box.username = "alice";
  box.password = "secret";
  box.port = dovecot.plain_port();
  cloud.add_mailbox(box);
  // Message 7 is kept, but its answer never leaves the cloud: the app dies waiting for it.
  auto never = std::make_shared<std::atomic<bool>>(false);
  cloud.on_recorded([never](const json::Json& payload) -> std::optional<Reply> {
    if (payload["messageId"] != "order-7@x") return std::nullopt;
    Reply reply = Reply::json(200, R"({"ok":true})");
    reply.held_until = never;
    return reply;
  });

  App first(cloud, dovecot);
  ASSERT_TRUE(testsupport::eventually([&] { return cloud.messages().contains("order-7@x"); }, 120s));
  ASSERT_TRUE(first.kill());
  const auto held = cloud.held();
  ASSERT_EQ(held.size(), 1u);  // the killed app's lease, which the cloud never lets lapse here
  const auto old_lease = held.begin()->first;
  cloud.on_recorded(nullptr);

  App second(cloud, dovecot);
  const bool drained = testsupport::eventually([&] { return dovecot.unseen("alice")->empty(); }, 120s);
  second.kill();
  ASSERT_TRUE(drained) << "the restarted app never pulled the mailbox";

  // The old lease was handed back by its holder before the new claim.
  const auto releases = cloud.bodies("lease/release");
  ASSERT_FALSE(releases.empty());
  EXPECT_EQ(releases.front()["leaseIds"], json::Json::array({old_lease}));
  // Every message recorded once, though some were sent twice.
  std::map<std::string, int> recorded;
  for (const auto& r : cloud.records()) ++recorded[r["messageId"].get<std::string>()];
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, times] : recorded) EXPECT_EQ(times, 1) << id;
  EXPECT_GT(cloud.ingest_calls(), static_cast<std::size_t>(kMessages));
  never->store(true);
}

}  // namespace
}  // namespace vorlix::mail_pull
