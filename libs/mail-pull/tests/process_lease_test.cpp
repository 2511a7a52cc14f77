// One leased mailbox through one pull: ingest before \Seen, and what each failure leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "vorlix/json/json.h"
#include "vorlix/mail_pull/parse.h"
#include "vorlix/mail_pull/process_lease.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/mail_cloud.h"
#include "vorlix/testsupport/scripted_imap.h"

namespace vorlix::mail_pull {
namespace {

using namespace std::chrono_literals;
using testsupport::block_on;
using testsupport::ImapAnswer;
using testsupport::ImapCommand;
using testsupport::MailCloud;
using testsupport::Reply;
using testsupport::ScriptedImap;

std::string lease_message(std::uint32_t n) {
  return fmt::format("Subject: message {}\r\nMessage-ID: <m{}@x>\r\n\r\nbody\r\n", n, n);
}

class ProcessLease : public ::testing::Test {
 protected:
  MailboxLease lease() const {
    MailboxLease l;
    l.lease_id = "lease-1";
    l.binding_id = "binding-1";
    l.owner_kind = "shop";
    l.owner_id = "owner-1";
    l.mailbox_address = "box@x.com";
    l.username = "user";
    l.password = "pass";
    l.imap_host = "127.0.0.1";
    l.imap_port = imap.port();
    return l;
  }
  IngestClient client() const {
    return IngestClient(CloudAccess{cloud_client::Endpoint(cloud.api()), "token-1"});
  }
  PullSettings settings() const {
    PullSettings s;
    // Answered steps meet it on a loaded machine; silent ones make it pass in a test's time.
    s.limits.command = 5s;
    s.limits.shutdown = 5s;
    return s;
  }
  std::optional<std::string_view> run(bool lost = false) {
    return block_on(process_lease(client(), lease(), std::make_shared<std::atomic<bool>>(lost), settings(), book));
  }

