// The loop on a clock the test moves: cycles, renewals, concurrency, stop; the main path
// against Dovecot over plain and TLS ports.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "vorlix/mail_pull/loop.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/dovecot.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/mail_cloud.h"
#include "vorlix/testsupport/manual_clock.h"
#include "vorlix/testsupport/scripted_imap.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::mail_pull {
namespace {

using namespace std::chrono_literals;
using testsupport::block_on;
using testsupport::ImapAnswer;
using testsupport::ImapCommand;
using testsupport::MailCloud;
using testsupport::ScriptedImap;

using testsupport::eventually;

// The number goes into subject, id and body, so the cloud's copy can be looked up by it: message
// 11 is kept under m11@x.
std::string message(std::uint32_t n) {
  return fmt::format("Subject: message {}\r\nMessage-ID: <m{}@x>\r\nFrom: a@x.com\r\n\r\nbody {}\r\n", n, n, n);
}

class Loop : public ::testing::Test {
 protected:
  // Only the settings are prepared here. The MailPull is built in start(), so a test can still
  // change the settings before calling it.
  Loop() {
    settings.clock = clock;
    settings.pull.limits.command = 10s;
    settings.pull.limits.shutdown = 2s;
  }
  // Ends the pull while the cloud, the clock and the home it works with still exist, whatever
  // order the members are declared in.
  ~Loop() override { mail.reset(); }

  // Passing nullopt starts the loop without a token. The reference stays valid until the next
  // start() or the end of the test, since the fixture owns the object.
  MailPull& start(std::optional<std::string> token = "token-1") {
    mail = std::make_unique<MailPull>(testsupport::run_time(), settings);
    EXPECT_TRUE(mail->start(cloud.api(), std::move(token), "seller-test-0000abcd"));
    return *mail;
  }
  // Something waits on the clock: the pause between cycles, or the renewals during a pull.
  bool paused(std::size_t sleepers = 1) { return clock->wait_for_sleepers(sleepers); }
  // The loop finished its n-th full cycle and waits out the pause after it.
  bool cycled(std::size_t heartbeats) {
    // Heartbeats come first, because a sleeper alone might be the renewals of a pull still
    // running. The number counts heartbeats, one per owner and cycle, so a single cycle with two
    // owners needs 2.
    return eventually([&] { return cloud.heartbeats().size() >= heartbeats; }) && paused();
  }

  // Gives each mailbox the same login and no owner of its own, so several of them are reported
  // together in one heartbeat.
  MailCloud::Mailbox scripted(const std::string& binding, const ScriptedImap& server) {
    MailCloud::Mailbox box;
    box.binding_id = binding;
    box.address = binding + "@x.com";
    box.username = "user";
    box.password = "pass";
    box.port = server.port();
    return box;
  }

