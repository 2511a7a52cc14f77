// Pulling one mailbox: the failure kinds against the scripted server, the main path and
// certificate checks against Dovecot.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "vorlix/mail_pull/puller.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/dovecot.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/refusing_port.h"
#include "vorlix/testsupport/scripted_imap.h"

namespace vorlix::mail_pull {
namespace {

using namespace std::chrono_literals;
using testsupport::block_on;
using testsupport::ImapAnswer;
using testsupport::ImapCommand;
using testsupport::ScriptedImap;

// Builds a lease from fixed dummy values; a test varies the host, the port and TLS, and overwrites
// other fields on the result. The binding id "binding-1" matters beyond this function: the tests
// look up failure counts under it, and it forms part of the id given to a message that has no
// Message-ID.
MailboxLease lease_for(std::string host, std::uint16_t port, bool tls = false) {
  MailboxLease lease;
  lease.lease_id = "lease-1";
  lease.binding_id = "binding-1";
  lease.owner_kind = "shop";
  lease.owner_id = "owner-1";
  lease.mailbox_address = "box@example.com";
  lease.username = "user";
  lease.password = "pass";
  lease.imap_host = std::move(host);
  lease.imap_port = port;
  lease.use_tls = tls;
  return lease;
}

// Limits a step that is answered meets even on a loaded machine, and that a silent
// server makes pass in a test's time.
PullSettings quick() {
  PullSettings settings;
  settings.limits.connect = 10s;
  settings.limits.command = 5s;
  settings.limits.shutdown = 5s;
  return settings;
}

using testsupport::eventually;

// Puts n in the subject, the Message-ID and the body, so a test can tell from a delivered message
// which one it was. For n = 1 the header holds "<m1@x>", which the puller hands on without the
// angle brackets as "m1@x".
std::string message(std::uint32_t n) {
  return fmt::format("Subject: message {}\r\nMessage-ID: <m{}@x>\r\nFrom: Ann <ann@x.com>\r\n\r\nbody {}\r\n", n, n, n);
}

// Keeps the order of delivery, so comparing the result with a list checks the order as well as the
// set of UIDs.
std::vector<std::uint32_t> uids_of(const Pulled& pulled) {
  std::vector<std::uint32_t> out;
  for (const auto& m : pulled.round.messages) out.push_back(m.uid);
  return out;
}

// Each case scripts the answer to one verb and leaves the steps before it to the server's own
// answers, so the pull gets exactly as far as the step under examination.
TEST(PullFailures, EachStepsFailureHasItsKind) {
  struct Case {
    const char* name;
    const char* verb;
    ImapAnswer answer;
    MailPullErrc kind;
    // Compared as a prefix of the real text. The unreadable LOGIN answer relies on this: its
    // expected text stops after "during login: ", leaving the parser's wording open.
    std::string display;
  };
  // Losing the connection and receiving an unparsable line during LOGIN both count as connect, not
  // login, because the server gave no verdict on the password. The late SELECT says OK, but its
  // delay of 8 s exceeds the 5 s command limit from quick(), so it counts as a timeout.
  const Case cases[] = {
      {"LOGIN refused", "LOGIN", {.lines = "{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"},
       MailPullErrc::login, "login: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"LOGIN malformed", "LOGIN", {.lines = "{tag} BAD syntax\r\n"}, MailPullErrc::login, "login: BAD syntax"},
      {"dropped during LOGIN", "LOGIN", {.drop = true}, MailPullErrc::connect,
       "connect: during login: connection closed by the server"},
      {"LOGIN unreadable", "LOGIN", {.lines = "{tag} ???\r\n"}, MailPullErrc::connect, "connect: during login: "},
      {"LOGIN silent past its limit", "LOGIN", {.silent = true}, MailPullErrc::timeout, "timeout: login"},
      {"SELECT refused", "SELECT", {.lines = "{tag} NO no such mailbox\r\n"}, MailPullErrc::select,
       "select: NO no such mailbox"},
      {"SELECT answered too late", "SELECT", {.lines = "{tag} OK late\r\n", .delay = 8s}, MailPullErrc::timeout,
       "timeout: select"},
      {"SEARCH refused", "UID SEARCH", {.lines = "{tag} BAD no\r\n"}, MailPullErrc::search, "search: BAD no"},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    server.add_message(1, message(1));
    // Returning nullopt leaves the command to the server's normal handling. The case is captured
    // by reference, which holds because the array outlives the server made in this loop.
    server.script([&c](const ImapCommand& command) -> std::optional<ImapAnswer> {
      if (command.verb == c.verb) return c.answer;
      return std::nullopt;
    });
    FailureBook book;
    auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), quick(), book));
    ASSERT_FALSE(pulled) << c.name;
    EXPECT_EQ(pulled.error().kind, c.kind) << c.name;
    EXPECT_TRUE(pulled.error().display().starts_with(c.display)) << c.name << ": " << pulled.error().display();
    // A failed pull ends without a polite goodbye: after a timeout or a broken answer, the
    // connection can't be relied on to answer a LOGOUT.
    for (const auto& verb : server.verbs()) EXPECT_NE(verb, "LOGOUT") << c.name;
  }
}

