/*
 * Checks how raw message text becomes the fields of an email. The table tests cover the steps one
 * at a time: whole header blocks, encoded words, address values and dates. The last tests put a
 * full message through fill_fetched_email, together with the mailbox it came from and a clock
 * time, to see the fallbacks, the made-up ids and the handling of invalid bytes. The tests share
 * no state and need no server; expected values are written out or built by small local helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/mail_pull/parse.h"

namespace vorlix::mail_pull {
namespace {

using namespace std::chrono;
using std::nullopt;

// The parsed result is compared with want as a whole, so a row also fails when a header it does
// not mention fills some field.
struct HeaderCase {
  const char* name;
  std::string raw;
  ParsedHeaders want;
};

// Builds an expected result with only these two fields set. Called with no arguments it stands for
// a block from which nothing was read.
ParsedHeaders headers(std::string subject = {}, std::string from = {}) {
  ParsedHeaders h;
  h.subject = std::move(subject);
  h.from_address = std::move(from);
  return h;
}

TEST(ParseHeaders, Table) {
  // Takes the expected value by copy and hands it back edited, so a row can set a field that
  // headers() has no parameter for and still be one expression.
  auto with = [](ParsedHeaders h, auto edit) {
    edit(h);
    return h;
  };
  // The second row shows how the end of the block is chosen: the bare LF LF after "X: 1" does not
  // end it, because a CR LF CR LF follows further on, so the From line between the two still
  // counts as a header.
  const HeaderCase cases[] = {
      {"LF LF ends the block unless CR LF CR LF comes anywhere later",
       "Subject: one\n\nBody: x\r\nSubject2: y\r\n\r\nrest", headers("one")},
      {"a CR LF CR LF in the body makes the block run up to it",
       "X: 1\n\nFrom: late@example.com\r\n\r\n", headers("", "late@example.com")},
      {"no blank line: every line is a header", "Subject: all\r\nFrom: a@b.c", headers("all", "a@b.c")},
      {"names in capitals and no blank after the colon", "SUBJECT:shout\r\n\r\n", headers("shout")},
      {"a blank before the colon is not the header", "Subject : no\r\n\r\n", headers()},
      {"the first of two Subject lines counts even when empty", "Subject:\r\nSubject: second\r\n\r\n", headers()},
      {"a tab continues the line before", "Subject: Hello\r\n\tWorld\r\n\r\n", headers("Hello World")},
      {"a continuation with no line before starts one", " Subject: lone\r\n\r\n", headers()},
      {"To without brackets is taken whole", "To: undisclosed-recipients:;\r\n\r\n",
       with(headers(), [](auto& h) { h.to = "undisclosed-recipients:;"; })},
      {"empty brackets give no To", "To: <>\r\n\r\n", headers()},
      {"two recipients: the last bracket wins",
       "To: Ann <ann@x.com>, Bob <bob@x.com>\r\n\r\n", with(headers(), [](auto& h) { h.to = "bob@x.com"; })},
      {"doubled brackets and an empty Message-ID",
       "Message-ID: <<id@x>>\r\nIn-Reply-To: <>\r\n\r\n", with(headers(), [](auto& h) { h.message_id = "id@x"; })},
      {"In-Reply-To keeps a comment after the bracket",
       "In-Reply-To: <a@x> (sent)\r\n\r\n", with(headers(), [](auto& h) { h.in_reply_to = "a@x> (sent)"; })},
      {"References split at blanks and tabs; empty brackets dropped",
       "References: <a@x> \t<b@x>  <> <c@x>\r\n\r\n",
       with(headers(), [](auto& h) { h.references = {"a@x", "b@x", "c@x"}; })},
      {"References split at U+3000 too", "References: <a@x>\xE3\x80\x80<b@x>\r\n\r\n",
       with(headers(), [](auto& h) { h.references = {"a@x", "b@x"}; })},
      {"a date with its offset", "Date: Tue, 5 Mar 2024 14:07:00 +0800\r\n\r\n",
       with(headers(), [](auto& h) { h.date = "2024-03-05T14:07:00+08:00"; })},
      {"an unparsable date gives none", "Date: yesterday\r\n\r\n", headers()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_headers(c.raw), c.want) << c.name;
}

// Headers as mail servers bound them: the fields come from the header's first MiB only,
// and of a long References list the first id and the last ones are kept, in order.
TEST(ParseHeaders, ALongHeaderIsReadAsFarAsItsBound) {
  // Half-open range: ids(0, 1) is just "r0@x", and ids(0, n) gives n ids ending in r(n-1)@x.
  auto ids = [](std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (auto i = from; i < to; ++i) out.push_back("r" + std::to_string(i) + "@x");
    return out;
  };
  // Writes the ids in the same order and spelling as ids() lists them, bracketed: a count of 2
  // gives "References: <r0@x> <r1@x>" and the blank line.
  auto references_of = [](std::size_t count) {
    std::string line = "References:";
    for (std::size_t i = 0; i < count; ++i) line += " <r" + std::to_string(i) + "@x>";
    return line + "\r\n\r\n";
  };
  // Exactly at the limit nothing is dropped; one id fewer here would mean the bound is off by one.
  EXPECT_EQ(parse_headers(references_of(kReferencesKept)).references, ids(0, kReferencesKept));
  auto first_and_last = ids(0, 1);
  // The first id takes one of the kept places, so only kReferencesKept - 1 are left for the tail,
  // which ends at r149@x. The total stays kReferencesKept.
  const auto last = ids(150 - (kReferencesKept - 1), 150);
  first_and_last.insert(first_and_last.end(), last.begin(), last.end());
  EXPECT_EQ(parse_headers(references_of(150)).references, first_and_last);

  // The filler's value alone is as long as the part that is read, so a header placed after this
  // line lies wholly past the bound, while one placed before it is inside.
  const std::string filler = "X-Filler: " + std::string(kHeaderSectionRead, 'f') + "\r\n";
  EXPECT_EQ(parse_headers("Subject: early\r\n" + filler + "\r\nbody").subject, "early");
  EXPECT_EQ(parse_headers(filler + "Subject: late\r\n\r\nbody").subject, "");
}

TEST(DecodeHeaderText, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // A word that cannot be decoded stays as written, and the blanks around it stay too. In the row
  // giving "a =?x b", the broken "=?x" sits between two good words, so the blank before b is kept,
  // though blanks directly between two good words are dropped.
  const Case cases[] = {
      {"plain text", "Hello", "Hello"},
      {"UTF-8 base64", "=?UTF-8?B?5L2g5aW9?=", "你好"},
      {"utf-8 q with underscore and escapes", "=?utf-8?q?W=C3=B6rld_2?=", "Wörld 2"},
      {"ISO-8859-1 q", "=?ISO-8859-1?Q?Caf=E9?=", "Café"},
      {"latin1 by its short name", "=?latin1?Q?=E9?=", "é"},
      {"adjacent words join without the blanks between", "=?UTF-8?Q?a?= \t =?UTF-8?Q?b?=", "ab"},
      {"other text between words is kept", "=?UTF-8?Q?a?= and =?UTF-8?Q?b?=", "a and b"},
      {"text before the first word keeps its blank", "Re: =?UTF-8?Q?a?=", "Re: a"},
      {"unknown encoding letter", "=?UTF-8?X?abc?= tail", "=?UTF-8?X?abc?= tail"},
      {"two-letter encoding", "=?UTF-8?BB?abc?=", "=?UTF-8?BB?abc?="},
      {"base64 outside the alphabet", "=?UTF-8?B?ab-c?=", "=?UTF-8?B?ab-c?="},
      {"no closing", "=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
      {"a failed word turns joining off", "=?UTF-8?Q?a?= =?x =?UTF-8?Q?b?=", "a =?x b"},
      {"q ending in =4 keeps the =", "=?UTF-8?Q?x=4?=", "x=4"},
      {"q ending in a lone =", "=?UTF-8?Q?x=?=", "x="},
      {"base64 padding and blanks skipped", "=?UTF-8?B?5L2g 5aW9==?=", "你好"},
      {"iso-8859-15 is its own charset", "=?iso-8859-15?Q?=A4?=", "€"},
      {"windows-1252", "=?windows-1252?Q?=80?=", "€"},
      {"GB2312", "=?GB2312?B?xOO6ww==?=", "你好"},
      {"GBK text labelled GB2312", "=?gb2312?B?gUA=?=", "丂"},
      {"GBK", "=?GBK?B?xOO6ww==?=", "你好"},
      {"GB18030 four-byte sequence", "=?GB18030?B?gTCBMA==?=", "\xC2\x80"},
      {"Big5", "=?big5?B?pUCsyQ==?=", "世界"},
      {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "こんにちは"},
      {"a byte the charset cannot read", "=?GBK?B?xOP/?=", "你\xEF\xBF\xBD"},
      {"an unknown charset reads as UTF-8", "=?x-unknown?B?5L2g?=", "你"},
      {"a charset that asks the converter for more reads as UTF-8", "=?GBK//IGNORE?B?5L2g?=", "你"},
      {"RFC 2231 language suffix", "=?UTF-8*en?Q?hi?=", "hi"},
      {"invalid UTF-8 in a UTF-8 word", "=?UTF-8?Q?a=FFb?=", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_header_text(c.in), c.out) << c.name;
}

TEST(ParseAddress, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> display;
    std::string address;
  };
  // The address comes from the last bracket pair, and what stands before it is the display name,
  // even if that holds another address. Without a usable pair the whole text is the address and
  // there is no name; empty quotes also count as no name, not as an empty one.
  const Case cases[] = {
      {"quoted name with a comma", R"("Doe, Jane" <jane@x.com>)", "Doe, Jane", "jane@x.com"},
      {"brackets alone", "<jane@x.com>", nullopt, "jane@x.com"},
      {"comment without brackets", "jane@x.com (Jane)", nullopt, "jane@x.com (Jane)"},
      {"two recipients as From", "Ann <ann@x.com>, Bob <bob@x.com>", "Ann <ann@x.com>, Bob", "bob@x.com"},
      {"encoded name", "=?UTF-8?B?5L2g5aW9?= <n@x.com>", "你好", "n@x.com"},
      {"empty quotes", "\"\" <n@x.com>", nullopt, "n@x.com"},
      {"surrounding blanks and NBSP trimmed", "\xC2\xA0 Ann <  a@x.com > ", "Ann", "a@x.com"},
      {"a < with no > after it", "Ann <a@x.com", nullopt, "Ann <a@x.com"},
      {"empty", "", nullopt, ""},
  };
  for (const auto& c : cases) {
    auto [display, address] = parse_address(c.in);
    EXPECT_EQ(display, c.display) << c.name;
    EXPECT_EQ(address, c.address) << c.name;
  }
}

TEST(Rfc2822Date, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The offset is carried over, not converted to UTC: 14:07 PST stays 14:07 with -08:00. Two-digit
  // years fall in either century, 24 as 2024 and 99 as 1999. A missing zone, a missing comma after
  // the weekday or trailing text outside a comment gives no date, rather than a guess.
  const Case cases[] = {
      {"Tue, 5 Mar 2024 14:07:00 +0800", "2024-03-05T14:07:00+08:00"},
      {"5 Mar 2024 14:07:00 -0530", "2024-03-05T14:07:00-05:30"},
      {"Tue, 05 Mar 2024 14:07 GMT", "2024-03-05T14:07:00+00:00"},
      {"Tue, 5 Mar 2024 14:07:00 -0000", "2024-03-05T14:07:00+00:00"},
      {"Tue, 5 Mar 2024 14:07:00 PST", "2024-03-05T14:07:00-08:00"},
      {"Tue, 5 Mar 24 14:07:00 +0000", "2024-03-05T14:07:00+00:00"},
      {"Tue, 5 Mar 99 14:07:00 +0000", "1999-03-05T14:07:00+00:00"},
      {"Tue, 5 Mar 2024 14:07:00 +0000 (UTC)", "2024-03-05T14:07:00+00:00"},
      {"tue, 5 mar 2024 14:07:00 +0000", "2024-03-05T14:07:00+00:00"},
      {"Thu, 29 Feb 2024 00:00:00 +0000", "2024-02-29T00:00:00+00:00"},
      {"Wed, 29 Feb 2023 00:00:00 +0000", nullopt},
      {"Tue, 5 Mar 2024 24:00:00 +0000", nullopt},
      {"Tue, 5 Mar 2024 14:07:00", nullopt},
      {"Tue 5 Mar 2024 14:07:00 +0000", nullopt},
      {"Tue, 5 Mar 2024 14:07:00 +0000 junk", nullopt},
      {"2024-03-05T14:07:00Z", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc2822_to_rfc3339(c.in), c.out) << c.in;
}

TEST(FillFetchedEmail, FallbacksComeFromTheMailboxAndTheClock) {
  const MessageOrigin origin{"box@x.com", "binding-1", 77};
  // A fixed time, 03:00 UTC on 2 January 2024, so that the received_at fallback can be compared
  // exactly.
  const auto now = sys_days(2024y / 1 / 2) + 3h;
  // The message has no To and no Date, and its Message-ID is empty brackets, which must count as
  // missing for the fallback id to be used.
  auto email = fill_fetched_email(42, "Subject: s\r\nMessage-ID: <>\r\n\r\nbody", origin, now);
  EXPECT_EQ(email.uid, 42u);
  EXPECT_EQ(email.to_address, "box@x.com");
  // The id is built from the binding, the origin's number and the uid (binding-1, 77, 42), with
  // nothing random or taken from the clock, so fetching the same message again gives the same id.
  EXPECT_EQ(email.message_id, "imap-uid-binding-1-77-42");
  EXPECT_EQ(email.received_at, "2024-01-02T03:00:00+00:00");
  // The fallbacks fill only the email's fields; the raw text keeps its empty Message-ID and gains
  // no headers.
  EXPECT_EQ(email.raw_mime, "Subject: s\r\nMessage-ID: <>\r\n\r\nbody");
}

// An IMAP uid identifies a message only within one mailbox and one UIDVALIDITY, so the uid alone
// would give different messages the same id.
TEST(FillFetchedEmail, MessagesWithoutIdsInOtherMailboxesOrValiditiesNeverShareOne) {
  const auto now = system_clock::now();
  // Text, uid, address and clock are the same in the three calls, so a difference between the ids
  // can come only from the binding or the origin's number.
  const std::string raw = "Subject: same\r\n\r\n";
  const auto a = fill_fetched_email(1, raw, {"a@x", "b1", 5}, now).message_id;
  const auto b = fill_fetched_email(1, raw, {"a@x", "b2", 5}, now).message_id;
  const auto c = fill_fetched_email(1, raw, {"a@x", "b1", 6}, now).message_id;
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
}

TEST(FillFetchedEmail, InvalidBytesBecomeReplacementCharactersEverywhere) {
  // A GBK subject sent raw, without encoded words.
  const std::string raw = "Subject: ok \xC4\xE3\r\nFrom: \xC4\xE3 <a@x.com>\r\n\r\n\xC4\xE3";
  // Neither C4 nor E3 is followed by a continuation byte, so each becomes its own U+FFFD: two
  // bytes in, two replacement characters (six bytes) out. The address beside the broken name must
  // still be found.
  auto email = fill_fetched_email(1, raw, {"box@x", "b", 1}, system_clock::now());
  EXPECT_EQ(email.subject, "ok \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(email.from_name, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(email.from_address, "a@x.com");
  EXPECT_TRUE(email.raw_mime.ends_with("\r\n\r\n\xEF\xBF\xBD\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace vorlix::mail_pull