  testsupport::TempHome home;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  MailPullSettings settings;
  MailCloud cloud;
  std::unique_ptr<MailPull> mail;
};

TEST_F(Loop, MainPathAgainstDovecotOverPlainAndTls) {
  testsupport::Dovecot dovecot;
  ASSERT_TRUE(dovecot.error().empty()) << dovecot.error();
  // Certificates are checked against this file, and the mailboxes below use the host name
  // localhost for the same reason.
  settings.pull.ca_file = dovecot.ca_file();
  struct User {
    std::string name;
    bool tls;
    std::string owner;
  };
  const User users[] = {{"alice", false, "owner-a"}, {"bob", true, "owner-b"}};
  for (const auto& u : users) {
    ASSERT_TRUE(dovecot.add_user(u.name, "secret-" + u.name));
    for (std::uint32_t n = 1; n <= 3; ++n) {
      // Bob's messages are numbered 11 to 13 and Alice's 1 to 3. With shared ids the cloud's map
      // would hold three entries instead of six.
      auto delivered = dovecot.deliver(u.name, message(n + (u.tls ? 10 : 0)));
      ASSERT_TRUE(delivered) << delivered.error().message;
    }
    MailCloud::Mailbox box;
    box.binding_id = "binding-" + u.name;
    box.owner_id = u.owner;
    box.address = u.name + "@x.com";
    box.username = u.name;
    box.password = "secret-" + u.name;
    box.host = "localhost";
    box.port = u.tls ? dovecot.tls_port() : dovecot.plain_port();
    box.use_tls = u.tls;
    cloud.add_mailbox(box);
  }
  // At ingest, the message is still unseen on the server.
  std::atomic<int> marked_early{0};
  cloud.on_ingest([&](const json::Json& payload) -> std::optional<testsupport::Reply> {
    const auto user = payload["toAddress"].get<std::string>() == "alice@x.com" ? "alice" : "bob";
    // Each mailbox has three messages and the one being handed over must still be unseen, so at
    // most two may be marked at this point. Three would mean a message was marked before the cloud
    // had it.
    if (auto seen = dovecot.seen(user); seen && seen->size() >= 3) ++marked_early;
    return std::nullopt;
  });
  start();
  // Two owners send a heartbeat each, so this is the end of the first cycle.
  ASSERT_TRUE(cycled(2));
  EXPECT_EQ(marked_early, 0);
  for (const auto& u : users) {
    EXPECT_TRUE(dovecot.unseen(u.name)->empty()) << u.name;
    // Seen as well as not unseen: a message that had been deleted would pass the first check but
    // not this one.
    EXPECT_EQ(dovecot.seen(u.name), (std::vector<std::uint32_t>{1, 2, 3})) << u.name;
  }
  const auto kept = cloud.messages();
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept.at("m11@x")["ownerId"], "owner-b");
  EXPECT_EQ(kept.at("m1@x")["subject"], "message 1");
  // Leases handed back; one heartbeat per owner, each with its own mailbox.
  EXPECT_TRUE(cloud.held().empty());
  const auto beats = cloud.heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  for (const auto& beat : beats) {
    const auto owner = beat["ownerId"].get<std::string>();
    ASSERT_EQ(beat["mailboxStatus"].size(), 1u) << owner;
    // Each owner's heartbeat must carry that owner's mailbox and not the other's.
    EXPECT_EQ(beat["mailboxStatus"][0]["bindingId"], owner == "owner-a" ? "binding-alice" : "binding-bob");
    EXPECT_EQ(beat["mailboxStatus"][0]["status"], "ok");
  }
}

TEST_F(Loop, AFullMailboxDrainsWithinOneCycleInRoundsOfTwenty) {
  testsupport::Dovecot dovecot;
  ASSERT_TRUE(dovecot.error().empty()) << dovecot.error();
  ASSERT_TRUE(dovecot.add_user("alice", "secret"));
  std::vector<std::string> raws;
  for (std::uint32_t n = 1; n <= 25; ++n) raws.push_back(message(n));
  // 25 is one full round of twenty plus a rest of five, so a cycle that stopped after one round
  // would leave mail behind.
  ASSERT_TRUE(dovecot.deliver_all("alice", raws));
  ASSERT_EQ(dovecot.unseen("alice")->size(), 25u);
  MailCloud::Mailbox box;
  box.binding_id = "binding-alice";
  box.address = "alice@x.com";
  box.username = "alice";
  box.password = "secret";
  box.port = dovecot.plain_port();
  cloud.add_mailbox(box);
  settings.pull.ca_file = dovecot.ca_file();  // the plain port starts TLS
  start();
  // A round of 20, then at once a round of the 5 left, within the first cycle.
  ASSERT_TRUE(cycled(1));
  EXPECT_TRUE(dovecot.unseen("alice")->empty());
  EXPECT_EQ(cloud.messages().size(), 25u);
  EXPECT_EQ(cloud.records().size(), 25u);
  // The clock has not moved, so no second cycle could have begun; the single heartbeat confirms
  // that one cycle took all 25.
  EXPECT_EQ(cloud.heartbeats().size(), 1u);
}

