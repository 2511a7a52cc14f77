// The lease, ingest and heartbeat calls on the wire, against the loopback cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vorlix/mail_pull/cloud.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::mail_pull {
namespace {

using testsupport::block_on;
using testsupport::FakeCloud;
using testsupport::Reply;

const std::string kPath = "/api/v1/connect/client/email/";

CloudAccess access(const FakeCloud& cloud, std::string token = "tok", std::string suffix = "") {
  return CloudAccess{cloud_client::Endpoint(cloud.base() + "/api/v1" + suffix), std::move(token)};
}

std::string lease_json(const std::string& id, bool with_tls = true) {
  return R"({"leaseId":")" + id +
         R"(","bindingId":"b","ownerKind":"k","ownerId":"o","mailboxAddress":"m","username":"u","password":"p",)"
         R"("imapHost":"h","imapPort":143)" +
         std::string(with_tls ? R"(,"useTls":false})" : "}");
}

TEST(LeaseCalls, ClaimSendsItsBodyWithTheBearerAndReadsTheLeases) {
  for (const std::string suffix : {"", "/", "///"}) {
    FakeCloud cloud;
    cloud.on("POST", kPath + "lease/claim", Reply::json(200, "[" + lease_json("l1") + "," + lease_json("l2") + "]"));
    auto leases = block_on(LeaseApi(access(cloud, "tok", suffix)).claim("seller-h-1", 20));
    ASSERT_TRUE(leases) << suffix << ": " << leases.error().message;
    ASSERT_EQ(leases->size(), 2u);
    EXPECT_EQ((*leases)[1].lease_id, "l2");
    auto sent = cloud.requests_to(kPath + "lease/claim");
    ASSERT_EQ(sent.size(), 1u) << suffix;
    EXPECT_EQ(sent[0].body, R"({"domain":"seller","holder":"seller-h-1","max":20})");
    EXPECT_EQ(sent[0].headers["authorization"], "Bearer tok");
    EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  }
}

TEST(LeaseCalls, FailuresNameTheActionAndWhatWentWrong) {
  struct Case {
    const char* name;
    std::string action;
    Reply reply;
    std::string error;  // a prefix of the text
  };
  const Case cases[] = {
      {"claim 204 without a body", "claim", Reply::json(204, ""), "claim 响应解析失败: EOF while parsing"},
      {"claim busy", "claim", Reply{409, "busy", {{"Content-Type", "text/plain"}}}, "claim 返回 409: busy"},
      {"a lease without useTls fails the claim", "claim",
       Reply::json(200, "[" + lease_json("l1") + "," + lease_json("l2", false) + "]"),
       "claim 响应解析失败: missing field `useTls`"},
      {"renew without renewed", "renew", Reply::json(200, "{}"), "renew 响应解析失败: missing field `renewed`"},
      {"renew refused", "renew", Reply::json(500, "down"), "renew 返回 500: down"},
      {"release refused", "release", Reply::json(403, "no"), "release 返回 403: no"},
      {"claim unanswered", "claim", Reply{.drop = true}, "claim: "},
  };
  for (const auto& c : cases) {
    FakeCloud cloud;
    cloud.on("POST", kPath + "lease/" + c.action, c.reply);
    const LeaseApi api(access(cloud));
    std::string error;
    if (c.action == "claim") {
      auto r = block_on(api.claim("h", 20));
      ASSERT_FALSE(r) << c.name;
      error = r.error().message;
    } else if (c.action == "renew") {
      auto r = block_on(api.renew("h", {"l1"}));
      ASSERT_FALSE(r) << c.name;
      error = r.error().message;
    } else {
      auto r = block_on(api.release("h", {"l1"}));
      ASSERT_FALSE(r) << c.name;
      error = r.error().message;
    }
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
  }
}