// In an IMAP command a line break ends the line, so what follows it in the password could be read
// as a command of its own.
TEST(PullFailures, APasswordWithALineBreakIsRefusedWithoutSendingIt) {
  ScriptedImap server;
  auto lease = lease_for("127.0.0.1", server.port());
  lease.password = "pa\nss";
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease, quick(), book));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, MailPullErrc::login);
  // No verb at all arrived, not even CAPABILITY, so the password is checked before the first
  // command goes out.
  EXPECT_TRUE(server.verbs().empty());
}

TEST(PullFailures, ConnectionRefusedIsAConnectError) {
  testsupport::RefusingPort refusing;
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", static_cast<std::uint16_t>(refusing.port())), quick(), book));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, MailPullErrc::connect);
}

// UIDs whose fetch the server refuses, or answers without a body.
ScriptedImap::Script fetch_script(std::set<std::uint32_t> refused, std::set<std::uint32_t> bodiless = {}) {
  // Both sets are captured by copy, since the returned function is called long after the
  // parameters are gone.
  return [refused, bodiless](const ImapCommand& c) -> std::optional<ImapAnswer> {
    if (c.verb != "UID FETCH") return std::nullopt;
    // The arguments start with the UID and a space, and stoul stops at the first character that is
    // not a digit, so the rest of the fetch arguments does no harm.
    const auto uid = static_cast<std::uint32_t>(std::stoul(c.args));
    if (refused.contains(uid)) return ImapAnswer{.lines = "{tag} NO [SERVERBUG] cannot read\r\n"};
    // The command itself succeeds with OK, but the FETCH line carries no BODY item. That makes it
    // an answered fetch with nothing to deliver, different from a refused one.
    if (bodiless.contains(uid)) return ImapAnswer{.lines = "* 1 FETCH (UID " + std::to_string(uid) + ")\r\n{tag} OK\r\n"};
    return std::nullopt;
  };
}

// Separates two limits: a refused message is skipped and the pull goes on, but three refusals in a
// row are taken as trouble with the mailbox and fail the whole pull.
TEST(PullFetching, SkipsFailedFetchesAndFailsAtTheThirdInARow) {
  struct Case {
    const char* name;
    std::set<std::uint32_t> refused, bodiless;
    bool pull_fails;
    std::vector<std::uint32_t> delivered, skipped;
  };
  // In the third case 1 and 2 are refused, which makes two in a row; the bodiless 3 sets the count
  // back to zero, so the refusal of 4 is one and the pull goes on to 5. Without the reset, 4 would
  // have been the third and the pull would have failed.
  const Case cases[] = {
      {"failures with successes between", {4, 6}, {}, false, {1, 2, 3, 5, 7, 8}, {4, 6}},
      {"three in a row", {2, 3, 4}, {}, true, {}, {}},
      {"a bodiless answer resets the count", {1, 2, 4}, {3}, false, {5, 6, 7, 8}, {1, 2, 4}},
      {"bodiless answers are neither delivered nor skipped", {}, {2, 5}, false, {1, 3, 4, 6, 7, 8}, {}},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    for (std::uint32_t uid = 1; uid <= 8; ++uid) server.add_message(uid, message(uid));
    server.script(fetch_script(c.refused, c.bodiless));
    FailureBook book;
    auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), quick(), book));
    if (c.pull_fails) {
      ASSERT_FALSE(pulled) << c.name;
      // UIDs 2, 3 and 4 are refused, and the error names 4, the one that reached the limit.
      // Message 1 was fetched before them but is lost to this pull, as a failed pull returns no
      // messages; it stays unseen for a later one.
      EXPECT_EQ(pulled.error().display(), "fetch: uid 4: NO [SERVERBUG] cannot read") << c.name;
      continue;
    }
    ASSERT_TRUE(pulled) << c.name << ": " << pulled.error().display();
    EXPECT_EQ(uids_of(*pulled), c.delivered) << c.name;
    EXPECT_EQ(pulled->round.skipped, c.skipped) << c.name;
  }
}