TEST_F(Loop, WithoutATokenCyclesAreSkippedUntilTheUserSignsIn) {
  start(std::nullopt);
  // Waiting for the sleeper first makes the next check meaningful: the loop has been through its
  // first cycle and is in the pause, not merely slow to claim.
  ASSERT_TRUE(paused());
  EXPECT_TRUE(cloud.bodies("lease/claim").empty());
  // A session written by the rest of the app is taken at the next cycle.
  session::Session stored;
  stored.access_token = "token-1";
  stored.refresh_token = "r";
  // One hour ahead in milliseconds, so the token counts as valid and no refresh is needed.
  stored.expires_at = session::now_ms() + 3'600'000;
  ASSERT_TRUE(session::store::write_unlocked(stored));
  // Ends the pause. The loop itself was started without a token, so the claim that follows can
  // only rest on the stored session.
  clock->advance(60s);
  ASSERT_TRUE(eventually([&] { return cloud.bodies("lease/claim").size() == 1; }));
  EXPECT_EQ(cloud.bodies("lease/claim")[0]["holder"], "seller-test-0000abcd");
}

TEST_F(Loop, RenewalsEveryPeriodUntilTheCloudTakesTheLeaseAway) {
  ScriptedImap imap;
  imap.add_message(1, message(1));
  imap.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    if (c.verb == "UID FETCH") {
      // The literal's length is taken from the message itself, as a wrong count would put the
      // client out of step. Held keeps the whole answer back until release_held, which makes the
      // pull last as long as the test wants.
      return ImapAnswer{.lines = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(message(1).size()) + "}\r\n" +
                                 message(1) + ")\r\n{tag} OK\r\n",
                        .held = true};
    }
    return std::nullopt;
  });
  cloud.add_mailbox(scripted("binding-1", imap));
  start();
  ASSERT_TRUE(imap.wait_for("UID FETCH"));
  // The pull lasts past two renewal periods.
  ASSERT_TRUE(paused());
  clock->advance(179s);
  ASSERT_TRUE(paused());
  // Nothing at 179 seconds and one renewal at 180 pin the period exactly.
  EXPECT_TRUE(cloud.bodies("lease/renew").empty());
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return cloud.bodies("lease/renew").size() == 1; }));
  ASSERT_TRUE(paused());
  // Takes the lease away between two renewals, so the second renewal still names it and learns of
  // the loss from its answer.
  cloud.revoke("binding-1");
  clock->advance(180s);
  ASSERT_TRUE(eventually([&] { return cloud.bodies("lease/renew").size() == 2; }));
  ASSERT_TRUE(paused());
  const auto renewals = cloud.bodies("lease/renew");
  EXPECT_EQ(renewals[0]["leaseIds"], json::Json::array({"lease-1"}));
  EXPECT_EQ(renewals[1]["leaseIds"], json::Json::array({"lease-1"}));
  // Lost: no more renewals, and the fetched message is not handed over.
  clock->advance(180s);
  imap.release_held();
  ASSERT_TRUE(eventually([&] { return cloud.heartbeats().size() == 1; }));
  EXPECT_EQ(cloud.bodies("lease/renew").size(), 2u);
  // The message had been fetched, but without the lease it is neither handed to the cloud nor
  // marked seen, and so stays for whoever pulls next. The session still ends in an orderly way
  // with LOGOUT.
  EXPECT_EQ(cloud.ingest_calls(), 0u);
  EXPECT_TRUE(imap.seen().empty());
  EXPECT_EQ(imap.verbs().back(), "LOGOUT");
  // The lease is given back even though it was lost, and the mailbox is reported ok: losing a
  // lease is not a failure of the mailbox.
  EXPECT_EQ(cloud.bodies("lease/release")[0]["leaseIds"], json::Json::array({"lease-1"}));
  EXPECT_EQ(cloud.heartbeats()[0]["mailboxStatus"][0]["status"], "ok");
}