  ScriptedImap imap;
  MailCloud cloud;
  std::shared_ptr<FailureBook> book = std::make_shared<FailureBook>();
};

TEST_F(ProcessLease, ALeaseLostBeforeThePullOpensNoConnection) {
  imap.add_message(1, lease_message(1));
  EXPECT_EQ(run(true), std::nullopt);
  EXPECT_EQ(imap.connections(), 0);
}

TEST_F(ProcessLease, AnEmptyInboxLogsInSearchesAndLogsOut) {
  EXPECT_EQ(run(), kStatusOk);
  EXPECT_EQ(imap.verbs(), (std::vector<std::string>{"CAPABILITY", "LOGIN", "SELECT", "UID SEARCH", "LOGOUT"}));
  EXPECT_EQ(cloud.ingest_calls(), 0u);
}

TEST_F(ProcessLease, EachMessageIsMarkedOnlyAfterTheCloudTookIt) {
  for (std::uint32_t uid = 1; uid <= 3; ++uid) imap.add_message(uid, lease_message(uid));
  // Ingest of the message checks the server has not marked it yet.
  std::vector<bool> unseen_at_ingest;
  cloud.on_ingest([&](const json::Json& payload) -> std::optional<Reply> {
    const auto uid = static_cast<std::uint32_t>(std::stoul(payload["messageId"].get<std::string>().substr(1)));
    unseen_at_ingest.push_back(!imap.seen().contains(uid));
    if (uid == 2) return Reply::json(422, R"({"code":"UNPROCESSABLE"})");
    return std::nullopt;
  });
  EXPECT_EQ(run(), kStatusOk);
  EXPECT_EQ(imap.seen(), (std::set<std::uint32_t>{1, 3}));
  EXPECT_EQ(unseen_at_ingest, (std::vector<bool>{true, true, true}));
  const auto kept = cloud.messages();
  EXPECT_TRUE(kept.contains("m1@x"));
  EXPECT_TRUE(kept.contains("m3@x"));
  EXPECT_EQ(kept.at("m1@x")["ownerKind"], "shop");
  EXPECT_EQ(kept.at("m1@x")["toAddress"], "box@x.com");
  EXPECT_EQ(kept.at("m1@x")["rawMime"], lease_message(1));
  EXPECT_EQ(imap.verbs().back(), "LOGOUT");
}

// A message the cloud never accepts (no answer within the limit, or not now) marks the
// pull's status and backs off instead of being fetched again every pull.
TEST_F(ProcessLease, AMessageTheCloudNeverAcceptsMarksTheStatusAndBacksOff) {
  for (std::uint32_t uid = 1; uid <= 2; ++uid) imap.add_message(uid, lease_message(uid));
  auto down = std::make_shared<std::atomic<bool>>(true);
  cloud.on_ingest([down](const json::Json& payload) -> std::optional<Reply> {
    if (payload["messageId"] == "m2@x" && down->load()) return Reply::json(503, "unavailable");
    return std::nullopt;
  });
  auto fetches_of_2 = [&] {
    int n = 0;
    for (const auto& c : imap.commands()) n += c.verb == "UID FETCH" && c.args.starts_with("2 ");
    return n;
  };
  EXPECT_EQ(run(), kStatusNetworkError);
  EXPECT_EQ(imap.seen(), (std::set<std::uint32_t>{1}));
  EXPECT_EQ(book->failures("binding-1", 1, 2), 1);
  EXPECT_EQ(run(), kStatusNetworkError);
  EXPECT_EQ(book->failures("binding-1", 1, 2), 2);
  EXPECT_EQ(fetches_of_2(), 2);
  // After its second failure it sits out the next pull and is tried in the one after.
  down->store(false);
  EXPECT_EQ(run(), kStatusOk);
  EXPECT_EQ(fetches_of_2(), 2);
  EXPECT_EQ(run(), kStatusOk);
  EXPECT_EQ(fetches_of_2(), 3);
  EXPECT_EQ(imap.seen(), (std::set<std::uint32_t>{1, 2}));
}

TEST_F(ProcessLease, AStoreFailureStopsTheMailboxAndTheMessageComesAgainWithTheSameId) {
  for (std::uint32_t uid = 1; uid <= 3; ++uid) imap.add_message(uid, lease_message(uid));
  std::atomic<int> stores{0};
  imap.script([&](const ImapCommand& c) -> std::optional<ImapAnswer> {
    if (c.verb == "UID STORE" && stores++ == 0) return ImapAnswer{.lines = "{tag} NO [SERVERBUG] read-only\r\n"};
    return std::nullopt;
  });
  // The round's messages went to the cloud, then their one STORE failed: none is marked.
  EXPECT_EQ(run(), kStatusNetworkError);
  EXPECT_TRUE(imap.seen().empty());
  EXPECT_EQ(cloud.ingest_calls(), 3u);
  EXPECT_EQ(imap.verbs().back(), "LOGOUT");

  // The next pull sends them again with the same ids and keys; the cloud records each once.
  EXPECT_EQ(run(), kStatusOk);
  EXPECT_EQ(imap.seen(), (std::set<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(cloud.ingest_calls(), 6u);
  EXPECT_EQ(cloud.messages().size(), 3u);
  const auto records = cloud.records();
  ASSERT_EQ(records.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : records) ids.insert(r["messageId"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"m1@x", "m2@x", "m3@x"}));
  std::map<std::string, int> keys;
  for (const auto& r : cloud.fake.requests_to(MailCloud::path("ingest"))) ++keys[r.headers.at("idempotency-key")];
  EXPECT_EQ(keys, (std::map<std::string, int>{{"mail:binding-1:1:1", 2}, {"mail:binding-1:1:2", 2}, {"mail:binding-1:1:3", 2}}));
  // One STORE per round, naming every message the cloud took.
  std::vector<std::string> store_args;
  for (const auto& c : imap.commands()) {
    if (c.verb == "UID STORE") store_args.push_back(c.args);
  }
  EXPECT_EQ(store_args, (std::vector<std::string>{"1,2,3 +FLAGS (\\Seen)", "1,2,3 +FLAGS (\\Seen)"}));
}

TEST_F(ProcessLease, StatusByFailureKind) {
  struct Case {
    const char* name;
    std::string verb;
    ImapAnswer answer;
    std::string_view status;
  };
  const Case cases[] = {
      {"wrong password", "LOGIN", {.lines = "{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"},
       kStatusAuthFailed},
      {"drop during LOGIN", "LOGIN", {.drop = true}, kStatusNetworkError},
      {"SELECT refused", "SELECT", {.lines = "{tag} NO gone\r\n"}, kStatusNetworkError},
      {"SEARCH silent past its limit", "UID SEARCH", {.silent = true}, kStatusNetworkError},
      {"STORE silent past its limit", "UID STORE", {.silent = true}, kStatusNetworkError},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    server.add_message(1, lease_message(1));
    server.script([&c](const ImapCommand& command) -> std::optional<ImapAnswer> {
      if (command.verb == c.verb) return c.answer;
      return std::nullopt;
    });
    auto l = lease();
    l.imap_port = server.port();
    auto status = block_on(process_lease(client(), l, std::make_shared<std::atomic<bool>>(false), settings(), book));
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST_F(ProcessLease, MessagesTheCloudRefusesDoNotTakeTheNextPullsPlaces) {
  for (std::uint32_t uid = 1; uid <= 25; ++uid) imap.add_message(uid, lease_message(uid));
  cloud.on_ingest([](const json::Json& payload) -> std::optional<Reply> {
    const auto uid = std::stoul(payload["messageId"].get<std::string>().substr(1));
    if (uid <= 20) return Reply::json(422, R"({"code":"UNPROCESSABLE"})");
    return std::nullopt;
  });
  // The 20 refused back off; the 5 behind them come through in a second round at once.
  EXPECT_EQ(run(), kStatusOk);
  EXPECT_EQ(imap.seen(), (std::set<std::uint32_t>{21, 22, 23, 24, 25}));
}

// While the cloud takes one round, the next is fetched on the same connection; the
// messages still on their way are left out of it, so none is fetched or sent twice.
TEST_F(ProcessLease, TheNextRoundIsFetchedWhileTheCloudTakesOneAndNoMessageComesTwice) {
  for (std::uint32_t uid = 1; uid <= 45; ++uid) imap.add_message(uid, lease_message(uid));
  EXPECT_EQ(run(), kStatusOk);
  EXPECT_EQ(imap.connections(), 1);
  EXPECT_EQ(cloud.ingest_calls(), 45u);
  EXPECT_EQ(cloud.messages().size(), 45u);
  std::map<std::string, int> fetches;
  std::vector<std::string> order;  // fetches of 21 and 41, and the STOREs
  for (const auto& c : imap.commands()) {
    if (c.verb == "UID FETCH") {
      const auto uid = c.args.substr(0, c.args.find(' '));
      ++fetches[uid];
      if (uid == "21" || uid == "41") order.push_back("fetch " + uid);
    }
    if (c.verb == "UID STORE") order.push_back("store from " + c.args.substr(0, c.args.find(',')));
  }
  EXPECT_EQ(fetches.size(), 45u);
  for (const auto& [uid, n] : fetches) EXPECT_EQ(n, 1) << uid;
  EXPECT_EQ(order, (std::vector<std::string>{"fetch 21", "store from 1", "fetch 41", "store from 21", "store from 41"}));
  std::set<std::uint32_t> all;
  for (std::uint32_t uid = 1; uid <= 45; ++uid) all.insert(uid);
  EXPECT_EQ(imap.seen(), all);
}

// A pull holds at most about `held_bytes` of messages, counted as the cloud receives
// them: once a round reaches it, the cloud takes that round before more is fetched, so
// the messages fetched ahead of the cloud stay few however large they are. Every message
// still reaches the cloud once, in the very form it always had; one at the message cap
// comes through alone, and an empty mailbox sends nothing.
TEST_F(ProcessLease, ARoundHoldsAtMostItsBytesAndEveryMessageReachesTheCloudOnceAsBefore) {
  const auto raw = [](std::uint32_t n, std::size_t size, char fill) {
    const auto head = fmt::format("Subject: message {}\r\nMessage-ID: <m{}@x>\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n", n, n);
    return head + std::string(size > head.size() ? size - head.size() : 0, fill);
  };
  struct Case {
    const char* name;
    std::uint32_t messages;
    std::size_t size;      // of each message, headers included
    char fill;
    std::size_t ahead;     // messages fetched ahead of the cloud at most
  };
  constexpr std::size_t kHeld = 50 * 1024;
  constexpr std::size_t kCap = 64 * 1024;
  const Case cases[] = {
      {"many large messages", 30, 20 * 1024, 'a', 3},
      {"bytes that are not UTF-8, three times their size as text", 30, 10 * 1024, '\xFF', 2},
      {"control characters, six times their size once escaped", 12, 10 * 1024, '\x01', 1},
      {"a single message at the cap", 1, kCap, 'z', 1},
      {"an empty mailbox", 0, 0, 'a', 0},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    MailCloud sink;
    std::map<std::uint32_t, std::string> raws;
    for (std::uint32_t uid = 1; uid <= c.messages; ++uid) {
      raws[uid] = raw(uid, c.size, c.fill);
      server.add_message(uid, raws[uid]);
    }
    std::mutex mutex;
    std::size_t fetched = 0, most_ahead = 0;
    server.script([&](const ImapCommand& command) -> std::optional<ImapAnswer> {
      if (command.verb != "UID FETCH") return std::nullopt;
      std::lock_guard lock(mutex);
      // Messages fetched before this one that the cloud has not even received yet.
      const auto received = sink.ingest_calls();
      most_ahead = std::max(most_ahead, fetched > received ? fetched - received : 0);
      ++fetched;
      return std::nullopt;
    });
    auto l = lease();
    l.imap_port = server.port();
    auto s = settings();
    s.limits.held_bytes = kHeld;
    s.caps = ImapCaps{.line = 4096, .message = kCap, .response = 2 * kCap};
    const IngestClient to_sink(CloudAccess{cloud_client::Endpoint(sink.api()), "token-1"});
    auto status = block_on(process_lease(to_sink, l, std::make_shared<std::atomic<bool>>(false), s, book));
    EXPECT_EQ(status, kStatusOk) << c.name;
    EXPECT_LE(most_ahead, c.ahead) << c.name;

    // Each message once, as the payload of the message itself has always been written.
    std::map<std::uint32_t, std::string> bodies;
    for (const auto& request : sink.fake.requests_to(MailCloud::path("ingest"))) {
      auto payload = json::parse(request.body);
      ASSERT_TRUE(payload) << c.name;
      const auto id = (*payload)["messageId"].get<std::string>();
      const auto uid = static_cast<std::uint32_t>(std::stoul(id.substr(1)));
      EXPECT_TRUE(bodies.emplace(uid, request.body).second) << c.name << ": uid " << uid << " sent twice";
    }
    ASSERT_EQ(bodies.size(), raws.size()) << c.name;
    const MessageOrigin origin{l.mailbox_address, l.binding_id, 1};
    for (const auto& [uid, text] : raws) {
      const auto expected = fill_fetched_email(uid, text, origin, std::chrono::system_clock::now());
      EXPECT_EQ(bodies[uid], json::dump_compact(build_ingest_payload(l, expected).to_json())) << c.name << ": uid " << uid;
    }
    std::set<std::uint32_t> all;
    for (const auto& [uid, text] : raws) all.insert(uid);
    EXPECT_EQ(server.seen(), all) << c.name;
  }
}

// A turn gives up its place after its rounds only when another mailbox waits for it.
TEST_F(ProcessLease, ATurnEndsAfterItsRoundsOnlyWhenAnotherMailboxWaits) {
  for (std::uint32_t uid = 1; uid <= 45; ++uid) imap.add_message(uid, lease_message(uid));
  auto s = settings();
  s.limits.rounds_per_turn = 1;
  auto pull = [&](bool waiting) {
    return block_on(pull_lease(client(), lease(), std::make_shared<std::atomic<bool>>(false), s, book,
                               [waiting] { return waiting; }));
  };
  auto first = pull(true);
  EXPECT_EQ(first.status, kStatusOk);
  EXPECT_TRUE(first.unfinished);
  EXPECT_EQ(imap.seen().size(), 20u);
  EXPECT_EQ(cloud.ingest_calls(), 20u);
  // Nobody waits: the rest in one turn, on one more connection.
  auto second = pull(false);
  EXPECT_EQ(second.status, kStatusOk);
  EXPECT_FALSE(second.unfinished);
  EXPECT_EQ(imap.seen().size(), 45u);
  EXPECT_EQ(cloud.ingest_calls(), 45u);
  EXPECT_EQ(imap.connections(), 2);
}

}  // namespace
}  // namespace vorlix::mail_pull