TEST(PullFetching, TakesTheTwentySmallestUnseenInAscendingOrder) {
  ScriptedImap server;
  // Counts down from 29 to 5, which adds 25 messages, five more than one pull takes. The loop ends
  // at 4, so the unsigned counter never wraps below zero.
  for (std::uint32_t uid = 29; uid >= 5; --uid) server.add_message(uid, message(uid));
  server.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    // The UIDs come out of order on purpose, with 29 first and 28 among the small ones. A puller
    // that took the first twenty as listed, or trusted the server's order, would fetch the wrong
    // ones.
    if (c.verb == "UID SEARCH") return ImapAnswer{.lines = "* SEARCH 29 9 5 7 28 6 8 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27\r\n{tag} OK\r\n"};
    return std::nullopt;
  });
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), quick(), book));
  ASSERT_TRUE(pulled) << pulled.error().display();
  std::vector<std::uint32_t> want;
  for (std::uint32_t uid = 5; uid <= 24; ++uid) want.push_back(uid);
  EXPECT_EQ(uids_of(*pulled), want);
  std::vector<std::string> fetched;
  for (const auto& c : server.commands()) {
    // Cuts the arguments at the first space, which leaves the UID as text.
    if (c.verb == "UID FETCH") fetched.push_back(c.args.substr(0, c.args.find(' ')));
  }
  // Counts the requests rather than the deliveries: the five UIDs from 25 to 29 must not be
  // fetched and then thrown away. They wait for a later pull.
  ASSERT_EQ(fetched.size(), 20u);
  EXPECT_EQ(fetched.front(), "5");
  EXPECT_EQ(fetched.back(), "24");
}

TEST(PullFetching, MessagesThatFailedBeforeNeverHoldTheMailboxBack) {
  // The 20 smallest can never be fetched; 5 more arrive behind them.
  ScriptedImap server;
  std::set<std::uint32_t> broken;
  for (std::uint32_t uid = 1; uid <= 25; ++uid) server.add_message(uid, message(uid));
  for (std::uint32_t uid = 1; uid <= 20; ++uid) broken.insert(uid);
  server.script(fetch_script(broken));
  // One book serves all the pulls of the loop. It is what carries progress from one failed pull to
  // the next; with a new book each time, every pull would start again at UID 1 and fail at 3.
  FailureBook book;
  const auto lease = lease_for("127.0.0.1", server.port());
  std::vector<std::uint32_t> delivered;
  // Ten pulls are enough. If each failing pull uses up three new UIDs, six of them get through 1
  // to 18; the seventh meets 19 and 20, two failures in a row, and then reaches 21.
  for (int pull = 0; pull < 10 && delivered.empty(); ++pull) {
    auto pulled = block_on(pull_unseen(lease, quick(), book));
    if (pulled) delivered = uids_of(*pulled);
  }
  // The five good messages arrive in one pull, and the broken ones, now known to have failed, no
  // longer stand before them.
  EXPECT_EQ(delivered, (std::vector<std::uint32_t>{21, 22, 23, 24, 25}));
  EXPECT_GT(book.failures("binding-1", 1, 1), 0);
}

// UIDs without a recorded failure are fetched first, and those that failed before only fill what
// is left of the twenty places, fewest failures first.
TEST(PullFetching, FailedMessagesAreRetriedInTheRoomLeftAndStopAtTheirFirstFailure) {
  ScriptedImap server;
  for (std::uint32_t uid = 1; uid <= 4; ++uid) server.add_message(uid, message(uid));
  server.script(fetch_script({1, 2}));
  FailureBook book;
  // Starts the book with one failure for UID 1 and two for UID 2, which decides the order of the
  // retries. The arguments are the binding, the mailbox's UID validity and the UID.
  book.failed("binding-1", 1, 1);
  book.failed("binding-1", 1, 2);
  book.failed("binding-1", 1, 2);
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), quick(), book));
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(uids_of(*pulled), (std::vector<std::uint32_t>{3, 4}));
  // 1 (fewer failures) was retried and failed again; 2 waits for another pull.
  EXPECT_EQ(pulled->round.skipped, (std::vector<std::uint32_t>{1}));
  // UID 1 went from one failure to two. UID 2 stays at two because it was not tried, so it is not
  // charged for the failure of another message.
  EXPECT_EQ(book.failures("binding-1", 1, 1), 2);
  EXPECT_EQ(book.failures("binding-1", 1, 2), 2);
}

