/*
 * Checks how the JSON text of a lease answer becomes a list of leases, and which texts are refused
 * with which message. Most cases build their input with lease_text, which gives one complete lease
 * and lets a test alter a single part of it, and then read the text through leases_from_text. One
 * bad lease fails the whole list, and the switch for certificate checks stays on unless it is
 * explicitly false.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorlix/mail_pull/lease.h"

namespace vorlix::mail_pull {
namespace {

// Port and tls are pasted in as raw JSON, so a test can give a fraction, a negative number or a
// quoted string. Extra goes last and must bring its own leading comma.
std::string lease_text(const std::string& extra = "", const std::string& port = "993", const std::string& tls = "true") {
  return R"({"leaseId":"l1","bindingId":"b1","ownerKind":"shop","ownerId":"o1","mailboxAddress":"box@x.com",)"
         R"("username":"u","password":"p","imapHost":"imap.x.com","imapPort":)" +
         port + R"(,"useTls":)" + tls + extra + "}";
}

TEST(LeaseReader, ReadsEveryKeyAndIgnoresUnknownOnes) {
  auto leases = leases_from_text("[" + lease_text(R"(,"other":{"a":[1]})") + "]");
  ASSERT_TRUE(leases) << leases.error().message;
  ASSERT_EQ(leases->size(), 1u);
  const auto& l = leases->front();
  EXPECT_EQ(l.lease_id, "l1");
  EXPECT_EQ(l.binding_id, "b1");
  EXPECT_EQ(l.owner_kind, "shop");
  EXPECT_EQ(l.owner_id, "o1");
  EXPECT_EQ(l.mailbox_address, "box@x.com");
  EXPECT_EQ(l.imap_host, "imap.x.com");
  EXPECT_EQ(l.imap_port, 993);
  EXPECT_TRUE(l.use_tls);
  // The text has no tlsVerify key, so this is the default.
  EXPECT_TRUE(l.tls_verify);
}

TEST(LeaseReader, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // 65535 is the largest 16-bit port and passes, 65536 does not. A fraction is refused even where
  // its value is whole, and so is a number in quotes. The repeated key arrives through extra,
  // after the leaseId that lease_text already wrote.
  const Case cases[] = {
      {"empty array", "[]", ""},
      {"port 0 and 65535 pass", "[" + lease_text("", "0") + "," + lease_text("", "65535") + "]", ""},
      {"port above 65535", "[" + lease_text("", "65536") + "]", "invalid value: integer `65536`, expected u16"},
      {"port as a fraction", "[" + lease_text("", "993.0") + "]", "invalid type: floating point `993"},
      {"port as a string", "[" + lease_text("", "\"993\"") + "]", "invalid type: string \"993\", expected u16"},
      {"negative port", "[" + lease_text("", "-1") + "]", "invalid value: integer `-1`, expected u16"},
      {"useTls as a string", "[" + lease_text("", "993", "\"yes\"") + "]", "invalid type: string \"yes\", expected"},
      {"a key given twice", "[" + lease_text(R"(,"leaseId":"l2")") + "]", "duplicate field `leaseId`"},
      {"the second lease lacks useTls",
       "[" + lease_text() + R"(,{"leaseId":"l","bindingId":"b","ownerKind":"k","ownerId":"o","mailboxAddress":"m",)"
                            R"("username":"u","password":"p","imapHost":"h","imapPort":1}])",
       "missing field `useTls`"},
      {"not an array", "{}", "invalid type: map"},
      {"an empty body", "", "EOF while parsing"},
      {"text after the array", "[] x", "trailing characters"},
      {"tlsVerify not a boolean", "[" + lease_text(R"(,"tlsVerify":"no")") + "]", "invalid type"},
  };
  for (const auto& c : cases) {
    auto leases = leases_from_text(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // list that was read.
      EXPECT_TRUE(leases) << c.name << ": " << leases.error().message;
    } else {
      ASSERT_FALSE(leases) << c.name;
      // Matches a part of the message; the fraction's entry stops after 993, leaving open how the
      // number is printed.
      EXPECT_NE(leases.error().message.find(c.error), std::string::npos) << c.name << ": " << leases.error().message;
    }
  }
}

TEST(LeaseReader, OnlyAnExplicitFalseTurnsCertificateChecksOff) {
  struct Case {
    std::string extra;
    bool verify;
  };
  // Null counts like a missing key. A string is not taken for false either: the table above
  // refuses it.
  const Case cases[] = {{"", true}, {R"(,"tlsVerify":null)", true}, {R"(,"tlsVerify":true)", true},
                        {R"(,"tlsVerify":false)", false}};
  for (const auto& c : cases) {
    auto leases = leases_from_text("[" + lease_text(c.extra) + "]");
    ASSERT_TRUE(leases) << c.extra;
    EXPECT_EQ(leases->front().tls_verify, c.verify) << c.extra;
  }
}

}  // namespace
}  // namespace vorlix::mail_pull
