/*
 * Drives the probe, wait, attach and start calls of the agent runtime against a fake gateway whose
 * mode a test can change between calls. A probe classifies one handshake, wait_ready repeats
 * probes until one is accepted or its limit runs out, and the attach calls take pid, port and
 * token from files in the runtime directory. Those files lie under a temporary home, so the home
 * has to be set up before the directory is asked for. Limits are a few hundred milliseconds where
 * running out of time is the expected result.
 */
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "gateway_scripts.h"
#include "vorlix/agent_runtime/attach_or_spawn.h"
#include "vorlix/agent_runtime/endpoint.h"
#include "vorlix/agent_runtime/health.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/refusing_port.h"
#include "vorlix/testsupport/signed_in.h"
#include "vorlix/testsupport/temp_home.h"
#include "put_file.h"

namespace vorlix::agent_runtime {
namespace {

using testing::put;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGateway;
using Mode = FakeGateway::Mode;

// Blocks until the asynchronous probe is done, so tests can compare plain outcomes. The default
// limit is generous: a slow machine should not turn another outcome into a timeout, and tests that
// expect one pass their own short limit.
ProbeOutcome probe(std::uint16_t port, std::string token, std::chrono::milliseconds limit = 30s) {
  return testsupport::block_on(probe_gateway(testsupport::run_time().blocking, port, std::move(token), limit));
}

TEST(HealthProbe, OnlyAGatewayThatAcceptsTheTokenIsHealthy) {
  FakeGateway gw("right-token");
  EXPECT_EQ(probe(gw.port(), "right-token"), ProbeOutcome::healthy);
  EXPECT_EQ(probe(gw.port(), "wrong-token"), ProbeOutcome::token_refused);
  gw.set_mode(Mode::not_json);
  EXPECT_EQ(probe(gw.port(), "right-token"), ProbeOutcome::bad_reply) << "an HTML page is no handshake";
  gw.set_mode(Mode::silent);
  // In silent mode no verdict arrives, so the probe ends by its own limit; with the default this
  // line would take 30 seconds.
  EXPECT_EQ(probe(gw.port(), "right-token", 300ms), ProbeOutcome::timeout);
  testsupport::RefusingPort closed;
  EXPECT_EQ(probe(static_cast<std::uint16_t>(closed.port()), "right-token"), ProbeOutcome::unreachable);
}

TEST(HealthProbe, AGatewayThatNeverAnswersTheUpgradeTimesOut) {
  FakeGateway gw("t");
  // Stalls one step earlier than silent mode does: the upgrade itself goes unanswered, so the
  // limit has to cover connecting as well as waiting for a reply.
  gw.peer.stall_handshake();
  EXPECT_EQ(probe(gw.port(), "t", 300ms), ProbeOutcome::timeout);
}

TEST(WaitReady, EndsAtTheFirstAcceptedHandshake) {
  FakeGateway gw("t");
  gw.set_mode(Mode::refuse_all);
  auto rt = testsupport::run_time();
  // The gateway starts accepting after a few refusals.
  std::atomic<bool> stop{false};
  // Polls until the gateway has recorded three messages, then lets handshakes through. The stop
  // flag ends the loop even if wait_ready gives up early; without it the join below could wait
  // forever.
  std::thread switcher([&] {
    while (!stop && gw.peer.received().size() < 3) std::this_thread::sleep_for(5ms);
    gw.set_mode(Mode::normal);
  });
  // The refusals must not end the wait: wait_ready pauses 10ms and probes again, well inside the
  // 120s limit.
  auto ready = testsupport::block_on(wait_ready(rt, gw.port(), "t", 120s, {.probe = 30s, .pause = 10ms}));
  stop = true;
  // The thread holds references to gw and stop, and destroying a joinable std::thread terminates
  // the process, so it is joined before any check.
  switcher.join();
  EXPECT_TRUE(ready) << ready.error().display();
  // One accepted handshake in total shows that wait_ready returns on the first success and does
  // not connect again to confirm it.
  EXPECT_EQ(gw.accepted(), 1);
}

TEST(WaitReady, FailsWithTheLimitInItsText) {
  FakeGateway gw("t");
  auto rt = testsupport::run_time();
  // The token stays wrong, so only the overall 300ms limit can end the retries; a single probe
  // would be allowed 30s.
  auto refused = testsupport::block_on(wait_ready(rt, gw.port(), "wrong", 300ms, {.probe = 30s, .pause = 10ms}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RuntimeErrc::health_probe_failed);
  EXPECT_EQ(refused.error().display(), "openclaw runtime token mismatch / health probe failed: /_health not 2xx within 300ms");
  // At least one upgrade reached the gateway, so the failure comes from refused handshakes and not
  // from a gateway that was never contacted.
  EXPECT_GE(gw.peer.upgrade_targets().size(), 1u);

  testsupport::RefusingPort closed;
  // A refused connection is retried like a refused token and ends in the same error kind once
  // 200ms have passed.
  auto nobody = testsupport::block_on(
      wait_ready(rt, static_cast<std::uint16_t>(closed.port()), "t", 200ms, {.probe = 30s, .pause = 10ms}));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, RuntimeErrc::health_probe_failed);
}

// Whole seconds stay in seconds even above a minute (300s, not 5m), fractions lose their trailing
// zeros (1500ms gives 1.5s), and values below one second are given in milliseconds.
TEST(WaitReady, DurationTexts) {
  EXPECT_EQ(duration_text(30s), "30s");
  EXPECT_EQ(duration_text(300s), "300s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(500ms), "500ms");
  EXPECT_EQ(duration_text(1250ms), "1.25s");
}

TEST(AttachExisting, OnlyToAGatewayThatProvesItsToken) {
  testsupport::TempHome home;
  const auto dir = vorlix_runtime_dir().value();
  FakeGateway gw("tok");
  testing::ListeningGateway holder(home.path() / "gateway", gw.port());
  ASSERT_GT(holder.pid(), 0);
  auto rt = testsupport::run_time();
  auto attach = [&] { return testsupport::block_on(try_attach_existing(rt)); };

  auto none = attach();
  ASSERT_FALSE(none) << "no runtime files";
  EXPECT_EQ(none.error().kind, RuntimeErrc::no_runtime_available);

  put(dir / kPidFile, std::to_string(holder.pid()));
  // Blanks around the number and a leading plus sign are accepted; the attach below must still
  // find the right port.
  put(dir / kPortFile, " \n+" + std::to_string(gw.port()) + "\n ");
  put(dir / kTokenFile, "tok\n");
  auto found = attach();
  ASSERT_TRUE(found) << found.error().display();
  // The token file held a trailing newline, yet the endpoint carries the bare "tok". The version
  // is empty.
  EXPECT_EQ(*found, OpenclawEndpoint::make(gw.port(), "tok", ""));
  EXPECT_EQ(json::dump_compact(found->to_json()),
            "{\"base_url\":\"http://127.0.0.1:" + std::to_string(gw.port()) + "\",\"ws_url\":\"ws://127.0.0.1:" +
                std::to_string(gw.port()) + "\",\"token\":\"tok\",\"version\":\"\"}");

  // A token the gateway does not hold, an unusable port file, a token file of white space.
  put(dir / kTokenFile, "stale");
  EXPECT_EQ(attach().error().kind, RuntimeErrc::no_runtime_available);
  // One below zero, one above the largest 16-bit port 65535, and no number at all. The token is
  // put right again each time, so the port file alone causes the failure.
  for (const std::string port : {"-1", "65536", "port"}) {
    put(dir / kTokenFile, "tok");
    put(dir / kPortFile, port);
    EXPECT_EQ(attach().error().kind, RuntimeErrc::no_runtime_available) << port;
  }
  // Counted before the blank token is tried. The port file is made valid again, so an unchanged
  // count means that the blank token stopped the attempt, not a bad port.
  const auto upgrades = gw.peer.upgrade_targets().size();
  put(dir / kPortFile, std::to_string(gw.port()));
  put(dir / kTokenFile, " \n\t");
  EXPECT_EQ(attach().error().kind, RuntimeErrc::no_runtime_available);
  EXPECT_EQ(gw.peer.upgrade_targets().size(), upgrades) << "no request without a token";

  // Slower than the probe's limit.
  put(dir / kTokenFile, "tok");
  gw.set_mode(Mode::silent);
  // A probe that times out is reported as no runtime available, the same kind as missing files.
  auto slow = testsupport::block_on(try_attach_existing(rt, {.probe = 200ms}));
  EXPECT_EQ(slow.error().kind, RuntimeErrc::no_runtime_available);
}

// A healthy gateway is taken only when its recorded owner is this very user key; a key
// without an organisation is no reason to take another user's gateway. Otherwise the
// start goes on to a gateway of the user's own (here the runtime cannot be had).
TEST(AttachOrSpawn, OnlyToAGatewayWhoseRecordedOwnerIsThisUser) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;  // the recorded owner, if any
    std::string user_key;
    bool attaches;
  };
  // The keys are compared whole: "u1:e2" and "u1:" share the subject u1 and still do not match.
  const Case cases[] = {
      {"the same user, with an organisation", "u1:e1", "u1:e1", true},
      {"the same user, without one", "u1:", "u1:", true},
      {"another user of the organisation", "u2:e1", "u1:e1", false},
      {"another user, this key without an organisation", "u2:", "u1:", false},
      {"another organisation of the same subject", "u1:e2", "u1:", false},
      {"no recorded owner", std::nullopt, "u1:", false},
  };
  auto rt = testsupport::run_time();
  for (const auto& c : cases) {
    // Each case gets a fresh home, so a user key file written by one case cannot be found by the
    // next.
    testsupport::TempHome home;
    ASSERT_TRUE(testsupport::store_signed_in_session(c.user_key));
    FakeGateway gw("tok");
    testing::ListeningGateway holder(home.path() / "gateway", gw.port());
    ASSERT_GT(holder.pid(), 0);
    const auto dir = vorlix_runtime_dir().value();
    put(dir / kPidFile, std::to_string(holder.pid()));
    put(dir / kPortFile, std::to_string(gw.port()));
    put(dir / kTokenFile, "tok");
    // Without a recorded owner the file is absent, not empty.
    if (c.owner) put(dir / kUserKeyFile, *c.owner);
    // Nothing is expected to answer on loopback port 1, so a start that goes past attaching fails
    // while fetching the runtime.
    SpawnOpts opts{"jwt", "http://127.0.0.1:1", c.user_key, std::nullopt};
    CoordinatorSettings settings;
    settings.attach_health.probe = 30s;
    auto got = testsupport::block_on(attach_or_spawn(rt, std::move(opts), settings));
    if (c.attaches) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_TRUE(std::holds_alternative<OpenclawEndpoint>(*got)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": attached to another user's gateway";
      // The install kind shows that the start moved on to a gateway of its own; a refusal that
      // merely ended the call would carry another kind.
      EXPECT_EQ(got.error().kind, RuntimeErrc::install) << c.name << ": " << got.error().display();
    }
  }
}

}  // namespace
}  // namespace vorlix::agent_runtime