// A UID identifies a message only together with the mailbox's UID validity. Once that number
// changes, UID 3 may be a different message, so the failure recorded under validity 1 must not
// push it back to the retries under validity 2.
TEST(PullFetching, ANewUidValidityForgetsEarlierFailures) {
  FailureBook book;
  book.failed("b", 1, 3);
  auto same = book.choose("b", 1, {3, 4}, 20);
  EXPECT_EQ(same.fresh, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(same.retry, (std::vector<std::uint32_t>{3}));
  auto renumbered = book.choose("b", 2, {3, 4}, 20);
  EXPECT_EQ(renumbered.fresh, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_TRUE(renumbered.retry.empty());
}

// Pulling succeeds here; the trouble comes afterwards, when the caller marks the message and the
// server stays silent until the 5 s command limit passes.
TEST(PullSessionClose, AStoreLeftUnansweredEndsTheSessionWithoutLogout) {
  ScriptedImap server;
  server.add_message(1, message(1));
  server.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    if (c.verb == "UID STORE") return ImapAnswer{.silent = true};
    return std::nullopt;
  });
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), quick(), book));
  ASSERT_TRUE(pulled) << pulled.error().display();
  auto stored = block_on(pulled->session.mark_seen(1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "timeout: uid store");
  // close() still has to be called and has to return, but it sends nothing. With the store
  // unanswered, a late reply to it could be mistaken for the reply to LOGOUT.
  block_on(pulled->session.close());
  EXPECT_EQ(server.verbs().back(), "UID STORE");
}

// The server is honest but slow: it finishes message 1's answer only after the client
// sent its next command, and message 1's body holds what looks like message 2's answer
// under the tag the next command would get if tags were counted from A1.
TEST(PullSessionEnds, ASlowAnswerPastItsLimitCannotForgeTheNextMessage) {
  const std::string forged = "Subject: forged\r\n\r\nsent by a stranger\r\n";
  const std::string tail = "\r\n* 2 FETCH (UID 2 BODY[] {" + std::to_string(forged.size()) + "}\r\n" + forged +
                           ")\r\nA5 OK Fetch completed.\r\n";
  // The forged answer stands at the very end of message 1's own text, so splitting the message
  // just before it yields two halves: harmless text and something that reads like server output.
  const std::string first = "Subject: one\r\nMessage-ID: <m1@x>\r\n\r\nquoting:" + tail;
  ScriptedImap server;
  server.add_message(1, first);
  server.add_message(2, message(2));
  // Captures by reference; the strings it uses are declared before the server and so outlive it.
  server.script([&](const ImapCommand& c) -> std::optional<ImapAnswer> {
    // Limited to the first connection, so that a fetch on the second one is answered normally.
    if (c.verb == "UID FETCH" && c.args.starts_with("1 ") && c.connection == 1) {
      const auto cut = first.size() - tail.size();
      // The announced length covers the whole message, but only the part before the tail is sent.
      // The client is still waiting for the missing bytes when its limit passes, and they are
      // released only when another command arrives on that connection.
      return ImapAnswer{.lines = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(first.size()) + "}\r\n" + first.substr(0, cut),
                        .rest_after_next_command = first.substr(cut) + ")\r\n{tag} OK Fetch completed.\r\n"};
    }
    return std::nullopt;
  });
  auto settings = quick();
  settings.limits.command = 1s;  // message 1's answer never completes in time
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), settings, book));
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_EQ(uids_of(*pulled), (std::vector<std::uint32_t>{2}));
  // The subject proves that the content came from the real message 2. A client that kept the old
  // connection could have read the late bytes as the answer to its next fetch and delivered
  // "forged" under UID 2.
  EXPECT_EQ(pulled->round.messages[0].subject, "message 2");
  EXPECT_EQ(pulled->round.skipped, (std::vector<std::uint32_t>{1}));
  // One timeout costs one new connection: the session replaces the old one and goes on with the
  // next message instead of failing the pull.
  EXPECT_EQ(pulled->session.reopened(), 1);
  EXPECT_EQ(server.connections(), 2);
  block_on(pulled->session.close());
}