TEST_F(Loop, AtMostFourMailboxesArePulledAtOnce) {
  std::vector<std::unique_ptr<ScriptedImap>> servers;
  for (int i = 0; i < 5; ++i) {
    servers.push_back(std::make_unique<ScriptedImap>());
    servers.back()->script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
      // Holding back the login's answer keeps each pull in its place, so the test decides when one
      // becomes free.
      if (c.verb == "LOGIN") return ImapAnswer{.lines = "{tag} OK\r\n", .held = true};
      return std::nullopt;
    });
    cloud.add_mailbox(scripted("binding-" + std::to_string(i), *servers.back()));
  }
  start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(servers[i]->wait_for("LOGIN")) << i;
  // All four places are taken by pulls that cannot move on, so the fifth server must not even have
  // been connected to.
  EXPECT_EQ(servers[4]->connections(), 0);
  // Frees one place, which the fifth mailbox takes. Using the third server and not the first also
  // lets the order of the statuses be told apart from the order of the claim.
  servers[2]->release_held();
  ASSERT_TRUE(servers[4]->wait_for("LOGIN"));
  for (auto& s : servers) s->release_held();
  ASSERT_TRUE(eventually([&] { return cloud.heartbeats().size() == 1; }));
  // Statuses in the order the jobs finished: the released one first.
  const auto items = cloud.heartbeats()[0]["mailboxStatus"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["bindingId"], "binding-2");
}

// Five full mailboxes, four places: a mailbox whose turn ends with mail left while one
// waits gets another turn in the same cycle, and the pause still follows the cycle.
TEST_F(Loop, AMailboxThatGaveUpItsPlaceGetsAnotherTurnWithinTheCycle) {
  // A turn is now one round of twenty, so each mailbox of 25 still has five left when its first
  // turn ends.
  settings.pull.limits.rounds_per_turn = 1;
  std::vector<std::unique_ptr<ScriptedImap>> servers;
  for (std::uint32_t i = 0; i < 5; ++i) {
    servers.push_back(std::make_unique<ScriptedImap>());
    // Ids run from 101 to 125 for the first server up to 501 to 525 for the last, so all 125 stay
    // distinct in the cloud.
    for (std::uint32_t uid = 1; uid <= 25; ++uid) servers.back()->add_message(uid, message((i + 1) * 100 + uid));
    cloud.add_mailbox(scripted("binding-" + std::to_string(i), *servers.back()));
  }
  start();
  ASSERT_TRUE(cycled(1));
  // Later turns run under the leases of the first claim; a second claim would mean another cycle
  // had done the work.
  EXPECT_EQ(cloud.bodies("lease/claim").size(), 1u);
  EXPECT_EQ(cloud.messages().size(), 125u);
  int connections = 0;
  for (auto& s : servers) {
    EXPECT_EQ(s->seen().size(), 25u);
    connections += s->connections();
  }
  // The first turn to end found the fifth mailbox waiting and gave up its place.
  EXPECT_GT(connections, 5);
  // One status per mailbox, from its last turn.
  const auto items = cloud.heartbeats()[0]["mailboxStatus"];
  ASSERT_EQ(items.size(), 5u);
  // Five items alone could include one mailbox twice, so the distinct ids are counted too.
  std::set<std::string> bindings;
  for (const auto& item : items) {
    bindings.insert(item["bindingId"].get<std::string>());
    EXPECT_EQ(item["status"], "ok");
  }
  EXPECT_EQ(bindings.size(), 5u);
}

TEST_F(Loop, StopDuringAPullReleasesTheLeasesAndWaitsForTheLoop) {
  ScriptedImap imap;
  imap.add_message(1, message(1));
  imap.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    // The fetch is never answered while the stop runs, so the stop has to break off a command in
    // progress and cannot wait for the pull to finish.
    if (c.verb == "UID FETCH") return ImapAnswer{.held = true};
    return std::nullopt;
  });
  cloud.add_mailbox(scripted("binding-1", imap));
  auto& loop = start();
  ASSERT_TRUE(imap.wait_for("UID FETCH"));
  // Shows the lease really is out before the stop, or the empty list after it would prove nothing.
  EXPECT_EQ(cloud.held().size(), 1u);
  // True says that a loop was running and has ended. The checks after it need no waiting, as the
  // release has already been sent by then.
  EXPECT_TRUE(block_on(loop.stop()));
  EXPECT_FALSE(loop.running());
  EXPECT_TRUE(cloud.held().empty());
  EXPECT_EQ(cloud.bodies("lease/release").size(), 1u);
  // A stopped cycle gives back its leases but reports nothing, as its pull came to no result.
  EXPECT_TRUE(cloud.heartbeats().empty());
  EXPECT_EQ(cloud.ingest_calls(), 0u);
  // A stop with no loop finds none; a start after it begins at once.
  EXPECT_FALSE(block_on(loop.stop()));
  imap.release_held();
  EXPECT_TRUE(loop.start(cloud.api(), "token-1", "seller-test-0000abcd"));
  // The clock has not been moved, so the second claim cannot have come from the old loop's pause
  // running out.
  ASSERT_TRUE(eventually([&] { return cloud.bodies("lease/claim").size() == 2; }));
}

