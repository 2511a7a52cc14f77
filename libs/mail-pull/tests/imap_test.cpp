// The IMAP client's reading of what servers send, against the scripted server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/mail_pull/imap.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/scripted_imap.h"

namespace vorlix::mail_pull {
namespace {

namespace asio = boost::asio;
using testsupport::block_on;
using testsupport::ImapAnswer;
using testsupport::ImapCommand;
using testsupport::ScriptedImap;

// Throws on a failed connection because the ASSERT macros work only in functions that return void.
// The caps default to the client's own, and the cap tests pass small ones.
ImapClient connect(const ScriptedImap& server, ImapCaps caps = {}) {
  auto stream = block_on(MailStream::connect("127.0.0.1", server.port(), std::nullopt));
  if (!stream) throw std::runtime_error(stream.error().text);
  return ImapClient(std::move(*stream), caps);
}

// Answers one verb with the given lines, everything else from the mailbox.
ScriptedImap::Script answer(std::string verb, std::string lines, bool drop = false) {
  // Captures by value, as the server calls the script after this function has returned. Lines name
  // the completion's tag as {tag}, since the client's real tags are random and cannot be written
  // into a test.
  return [verb, lines, drop](const ImapCommand& c) -> std::optional<ImapAnswer> {
    if (c.verb != verb) return std::nullopt;
    return ImapAnswer{.lines = lines, .drop = drop};
  };
}

TEST(ImapQuoting, EscapesQuotesAndBackslashesAndRefusesLineBreaks) {
  // The quote and the backslash each gain a backslash, so the five characters a"b\c become seven
  // between the outer quotes. CR and LF have no escape in a quoted string, hence no result at all
  // for them.
  EXPECT_EQ(imap_quoted(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(imap_quoted(""), "\"\"");
  EXPECT_EQ(imap_quoted("a\rb"), std::nullopt);
  EXPECT_EQ(imap_quoted("a\nb"), std::nullopt);
}

TEST(ImapClient, LoginSendsQuotedArgumentsAndRefusesLineBreaksBeforeSending) {
  ScriptedImap server;
  server.set_login(R"(us"er)", R"(pa\ss)");
  auto imap = connect(server);
  EXPECT_TRUE(block_on(imap.login(R"(us"er)", R"(pa\ss)")));
  EXPECT_EQ(server.commands().back().args, R"("us\"er" "pa\\ss")");

  auto refused = block_on(imap.login("user", "pa\r\nss"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ImapErrc::argument);
  // Still one command, the first login: the bad password was turned down before anything reached
  // the wire, where its line break would have split the command in two.
  EXPECT_EQ(server.commands().size(), 1u);
}

TEST(ImapClient, TellsCompletionKindsApart) {
  struct Case {
    const char* name;
    std::string lines;
    bool drop;
    ImapErrc kind;
    std::string text;
  };
  // NO and BAD are answers to the command, while a dropped connection is reported as closed, with
  // the server's BYE text added if it sent one. A tagged line with a word other than the known
  // results counts as a parse error.
  const Case cases[] = {
      {"NO", "{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", false, ImapErrc::no,
       "NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"BAD", "{tag} BAD Error in IMAP command\r\n", false, ImapErrc::bad, "BAD Error in IMAP command"},
      {"dropped without a word", "", true, ImapErrc::closed, "connection closed by the server"},
      {"dropped after BYE", "* BYE Server shutting down\r\n", true, ImapErrc::closed,
       "connection closed by the server: Server shutting down"},
      {"an unreadable completion", "{tag} MAYBE later\r\n", false, ImapErrc::parse, "unreadable completion"},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    server.script(answer("LOGIN", c.lines, c.drop));
    auto imap = connect(server);
    auto login = block_on(imap.login("user", "pass"));
    ASSERT_FALSE(login) << c.name;
    EXPECT_EQ(login.error().kind, c.kind) << c.name;
    // Looks for a part of the text, so the client may put more around it.
    EXPECT_NE(login.error().text.find(c.text), std::string::npos) << c.name << ": " << login.error().text;
  }
}

TEST(ImapClient, SelectReadsUidValidityAmongOtherLines) {
  ScriptedImap server;
  // The value has to be picked out by its response code, here in lower case, from among other OK
  // lines and a UIDNEXT that also carries a number.
  server.script(answer("SELECT",
                       "* FLAGS (\\Answered \\Seen)\r\n* OK [PERMANENTFLAGS (\\Seen \\*)] Flags\r\n* 2 EXISTS\r\n"
                       "* OK [uidvalidity 1797286289] UIDs valid\r\n* OK [UIDNEXT 3] next\r\n{tag} OK [READ-WRITE] done\r\n"));
  auto imap = connect(server);
  ASSERT_TRUE(block_on(imap.login("user", "pass")));
  auto validity = block_on(imap.select("INBOX"));
  ASSERT_TRUE(validity) << validity.error().text;
  EXPECT_EQ(*validity, 1797286289u);
  EXPECT_EQ(server.commands().back().args, "\"INBOX\"");
}

TEST(ImapClient, SearchCollectsEveryAnswerLineInTheServersOrder) {
  ScriptedImap server;
  // One search may be answered in several lines, and a line without numbers adds nothing. The
  // order 9, 3, 7 is neither sorted nor reversed, so a client that sorted would be noticed.
  server.script(answer("UID SEARCH", "* SEARCH 9 3\r\n* SEARCH 7\r\n* SEARCH\r\n{tag} OK done\r\n"));
  auto imap = connect(server);
  auto uids = block_on(imap.uid_search("UNSEEN"));
  ASSERT_TRUE(uids) << uids.error().text;
  EXPECT_EQ(*uids, (std::vector<std::uint32_t>{9, 3, 7}));

  // 4294967296 is 2^32, one more than a 32-bit UID can hold; it must fail as unreadable and not
  // wrap to 0.
  server.script(answer("UID SEARCH", "* SEARCH 4294967296\r\n{tag} OK done\r\n"));
  auto too_large = block_on(imap.uid_search("UNSEEN"));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, ImapErrc::parse);
}

TEST(ImapClient, FetchTakesTheLastBodyOfTheRequestedUidOnly) {
  // Ends in what looks like a literal marker followed by a closing parenthesis, so only a reader
  // that counts the announced bytes finds the true end of the body.
  const std::string tricky = "Subject: (x) \"q\" {3}\r\n\r\nA line ending like a literal {12}\r\n)";
  struct Case {
    const char* name;
    std::string lines;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"a literal holding parentheses, quotes and a literal marker",
       "* 1 FETCH (UID 5 BODY[] {" + std::to_string(tricky.size()) + "}\r\n" + tricky + ")\r\n{tag} OK done\r\n", tricky},
      {"items in another order, with flags", "* 1 FETCH (BODY[] \"short\" FLAGS (\\Recent) UID 5)\r\n{tag} OK done\r\n",
       "short"},
      {"another UID's body is passed over", "* 2 FETCH (UID 6 BODY[] {1}\r\nx)\r\n{tag} OK done\r\n", std::nullopt},
      {"a later answer replaces an earlier one",
       "* 1 FETCH (UID 5 BODY[] {3}\r\nold)\r\n* 1 FETCH (UID 5 BODY[] {3}\r\nnew)\r\n{tag} OK done\r\n", "new"},
      {"NIL body", "* 1 FETCH (UID 5 BODY[] NIL)\r\n{tag} OK done\r\n", std::nullopt},
      {"no body at all", "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n{tag} OK done\r\n", std::nullopt},
      {"an empty body", "* 1 FETCH (UID 5 BODY[] {0}\r\n)\r\n{tag} OK done\r\n", ""},
      {"unrelated untagged lines", "* 3 EXISTS\r\n* OK still here\r\n* 1 FETCH (UID 5 BODY[] {2}\r\nok)\r\n{tag} OK done\r\n",
       "ok"},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    server.script(answer("UID FETCH", c.lines));
    auto imap = connect(server);
    auto body = block_on(imap.uid_fetch_body(5));
    ASSERT_TRUE(body) << c.name << ": " << body.error().text;
    // No body and an empty body are different results: NIL or a missing item gives nullopt, while
    // a literal of length 0 gives an empty string.
    EXPECT_EQ(*body, c.body) << c.name;
    // BODY.PEEK leaves the message unseen on the server, where a plain BODY fetch would set the
    // \Seen flag.
    EXPECT_EQ(server.commands().back().args, "5 (UID BODY.PEEK[])") << c.name;
  }
}

TEST(ImapClient, AnUnreadableFetchLineFailsTheFetchButKeepsTheSessionInStep) {
  ScriptedImap server;
  server.add_message(6, "Subject: next\r\n\r\n");
  server.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    // The space in the prefix keeps this to UID 5; the fetch of UID 6 falls through to the stored
    // message.
    if (c.verb == "UID FETCH" && c.args.starts_with("5 ")) {
      // The quote never closes, but the line itself ends and the tagged completion follows. The
      // client can therefore read up to the completion before it reports the error, and the next
      // command starts on a fresh line.
      return ImapAnswer{.lines = "* 1 FETCH (UID 5 BODY[] \"unclosed)\r\n{tag} OK done\r\n"};
    }
    return std::nullopt;
  });
  auto imap = connect(server);
  auto broken = block_on(imap.uid_fetch_body(5));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ImapErrc::parse);
  auto next = block_on(imap.uid_fetch_body(6));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(*next, "Subject: next\r\n\r\n");
}

TEST(ImapSession, ACommandGivenUpEndsTheSessionAndNothingMoreIsSentOnIt) {
  ScriptedImap server;
  server.add_message(5, "x");
  // The STORE's answer comes late, just before the next command's.
  server.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
    if (c.verb == "UID STORE") return ImapAnswer{.silent = true};
    return std::nullopt;
  });
  auto imap = connect(server);
  // The coroutine refers to imap through the lambda's captures. The lambda object lives until the
  // end of this full expression, and block_on has finished the coroutine by then.
  auto given_up = block_on([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // The || operator finishes with the first of the two and cancels the other. Index 1 is the
    // timer, so the store was abandoned after 100 ms with its answer still outstanding.
    auto raced = co_await (imap.uid_store_seen(5) || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  }());
  ASSERT_TRUE(given_up);
  EXPECT_FALSE(imap.usable());
  auto logout = block_on(imap.logout());
  ASSERT_FALSE(logout);
  EXPECT_EQ(logout.error().kind, ImapErrc::ended);
  // The logout failed on the client's side alone: the abandoned store is still the last command
  // the server saw. Had LOGOUT been sent, the late answer to the store could have been taken for
  // its own.
  EXPECT_EQ(server.verbs().back(), "UID STORE");
}

TEST(ImapSession, AnUnexpectedAnswerEndsTheSession) {
  struct Case {
    const char* name;
    std::string lines;
  };
  // In both cases the proper completion still follows the odd line. The client must not skip ahead
  // to it, because after such a line it can no longer tell which answer belongs to which command.
  const Case cases[] = {
      {"a completion under another tag", "* 1 FETCH (UID 5 BODY[] {1}\r\nx)\r\nA5 OK forged\r\n{tag} OK done\r\n"},
      {"a continuation nobody asked for", "+ go on\r\n{tag} OK done\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    server.add_message(6, "y");
    server.script(answer("UID FETCH", c.lines));
    auto imap = connect(server);
    auto fetched = block_on(imap.uid_fetch_body(5));
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().kind, ImapErrc::parse) << c.name;
    EXPECT_FALSE(imap.usable()) << c.name;
    // Message 6 exists and the kind is ended, not parse, so the refusal comes from the session's
    // state and not from another bad answer.
    EXPECT_EQ(block_on(imap.uid_fetch_body(6)).error().kind, ImapErrc::ended) << c.name;
  }
}

TEST(ImapSession, TagsCarryARandomPrefixPerSession) {
  ScriptedImap server;
  auto first = connect(server);
  auto second = connect(server);
  ASSERT_TRUE(block_on(first.login("user", "pass")));
  ASSERT_TRUE(block_on(second.login("user", "pass")));
  ASSERT_TRUE(block_on(first.uid_search("UNSEEN")));
  const auto commands = server.commands();
  ASSERT_EQ(commands.size(), 3u);
  // Cuts a tag before its first digit, leaving the part that stays the same while the number after
  // it changes.
  const auto prefix = [](const std::string& tag) { return tag.substr(0, tag.find_first_of("0123456789")); };
  // Commands 0 and 2 come from the first session and command 1 from the second, in the order they
  // were awaited above.
  EXPECT_GE(prefix(commands[0].tag).size(), 8u);
  EXPECT_NE(prefix(commands[0].tag), prefix(commands[1].tag));
  EXPECT_EQ(prefix(commands[0].tag), prefix(commands[2].tag));
  EXPECT_NE(commands[0].tag, "A1");
}

TEST(ImapCaps, ALineOrAResponseOverItsCapEndsTheSession) {
  // The message cap is below the response cap, so each of the three limits can be passed without
  // first reaching another.
  const ImapCaps caps{.line = 1000, .message = 4000, .response = 6000};
  struct Case {
    const char* name;
    std::string lines;
  };
  // The first case sends 5005 bytes and neither a line end nor a completion, so the cap must act
  // while the line is still being read. In the second, "* OK " adds 5 to the 1000 and makes 1005.
  const Case cases[] = {
      {"a line without end", "* OK " + std::string(5000, 'x')},
      {"a line just over the cap", "* OK " + std::string(1000, 'x') + "\r\n{tag} OK done\r\n"},
      {"lines that together pass the response cap", [] {
         // Each {0} is an empty literal, which carries the same response on to the next line. A
         // line is 906 bytes with its line end, under the line cap of 1000, but eight of them make
         // over 7200 and pass the response cap of 6000.
         std::string lines = "* 1 FETCH (UID 5 X ";
         for (int i = 0; i < 8; ++i) lines += std::string(900, 'a') + " {0}\r\n";
         return lines + ")\r\n{tag} OK done\r\n";
       }()},
  };
  for (const auto& c : cases) {
    ScriptedImap server;
    server.script(answer("UID FETCH", c.lines));
    auto imap = connect(server, caps);
    auto fetched = block_on(imap.uid_fetch_body(5));
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().kind, ImapErrc::parse) << c.name << ": " << fetched.error().text;
    EXPECT_FALSE(imap.usable()) << c.name;
  }
}

TEST(ImapCaps, AMessageOverTheCapIsReadPastAndReportedAndTheSessionGoesOn) {
  const ImapCaps caps{.line = 1000, .message = 4000, .response = 6000};
  ScriptedImap server;
  // One byte over the message cap of 4000, and the next message exactly at it, which pins the
  // limit as inclusive. Both stay under the response cap, which would end the session.
  server.add_message(5, std::string(4001, 'm'));
  server.add_message(6, std::string(4000, 'k'));
  auto imap = connect(server, caps);
  auto over = block_on(imap.uid_fetch_body(5));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ImapErrc::too_large);
  // The error names the announced size, 4001, so a log shows by how much the message was over.
  EXPECT_NE(over.error().text.find("4001"), std::string::npos) << over.error().text;
  // The oversized body was read off the connection, so the next answer starts where the client
  // expects it.
  EXPECT_TRUE(imap.usable());
  auto at_cap = block_on(imap.uid_fetch_body(6));
  ASSERT_TRUE(at_cap) << at_cap.error().text;
  EXPECT_EQ(*at_cap, std::string(4000, 'k'));
}

TEST(ImapClient, CapabilitiesAreReadInUpperCase) {
  ScriptedImap server;
  // Mixed case on purpose: capability names are case-insensitive, and callers can compare against
  // upper case only.
  server.set_capabilities("IMAP4rev1 starttls LOGINDISABLED");
  auto imap = connect(server);
  auto names = block_on(imap.capabilities());
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ(*names, (std::vector<std::string>{"IMAP4REV1", "STARTTLS", "LOGINDISABLED"}));
}

}  // namespace
}  // namespace vorlix::mail_pull