// Follows the session across the change of connection: message 1 comes over the first, 2 times out
// and is reported as skipped, and 3 comes over the second.
TEST(PullSessionEnds, AFetchPastItsLimitIsRetriedOnANewConnectionForTheNextMessage) {
  ScriptedImap server;
  for (std::uint32_t uid = 1; uid <= 3; ++uid) server.add_message(uid, message(uid));
  server.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    if (c.verb == "UID FETCH" && c.args.starts_with("2 ")) return ImapAnswer{.silent = true};
    return std::nullopt;
  });
  auto settings = quick();
  settings.limits.command = 1s;
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), settings, book));
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(uids_of(*pulled), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(pulled->round.skipped, (std::vector<std::uint32_t>{2}));
  // The mark goes through the session that was reopened during the pull, so the caller need not
  // know that the connection changed.
  ASSERT_TRUE(block_on(pulled->session.mark_seen(3)));
  block_on(pulled->session.close());
  // Message 1 was delivered too but is not seen, as delivery alone marks nothing; a message
  // changes state when the caller asks for it.
  EXPECT_EQ(server.seen(), (std::set<std::uint32_t>{3}));
  // Every command after the timeout went over the second connection.
  for (const auto& c : server.commands()) {
    if (c.verb == "UID FETCH" && c.args.starts_with("3 ")) {
      EXPECT_EQ(c.connection, 2);
    }
  }
}

TEST(PullCaps, AMessageOverTheCapIsSkippedAndReportedWhileTheOthersComeThrough) {
  ScriptedImap server;
  server.add_message(1, message(1));
  // 17 bytes of header and blank line plus 10,000 of body make 10,017, which lies above the
  // message cap of 8192 and below the response cap of 16384. The message cap is therefore the one
  // that applies.
  server.add_message(2, "Subject: huge\r\n\r\n" + std::string(10'000, 'z'));
  server.add_message(3, message(3));
  auto settings = quick();
  settings.caps = ImapCaps{.line = 4096, .message = 8192, .response = 16384};
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), settings, book));
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_EQ(uids_of(*pulled), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(pulled->round.oversized, (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(pulled->round.skipped.empty());
  // Going over the cap leaves the connection in use, unlike a timeout: message 3 is fetched
  // without reopening.
  EXPECT_EQ(pulled->session.reopened(), 0);
  // An oversized message is counted in the book although it is listed apart from the skipped ones.
  // Later pulls therefore rank it behind messages that have not failed.
  EXPECT_EQ(book.failures("binding-1", 1, 2), 1);
}

TEST(PullLogin, LoginDisabledWithoutStartTlsIsRefusedWithoutSendingThePassword) {
  ScriptedImap server;
  server.set_capabilities("IMAP4rev1 LOGINDISABLED");
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), quick(), book));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, MailPullErrc::login);
  // CAPABILITY is the whole conversation: the answer rules out LOGIN and offers no way to encrypt,
  // so the puller stops there.
  EXPECT_EQ(server.verbs(), (std::vector<std::string>{"CAPABILITY"}));
}

TEST(PullLogin, StartTlsOfferedButRefusedByTheServerEndsThePull) {
  ScriptedImap server;
  server.set_capabilities("IMAP4rev1 STARTTLS");
  server.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    // The server says OK, but another line in clear follows in the same answer, before TLS has
    // begun. Such text could have been slipped in by anyone on the path, so it must not be taken
    // as part of the encrypted session, and the pull ends before LOGIN.
    if (c.verb == "STARTTLS") return ImapAnswer{.lines = "{tag} OK Begin TLS negotiation now.\r\nA9 OK injected\r\n"};
    return std::nullopt;
  });
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease_for("127.0.0.1", server.port()), quick(), book));
  ASSERT_FALSE(pulled);
  for (const auto& verb : server.verbs()) EXPECT_NE(verb, "LOGIN");
}

// LOGIN commands sent on a connection that had not started TLS, by connection.
std::set<int> clear_logins(const ScriptedImap& server) {
  // Depends on the commands being listed in the order they arrived: a connection counts as secured
  // from its STARTTLS command on, so a LOGIN listed before it would count as clear.
  std::set<int> secured, clear;
  for (const auto& c : server.commands()) {
    if (c.verb == "STARTTLS") secured.insert(c.connection);
    if (c.verb == "LOGIN" && !secured.contains(c.connection)) clear.insert(c.connection);
  }
  return clear;
}