TEST_F(Loop, WhatACycleSendsAfterItsClaim) {
  struct Case {
    const char* name;
    bool mailbox;                                  // the cloud has one to lease
    // An empty optional leaves the cloud's normal reply in place.
    std::optional<testsupport::Reply> claim, release;  // replies other than the cloud's own
    std::size_t releases, heartbeats;
  };
  const Case cases[] = {
      {"nothing to lease", false, std::nullopt, std::nullopt, 0, 0},
      {"the claim fails", true, testsupport::Reply::json(503, "down"), std::nullopt, 0, 0},
      {"the release fails, the heartbeat still goes", true, std::nullopt, testsupport::Reply::json(500, "oops"), 1, 1},
  };
  for (const auto& c : cases) {
    // Each case has its own cloud, server and clock, since the checks count requests and sleepers
    // from zero.
    MailCloud mails;
    ScriptedImap imap;
    if (c.mailbox) mails.add_mailbox(scripted("binding-1", imap));
    if (c.claim) mails.fake.on("POST", MailCloud::path("lease/claim"), *c.claim);
    if (c.release) mails.fake.on("POST", MailCloud::path("lease/release"), *c.release);
    auto clock_of_case = std::make_shared<testsupport::ManualClock>();
    auto case_settings = settings;
    case_settings.clock = clock_of_case;
    {
      MailPull pull(testsupport::run_time(), case_settings);
      ASSERT_TRUE(pull.start(mails.api(), "token-1", "seller-test-0000abcd")) << c.name;
      // Where no heartbeat is expected, the wait for heartbeats passes at once. The claim and then
      // a sleeper show that the cycle ran and reached its pause, so the zero counts below are
      // final.
      ASSERT_TRUE(eventually([&] { return !mails.fake.requests_to(MailCloud::path("lease/claim")).empty(); })) << c.name;
      ASSERT_TRUE(eventually([&] { return mails.heartbeats().size() >= c.heartbeats; }) &&
                  clock_of_case->wait_for_sleepers(1))
          << c.name;
      EXPECT_EQ(mails.fake.requests_to(MailCloud::path("lease/release")).size(), c.releases) << c.name;
      EXPECT_EQ(mails.fake.requests_to(MailCloud::path("heartbeat")).size(), c.heartbeats) << c.name;
      // The clock stands still, so no renewal can come due in any case.
      EXPECT_TRUE(mails.fake.requests_to(MailCloud::path("lease/renew")).empty()) << c.name;
    }
  }
}

TEST_F(Loop, FailuresEachGiveTheirMailboxsStatus) {
  ScriptedImap refusing;
  // The server now expects a password other than the "pass" that scripted() puts into the mailbox,
  // so the login is answered with a refusal.
  refusing.set_login("user", "other");
  ScriptedImap gone_server;
  auto gone = scripted("binding-gone", gone_server);
  // The connection is accepted but dropped at the first command, whichever it is, which must count
  // as a network failure and not as a refused login.
  gone_server.script([](const ImapCommand&) -> std::optional<ImapAnswer> { return ImapAnswer{.drop = true}; });
  cloud.add_mailbox(scripted("binding-auth", refusing));
  cloud.add_mailbox(gone);
  start();
  ASSERT_TRUE(cycled(1));
  const auto beats = cloud.heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  std::map<std::string, std::string> status;
  // Collected by binding, because the items come in the order the pulls ended, which is not fixed
  // here.
  for (const auto& item : beats[0]["mailboxStatus"]) status[item["bindingId"]] = item["status"];
  EXPECT_EQ(status["binding-auth"], "auth-failed");
  EXPECT_EQ(status["binding-gone"], "network-error");
}

}  // namespace
}  // namespace vorlix::mail_pull