TEST(LeaseCalls, RenewAndReleaseAnswers) {
  FakeCloud cloud;
  cloud.on("POST", kPath + "lease/renew", Reply::json(200, R"({"renewed":[],"other":1})"));
  cloud.on("POST", kPath + "lease/release", Reply{200, "not json at all", {{"Content-Type", "text/plain"}}});
  const LeaseApi api(access(cloud));
  auto renewed = block_on(api.renew("h", {"l1", "l2"}));
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_TRUE(renewed->empty());
  EXPECT_EQ(cloud.requests_to(kPath + "lease/renew")[0].body, R"({"holder":"h","leaseIds":["l1","l2"]})");
  EXPECT_TRUE(block_on(api.release("h", {"l1"})));
  EXPECT_TRUE(block_on(LeaseApi(access(cloud)).claim("h", 20)).error().message.starts_with("claim 返回 404"));
}

TEST(IngestCalls, PayloadLeavesOutWhatTheMessageLacks) {
  MailboxLease lease;
  lease.owner_kind = "shop";
  lease.owner_id = "o1";
  FetchedEmail bare;
  bare.from_address = "a@x";
  bare.to_address = "b@x";
  bare.subject = "s";
  bare.message_id = "id";
  bare.received_at = "2024-03-05T14:07:00+08:00";
  bare.raw_mime = "raw";
  EXPECT_EQ(build_ingest_payload(lease, bare).to_json().dump(),
            R"({"ownerKind":"shop","ownerId":"o1","fromAddress":"a@x","toAddress":"b@x","subject":"s","rawMime":"raw",)"
            R"("messageId":"id","receivedAt":"2024-03-05T14:07:00+08:00"})");
  auto full = bare;
  full.from_name = "Ann";
  full.in_reply_to = "p";
  full.references = {"r1", "r2"};
  EXPECT_EQ(build_ingest_payload(lease, full).to_json().dump(),
            R"({"ownerKind":"shop","ownerId":"o1","fromAddress":"a@x","fromName":"Ann","toAddress":"b@x","subject":"s",)"
            R"("rawMime":"raw","messageId":"id","inReplyTo":"p","references":["r1","r2"],)"
            R"("receivedAt":"2024-03-05T14:07:00+08:00"})");
}