// Counts a LOGIN whether or not it was encrypted, where clear_logins() reports just the
// unencrypted ones.
bool sent_login(const ScriptedImap& server, int connection) {
  for (const auto& c : server.commands()) {
    if (c.verb == "LOGIN" && c.connection == connection) return true;
  }
  return false;
}

// A server that offered encryption on its plain port is not believed when the offer is
// gone: the password never goes to it in clear, whether its session is opened anew (the
// connection dropped during a fetch), a later pull asks, or its CAPABILITY answer is
// refused after a greeting that named the offer. A server that never offered any still
// gets LOGIN in clear.
TEST(PullLogin, AnOfferOfEncryptionOnceMadeIsNeverDroppedForAClearLogin) {
  // With reopen the first connection drops inside one pull, so the session itself must reconnect.
  // With next_pull a complete first pull is closed and a second one is made with the same lease
  // and book.
  enum class Then { nothing, reopen, next_pull };
  struct Case {
    const char* name;
    std::string greeting;               // after "* "
    std::string first_capabilities;     // CAPABILITY's answer on the first connection; "" : BAD
    std::string later_capabilities;     // on later connections
    Then then;
    std::optional<MailPullErrc> fails;  // the last pull's outcome
    std::vector<std::uint32_t> delivered;
    std::set<int> clear_logins;
    bool login_on_last_connection;
  };
  // In the first case message 1 arrives over TLS, the connection drops at 2, and the second
  // connection offers no STARTTLS. The puller sends no LOGIN there, yet the pull succeeds with
  // what it already has, {1}. The same drop on a server that never offered encryption gives {1,
  // 3}, with clear logins on connections 1 and 2.
  const Case cases[] = {
      {"a reopened session whose server no longer offers STARTTLS", "OK ready", "IMAP4rev1 STARTTLS", "IMAP4rev1",
       Then::reopen, std::nullopt, {1}, {}, false},
      {"a later pull to a server that no longer offers STARTTLS", "OK ready", "IMAP4rev1 STARTTLS", "IMAP4rev1",
       Then::next_pull, MailPullErrc::tls, {}, {}, false},
      {"a later pull to a server that said LOGINDISABLED and now says nothing", "OK ready",
       "IMAP4rev1 STARTTLS LOGINDISABLED", "IMAP4rev1", Then::next_pull, MailPullErrc::tls, {}, {}, false},
      {"CAPABILITY refused after a greeting with LOGINDISABLED", "OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready", "", "",
       Then::nothing, MailPullErrc::login, {}, {}, false},
      {"CAPABILITY refused after a greeting offering STARTTLS", "OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "", "",
       Then::nothing, std::nullopt, {1, 2, 3}, {}, true},
      {"a reopened session of a server that never offered encryption", "OK ready", "IMAP4rev1", "IMAP4rev1",
       Then::reopen, std::nullopt, {1, 3}, {1, 2}, true},
      {"a later pull to a server that never offered encryption", "OK ready", "IMAP4rev1", "IMAP4rev1", Then::next_pull,
       std::nullopt, {1, 2, 3}, {1, 2}, true},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    for (std::uint32_t uid = 1; uid <= 3; ++uid) server.add_message(uid, message(uid));
    auto settings = quick();
    // The certificate authority is handed to the puller so that the handshake passes its checks.
    // STARTTLS is set up in all cases, even where no capability names it, so the outcome depends
    // on what the server announces.
    settings.ca_file = server.enable_starttls();
    server.set_greeting([&c](int) { return c.greeting; });
    server.script([&c](const ImapCommand& command) -> std::optional<ImapAnswer> {
      if (command.verb == "CAPABILITY") {
        // The second pull of a next_pull case arrives as connection 2 and so gets the later
        // capabilities, just as a reopened session does.
        const auto& names = command.connection == 1 ? c.first_capabilities : c.later_capabilities;
        if (names.empty()) return ImapAnswer{.lines = "{tag} BAD not now\r\n"};
        return ImapAnswer{.lines = "* CAPABILITY " + names + "\r\n{tag} OK done\r\n"};
      }
      // The first connection breaks off while message 2 comes.
      if (c.then == Then::reopen && command.connection == 1 && command.verb == "UID FETCH" && command.args.starts_with("2 ")) {
        return ImapAnswer{.drop = true};
      }
      return std::nullopt;
    });
    const auto lease = lease_for("127.0.0.1", server.port());
    FailureBook book;
    auto pulled = block_on(pull_unseen(lease, settings, book));
    if (c.then == Then::next_pull) {
      ASSERT_TRUE(pulled) << c.name << ": " << pulled.error().display();
      // Ends the first session before its result is overwritten, so the second pull stands for a
      // separate visit to the mailbox. Nothing was marked seen, which is why a successful second
      // pull delivers 1, 2 and 3 again.
      block_on(pulled->session.close());
      pulled = block_on(pull_unseen(lease, settings, book));
    }
    if (c.fails) {
      ASSERT_FALSE(pulled) << c.name;
      EXPECT_EQ(pulled.error().kind, *c.fails) << c.name << ": " << pulled.error().display();
    } else {
      ASSERT_TRUE(pulled) << c.name << ": " << pulled.error().display();
      EXPECT_EQ(uids_of(*pulled), c.delivered) << c.name;
      block_on(pulled->session.close());
    }
    EXPECT_EQ(clear_logins(server), c.clear_logins) << c.name;
    // Connections are numbered from 1, so their count is also the number of the last one. This
    // check tells a puller that connected and held back its LOGIN from one that logged in over
    // TLS; both leave the set of clear logins empty.
    EXPECT_EQ(sent_login(server, server.connections()), c.login_on_last_connection) << c.name;
  }
}

