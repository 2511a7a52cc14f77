/*
 * Table-driven checks of how launch text becomes an SSO query or a handoff ticket. SSO links are
 * matched strictly by scheme, host and path, and their query is returned as raw text. Ticket
 * parsing is looser: a link of another scheme or host still yields one, as long as a decoded query
 * pair named "ticket" holds 40 hex digits. The same ticket parser also takes a "--handoff="
 * argument or the bare ticket, and the last test covers the character check by itself. The tables
 * share the constants below, whose lengths sit on either side of the limit.
 */
#include "deep_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorlix::desktop {
namespace {

// Forty characters, 16 + 16 + 8, with hex letters in both cases. The leading "01" matters too: one
// link case below replaces it with %30%31.
const std::string kTicket = "0123456789abcdef0123456789ABCDEF01234567";
// Also valid but different, so a link with two pairs shows which of them was chosen.
const std::string kOtherTicket = "ffffffffffffffffffffffffffffffff00000000";
// These derived strings are built at start-up in order of definition, so they must stay below
// kTicket.
const std::string kTicket39 = kTicket.substr(0, 39);
const std::string kTicket41 = kTicket + "a";
// The length is still 40, which leaves the hex check as the one reason to refuse it.
const std::string kTicketWithG = kTicket.substr(0, 39) + "g";

// An empty string and nullopt are different answers: "result?" is a result with an empty query,
// while "result" is none.
TEST(SsoResultQuery, Cases) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> query;
  };
  // The undecoded case would read "A b" if it were decoded; the raw "%41+b" must come back, with
  // "#frag" cut off.
  const Case cases[] = {
      {"result link gives its query", "vorlix-seller://sso/result?code=1&state=2", "code=1&state=2"},
      {"query returned undecoded", "vorlix-seller://sso/result?a=%41+b#frag", "a=%41+b"},
      {"bare '?' is an empty query", "vorlix-seller://sso/result?", ""},
      {"no '?' is no result", "vorlix-seller://sso/result", std::nullopt},
      {"fragment alone is no result", "vorlix-seller://sso/result#code=1", std::nullopt},
      {"scheme is lower-cased first", "VORLIX-SELLER://sso/result?x", "x"},
      {"host keeps its case", "vorlix-seller://SSO/result?x", std::nullopt},
      {"path keeps its case", "vorlix-seller://sso/Result?x", std::nullopt},
      {"trailing slash after the path", "vorlix-seller://sso/result/?code=1", std::nullopt},
      {"further segment", "vorlix-seller://sso/result/more?code=1", std::nullopt},
      {"dot segments resolved before matching", "vorlix-seller://sso/x/../result?code=1", "code=1"},
      {"another host", "vorlix-seller://other/result?code=1", std::nullopt},
      {"port is not checked", "vorlix-seller://sso:9/result?code=1", "code=1"},
      {"another scheme", "https://sso/result?code=1", std::nullopt},
      {"similar scheme", "vorlix-sellers://sso/result?code=1", std::nullopt},
      {"no authority", "vorlix-seller:sso/result?code=1", std::nullopt},
      {"not a URL", "sso/result?code=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sso_result_query(c.url), c.query) << c.name;
}

TEST(HandoffTicket, FromLinks) {
  struct Case {
    const char* name;
    std::string arg;
    std::optional<std::string> ticket;
  };
  // In the plus case 39 digits and the "+" make 40 characters, so the length passes and the
  // decoded space is what fails. In the skipped cases a bad value does not end the search: the
  // next pair is still tried.
  const Case cases[] = {
      {"ticket pair in a deep link", "vorlix-seller://handoff?ticket=" + kTicket, kTicket},
      {"any scheme carries a ticket", "https://example.com/open?a=1&ticket=" + kTicket, kTicket},
      {"trailing slash is not SSO but still carries a ticket", "vorlix-seller://sso/result/?ticket=" + kTicket,
       kTicket},
      {"another host still carries a ticket", "vorlix-seller://other/result?ticket=" + kTicket, kTicket},
      {"escaped hex digits are decoded first", "foo://h?ticket=%30%31" + kTicket.substr(2), kTicket},
      {"escaped key is decoded first", "foo://h?tick%65t=" + kTicket, kTicket},
      {"39-char value skipped for a later ticket", "foo://h?ticket=" + kTicket39 + "&ticket=" + kOtherTicket,
       kOtherTicket},
      {"41-char value skipped for a later ticket", "foo://h?ticket=" + kTicket41 + "&ticket=" + kOtherTicket,
       kOtherTicket},
      {"non-hex value skipped for a later ticket", "foo://h?ticket=" + kTicketWithG + "&ticket=" + kOtherTicket,
       kOtherTicket},
      {"first valid ticket wins", "foo://h?ticket=" + kTicket + "&ticket=" + kOtherTicket, kTicket},
      {"plus decodes to a space and spoils the ticket", "foo://h?ticket=" + kTicket39 + "+", std::nullopt},
      {"key must be exactly 'ticket'", "foo://h?Ticket=" + kTicket, std::nullopt},
      {"prefixed key is another key", "foo://h?xticket=" + kTicket, std::nullopt},
      {"fragment is not searched", "foo://h#ticket=" + kTicket, std::nullopt},
      {"link without a query", "foo://h/" + kTicket, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_handoff_ticket(c.arg), c.ticket) << c.name;
}

TEST(HandoffTicket, FromArguments) {
  struct Case {
    const char* name;
    std::string arg;
    std::optional<std::string> ticket;
  };
  // The two ways in follow one length rule: after "--handoff=" or bare, 39 and 41 characters both
  // give nothing.
  const Case cases[] = {
      {"--handoff= prefix", "--handoff=" + kTicket, kTicket},
      {"--handoff= with one more char", "--handoff=" + kTicket + "0", std::nullopt},
      {"--handoff= with one char short", "--handoff=" + kTicket39, std::nullopt},
      {"--handoff= with a non-hex char", "--handoff=" + kTicketWithG, std::nullopt},
      {"flag name is case-sensitive", "--HANDOFF=" + kTicket, std::nullopt},
      {"bare ticket", kTicket, kTicket},
      {"bare upper-case ticket keeps its case", "ABCDEF0123456789ABCDEF0123456789ABCDEF01",
       "ABCDEF0123456789ABCDEF0123456789ABCDEF01"},
      {"bare 39 chars", kTicket39, std::nullopt},
      {"bare 41 chars", kTicket41, std::nullopt},
      {"bare 40 chars with a 'g'", kTicketWithG, std::nullopt},
      {"surrounding space is not trimmed", " " + kTicket, std::nullopt},
      {"empty", "", std::nullopt},
      {"short text", "abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_handoff_ticket(c.arg), c.ticket) << c.name;
}

TEST(HandoffTicket, Recognises) {
  struct Case {
    const char* name;
    std::string text;
    bool ticket;
  };
  // The byte 0xb0 keeps the length at 40. Without its top bit it would be 0x30, the digit '0', so
  // a check that masks to seven bits would wrongly accept it.
  const Case cases[] = {
      {"mixed-case hex", kTicket, true},
      {"39 chars", kTicket39, false},
      {"41 chars", kTicket41, false},
      {"non-hex letter", kTicketWithG, false},
      {"non-ASCII byte", kTicket.substr(0, 39) + "\xb0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_handoff_ticket(c.text), c.ticket) << c.name;
}

}  // namespace
}  // namespace vorlix::desktop