// A message's cost is the length of its ingest body as sent, escapes included, whatever
// its content; moving the message into its payload writes the same body as copying it.
TEST(IngestCalls, AMessageCostsWhatItsBodyWeighsAndMovingItWritesTheSameBody) {
  MailboxLease lease;
  lease.owner_kind = "shop";
  lease.owner_id = "o1";
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain text with line ends", "Subject: s\r\n\r\n" + std::string(10'000, 'a') + "\r\n"},
      {"quotes and backslashes", std::string(5'000, '"') + std::string(5'000, '\\')},
      {"control characters", std::string(5'000, '\x01') + std::string(100, '\t')},
      {"replacement characters", std::string(3'000, 'x') + "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    FetchedEmail message;
    message.uid = 7;
    message.from_address = "a@x";
    message.from_name = "Ann \"A\"";
    message.to_address = "b@x";
    message.subject = "s\ttab";
    message.message_id = "id";
    message.in_reply_to = "p";
    message.references = {"r1", "r2"};
    message.received_at = "2024-03-05T14:07:00+08:00";
    message.raw_mime = c.raw;
    const auto copied = json::dump_compact(build_ingest_payload(lease, message).to_json());
    const auto cost = ingest_size(message);
    EXPECT_GE(cost + lease.owner_kind.size() + lease.owner_id.size(), copied.size()) << c.name;
    EXPECT_LE(cost, copied.size() + 64) << c.name;
    auto moved_from = message;
    EXPECT_EQ(json::dump_compact(build_ingest_payload(lease, std::move(moved_from)).to_json()), copied) << c.name;
    EXPECT_EQ(json::dump_compact(build_ingest_payload(lease, message).to_json()), copied) << c.name;
  }
}

TEST(IngestCalls, ErrorsByKind) {
  FakeCloud cloud;
  cloud.on("POST", kPath + "ingest", Reply{500, "oops", {{"Content-Type", "text/plain"}}});
  auto unconfigured = block_on(IngestClient(access(cloud, "")).ingest_email({}));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().debug(), "NotConfigured");
  EXPECT_TRUE(cloud.requests().empty());

  auto refused = block_on(IngestClient(access(cloud)).ingest_email({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), R"(Server(500, "oops"))");
  EXPECT_FALSE(refused.error().refuses_message());

  cloud.on("POST", kPath + "ingest", Reply{.drop = true});
  auto lost = block_on(IngestClient(access(cloud)).ingest_email({}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, IngestErrc::http);
  EXPECT_TRUE(lost.error().debug().starts_with("Http(\""));
}

// A large message on a slow link comes through as long as it keeps moving, however much
// longer than the limit that takes; a cloud that stops taking it in, or never answers,
// ends the ingest once nothing has moved for the limit.
TEST(IngestCalls, ALargeMessageOnASlowLinkComesThroughAndAStalledCloudTimesOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds read_gap;  // between reads of 64 KiB; 0: as fast as it can
    bool answers;
    bool comes_through;
  };
  const Case cases[] = {
      {"a cloud reading slowly", std::chrono::milliseconds(25), true, true},
      {"a cloud that stops reading", std::chrono::hours(1), true, false},
      {"a cloud that never answers", std::chrono::milliseconds(0), false, false},
  };
  constexpr auto kLimit = std::chrono::seconds(2);
  IngestEmailPayload payload;
  payload.owner_kind = "shop";
  payload.owner_id = "o1";
  payload.message_id = "big@x";
  payload.raw_mime = std::string(8u << 20, 'm');
  for (const auto& c : cases) {
    FakeCloud cloud;
    cloud.read_bodies_slowly(c.read_gap);
    cloud.on("POST", kPath + "ingest", c.answers ? Reply::json(200, "{}") : Reply{.hang = true});
    const IngestClient client(access(cloud), CloudLimits{.ingest = kLimit});
    const auto start = std::chrono::steady_clock::now();
    auto sent = block_on(client.ingest_email(payload));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.comes_through) {
      ASSERT_TRUE(sent) << c.name << ": " << sent.error().debug();
      ASSERT_EQ(cloud.requests_to(kPath + "ingest").size(), 1u) << c.name;
      EXPECT_EQ(json::parse(cloud.requests_to(kPath + "ingest")[0].body)->at("rawMime"), *payload.raw_mime) << c.name;
      EXPECT_GT(took, kLimit) << c.name << ": the upload did not outlast the limit";
    } else {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().kind, IngestErrc::http) << c.name << ": " << sent.error().debug();
      EXPECT_LT(took, std::chrono::seconds(60)) << c.name;
    }
  }
}

TEST(IngestCalls, OnlyRefusalsOfTheMessageItselfCountAgainstIt) {
  struct Case {
    std::uint16_t status;
    bool refuses;
  };
  const Case cases[] = {{400, true}, {413, true}, {422, true}, {401, false}, {403, false},
                        {408, false}, {429, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    EXPECT_EQ((IngestError{IngestErrc::server, c.status, ""}.refuses_message()), c.refuses) << c.status;
  }
  EXPECT_FALSE((IngestError{IngestErrc::http, 0, "x"}.refuses_message()));
  EXPECT_FALSE((IngestError{IngestErrc::not_configured}.refuses_message()));
}

TEST(IngestCalls, HeartbeatSendsAtMostFiftyItemsAndAnEmptyListAsSuch) {
  FakeCloud cloud;
  cloud.on("PUT", kPath + "heartbeat", Reply::json(200, "{}"));
  const IngestClient client(access(cloud));
  std::vector<MailboxStatusItem> items;
  for (int i = 0; i < 51; ++i) items.push_back({"b" + std::to_string(i), "ok"});
  ASSERT_TRUE(block_on(client.heartbeat_with_status("shop", "o1", items)));
  ASSERT_TRUE(block_on(client.heartbeat_with_status("shop", "o1", {})));
  auto sent = cloud.requests_to(kPath + "heartbeat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  auto first = json::parse(sent[0].body);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["mailboxStatus"].size(), 50u);
  EXPECT_EQ((*first)["mailboxStatus"].back()["bindingId"], "b49");
  EXPECT_EQ(sent[1].body, R"({"ownerKind":"shop","ownerId":"o1","mailboxStatus":[]})");
}

}  // namespace
}  // namespace vorlix::mail_pull