// Against Dovecot.

class DovecotPull : public ::testing::Test {
 protected:
  void SetUp() override {
    // A constructor can't report failure through an assertion, so the startup error is read here.
    // A fatal failure in SetUp keeps the test body from running against a server that is not
    // there.
    ASSERT_TRUE(dovecot.error().empty()) << dovecot.error();
    ASSERT_TRUE(dovecot.add_user("alice", "secret"));
  }
  MailboxLease alice(std::string host, bool tls) {
    auto lease = lease_for(std::move(host), tls ? dovecot.tls_port() : dovecot.plain_port(), tls);
    lease.username = "alice";
    lease.password = "secret";
    return lease;
  }
  // Adds the server's own certificate authority and leaves the limits at their defaults, unlike
  // quick().
  PullSettings trusting() {
    PullSettings settings;
    settings.ca_file = dovecot.ca_file();
    return settings;
  }
  // The certificate names "localhost" only.
  testsupport::Dovecot dovecot{testsupport::DovecotOptions{{"localhost"}}};
};

TEST_F(DovecotPull, PullsUnseenMessagesWithoutMarkingThemAndMarksOnRequest) {
  ASSERT_TRUE(dovecot.deliver("alice", message(1)));
  // Has no Message-ID and carries the sender's name as an encoded word, so it covers both the
  // made-up id and the decoding of names.
  ASSERT_TRUE(dovecot.deliver("alice", "From: =?UTF-8?B?5L2g5aW9?= <ni@x.com>\r\nSubject: no id\r\n\r\nbody\r\n"));
  FailureBook book;
  auto pulled = block_on(pull_unseen(alice("localhost", false), trusting(), book));
  ASSERT_TRUE(pulled) << pulled.error().display();
  ASSERT_EQ(pulled->round.messages.size(), 2u);
  EXPECT_EQ(pulled->round.messages[0].subject, "message 1");
  EXPECT_EQ(pulled->round.messages[0].message_id, "m1@x");
  EXPECT_EQ(pulled->round.messages[0].raw_mime, message(1));
  EXPECT_EQ(pulled->round.messages[1].from_name, "你好");
  const auto validity = dovecot.uid_validity("alice");
  ASSERT_TRUE(validity);
  EXPECT_EQ(pulled->session.uid_validity(), *validity);
  // The made-up id joins the binding, the UID validity and the UID. It stays the same when the
  // message is pulled again, and differs if the mailbox is renumbered. The validity is read from
  // Dovecot because it is not fixed in advance.
  EXPECT_EQ(pulled->round.messages[1].message_id, fmt::format("imap-uid-binding-1-{}-2", *validity));
  // Asked of the server, not of the puller: both messages are still unseen after their bodies were
  // fetched.
  EXPECT_EQ(dovecot.unseen("alice"), (std::vector<std::uint32_t>{1, 2}));

  ASSERT_TRUE(block_on(pulled->session.mark_seen(2)));
  block_on(pulled->session.close());
  EXPECT_EQ(dovecot.unseen("alice"), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(dovecot.seen("alice"), (std::vector<std::uint32_t>{2}));
}

TEST_F(DovecotPull, AWrongPasswordIsALoginError) {
  auto lease = alice("localhost", false);
  lease.password = "wrong";
  FailureBook book;
  auto pulled = block_on(pull_unseen(lease, trusting(), book));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, MailPullErrc::login);
}

