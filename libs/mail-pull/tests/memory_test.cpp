// What one pull holds, measured as it is held: every allocation the pull makes counts
// until it is freed (the test's IMAP server and cloud leave their own threads out).
#include <gtest/gtest.h>

#include <string>

#include "held_bytes.h"
#include "vorlix/json/json.h"
#include "vorlix/mail_pull/parse.h"
#include "vorlix/mail_pull/process_lease.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/mail_cloud.h"
#include "vorlix/testsupport/scripted_imap.h"

namespace vorlix::mail_pull {
namespace {

using namespace std::chrono_literals;
using testsupport::ImapCommand;
using testsupport::MailCloud;
using testsupport::Reply;
using testsupport::ScriptedImap;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Pulled {
  std::size_t held = 0;  // the most the pull held at once
  std::optional<std::string_view> status;
};

// One mailbox on its own servers. The first pull (a small message) lets each server's
// thread leave itself out; the message under test is pulled next, alone, and measured.
class MeasuredMailbox {
 public:
  MeasuredMailbox() {
    imap_.script([](const ImapCommand&) -> std::optional<testsupport::ImapAnswer> {
      held_bytes::leave_out_this_thread();
      return std::nullopt;
    });
    cloud_.on_ingest([](const json::Json&) -> std::optional<Reply> {
      held_bytes::leave_out_this_thread();
      return std::nullopt;
    });
    imap_.add_message(1, "Subject: first\r\nMessage-ID: <m1@x>\r\n\r\nbody\r\n");
  }

  Pulled pull(std::string raw, PullSettings settings) {
    EXPECT_EQ(run(settings), kStatusOk);
    imap_.add_message(2, std::move(raw));
    const auto before = held_bytes::live();
    held_bytes::reset_peak();
    Pulled pulled;
    pulled.status = run(settings);
    pulled.held = held_bytes::peak() - before;
    return pulled;
  }

  std::map<std::string, json::Json> messages() const { return cloud_.messages(); }

 private:
  std::optional<std::string_view> run(const PullSettings& settings) {
    MailboxLease lease;
    lease.lease_id = "lease-1";
    lease.binding_id = "binding-1";
    lease.owner_kind = "shop";
    lease.owner_id = "owner-1";
    lease.mailbox_address = "box@x.com";
    lease.username = "user";
    lease.password = "pass";
    lease.imap_host = "127.0.0.1";
    lease.imap_port = imap_.port();
    const IngestClient client(CloudAccess{cloud_client::Endpoint(cloud_.api()), "token-1"});
    return testsupport::block_on(
        process_lease(client, lease, std::make_shared<std::atomic<bool>>(false), settings, book_));
  }

  ScriptedImap imap_;
  MailCloud cloud_;
  std::shared_ptr<FailureBook> book_ = std::make_shared<FailureBook>();
};

// A header section of 2 MiB in shapes that cost the most per byte, beside a plain
// message of the same size: one pull holds the message, its ingest body and the few
// header values it reads, whatever the header's shape.
TEST(PullMemory, OnePullHoldsAboutTheMessageTwiceWhateverItsHeaderShape) {
  constexpr std::size_t kSection = 2u << 20;
  struct Case {
    const char* name;
    std::string headers;  // between the usual headers and the blank line
    std::string body;
  };
  const Case cases[] = {
      {"a plain message", "", repeat("0123456789abcdef\r\n", kSection / 18)},
      {"a References header of short ids", "References: " + repeat("a ", kSection / 2) + "\r\n", "body\r\n"},
      {"References ids on as many folded lines", "References: <r@x>\r\n" + repeat(" <r@x>\r\n", kSection / 8),
       "body\r\n"},
      {"one-letter header lines", repeat("a\r\n", kSection / 3), "body\r\n"},
      {"one-letter lines folded into one header", "X-A: a\r\n" + repeat(" a\r\n", kSection / 4), "body\r\n"},
  };
  PullSettings settings;
  settings.limits.command = 30s;
  for (const auto& c : cases) {
    MeasuredMailbox mailbox;
    const std::string raw = "Subject: big\r\nMessage-ID: <m2@x>\r\n" + c.headers + "\r\n" + c.body;
    const auto pulled = mailbox.pull(raw, settings);
    EXPECT_EQ(pulled.status, kStatusOk) << c.name;
    const auto kept = mailbox.messages();
    ASSERT_TRUE(kept.contains("m2@x")) << c.name;
    EXPECT_EQ(kept.at("m2@x")["rawMime"], raw) << c.name;
    // The message as read, its ingest body while that is written, and the header values
    // read (at most the header's read part, twice while a folded value grows), with room
    // for what the pull's own steps hold beside them.
    EXPECT_LE(pulled.held, 2 * raw.size() + 2 * kHeaderSectionRead + (1u << 20))
        << c.name << ": held " << pulled.held << " bytes for a message of " << raw.size();
  }
}

}  // namespace
}  // namespace vorlix::mail_pull