TEST_F(DovecotPull, TlsChecksTheCertificateAndTheHostName) {
  ASSERT_TRUE(dovecot.deliver("alice", message(1)));
  struct Case {
    const char* name;
    std::string host;
    bool trust;
    bool verify;
    std::optional<std::string> error;  // none: the pull succeeds
  };
  // The cases change one condition at a time: first the trust in the issuer is missing, then the
  // name is wrong under a trusted issuer. The last has both faults and still succeeds, because the
  // lease switches verification off.
  const Case cases[] = {
      {"trusted certificate for the name", "localhost", true, true, std::nullopt},
      {"certificate nobody vouches for", "localhost", false, true, "tls: certificate verify failed"},
      {"certificate for another name", "127.0.0.1", true, true, "tls: certificate verify failed"},
      {"the lease turns checks off", "127.0.0.1", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto lease = alice(c.host, true);
    lease.tls_verify = c.verify;
    FailureBook book;
    auto pulled = block_on(pull_unseen(lease, c.trust ? trusting() : PullSettings{}, book));
    if (!c.error) {
      ASSERT_TRUE(pulled) << c.name << ": " << pulled.error().display();
      EXPECT_EQ(uids_of(*pulled), (std::vector<std::uint32_t>{1})) << c.name;
      block_on(pulled->session.close());
      continue;
    }
    ASSERT_FALSE(pulled) << c.name;
    EXPECT_EQ(pulled.error().kind, MailPullErrc::tls) << c.name;
    EXPECT_TRUE(pulled.error().display().starts_with(*c.error)) << c.name << ": " << pulled.error().display();
    if (c.host == "127.0.0.1") {
      // Both failures share the same opening words, so the detail in the text is what shows that
      // the address, and not the issuer, was the reason.
      EXPECT_NE(pulled.error().text.find("IP address mismatch"), std::string::npos) << c.name;
    }
  }
}

// The plain port offers STARTTLS and refuses LOGIN before it (LOGINDISABLED).
TEST(DovecotStartTls, APlainLeaseStartsTlsWithTheSameCertificateChecks) {
  testsupport::Dovecot dovecot{testsupport::DovecotOptions{.certificate_names = {"localhost"}, .clear_text_login = false}};
  ASSERT_TRUE(dovecot.error().empty()) << dovecot.error();
  ASSERT_TRUE(dovecot.add_user("alice", "secret"));
  ASSERT_TRUE(dovecot.deliver("alice", message(1)));
  struct Case {
    const char* name;
    std::string host;
    bool trust;
    std::optional<std::string> error;  // none: the pull succeeds
  };
  const Case cases[] = {
      {"trusted certificate for the name", "localhost", true, std::nullopt},
      {"certificate nobody vouches for", "localhost", false, "tls: certificate verify failed"},
      {"certificate for another name", "127.0.0.1", true, "tls: certificate verify failed"},
  };
  for (const auto& c : cases) {
    // The lease does not ask for TLS, so the puller connects in clear and has to upgrade the
    // connection before it may log in.
    auto lease = lease_for(c.host, dovecot.plain_port());
    lease.username = "alice";
    lease.password = "secret";
    PullSettings settings;
    if (c.trust) settings.ca_file = dovecot.ca_file();
    FailureBook book;
    auto pulled = block_on(pull_unseen(lease, settings, book));
    if (!c.error) {
      ASSERT_TRUE(pulled) << c.name << ": " << pulled.error().display();
      EXPECT_EQ(uids_of(*pulled), (std::vector<std::uint32_t>{1})) << c.name;
      // Shows that the upgraded session can also write. It uses up the only unseen message, so
      // another succeeding case placed after this one would find nothing to pull; the two that
      // follow fail at the certificate, before any mail is looked at.
      ASSERT_TRUE(block_on(pulled->session.mark_seen(1))) << c.name;
      block_on(pulled->session.close());
      continue;
    }
    ASSERT_FALSE(pulled) << c.name;
    EXPECT_EQ(pulled.error().kind, MailPullErrc::tls) << c.name;
    EXPECT_TRUE(pulled.error().display().starts_with(*c.error)) << c.name << ": " << pulled.error().display();
  }
  EXPECT_EQ(dovecot.seen("alice"), (std::vector<std::uint32_t>{1}));
}

}  // namespace
}  // namespace vorlix::mail_pull
