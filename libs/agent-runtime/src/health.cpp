/*
 * Checks that a gateway on a loopback port answers and accepts a token, by running a short
 * WebSocket exchange with it. probe_gateway opens the connection and hands it to handshake, which
 * reads through next_frame and reduces each way the exchange can end to one ProbeOutcome.
 * wait_ready repeats whole probes, each on a new connection, until one is healthy, its limit has
 * passed or its pause is cut short.
 */
#include "vorlix/agent_runtime/health.h"

#include <fmt/format.h>

#include "vorlix/cdp/websocket.h"
#include "vorlix/json/json.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Sent as the id of the connect request and matched against the id of incoming "res" frames, so
// both places must use the same value.
constexpr char kConnectId[] = "vorlix-health";

// The connect request of a control client that only checks the token.
std::string connect_request(const std::string& token) {
  json::Json params = {
      {"minProtocol", 3},
      {"maxProtocol", 3},
      {"client", {{"id", "cli"}, {"version", "1.0.0"}, {"platform", "linux"}, {"mode", "probe"}}},
      {"role", "operator"},
      {"scopes", json::Json::array()},
      {"caps", json::Json::array()},
      {"auth", {{"token", token}}},
  };
  json::Json frame = {{"type", "req"}, {"id", kConnectId}, {"method", "connect"}, {"params", std::move(params)}};
  return json::dump_compact(frame);
}

// The next text frame as JSON; an outcome when the exchange is over without one.
asio::awaitable<std::variant<json::Json, ProbeOutcome>> next_frame(cdp::WebSocket& ws, Clock::time_point deadline) {
  // Only a binary frame goes round again. The deadline is an absolute time, so skipped frames do
  // not restart the clock.
  for (;;) {
    auto in = co_await ws.next(deadline);
    switch (in.kind) {
      case cdp::Incoming::Kind::text: {
        auto parsed = json::parse(in.payload, {.duplicates = json::Duplicates::last_wins});
        // Callers look members up by name, so valid JSON that is not an object, such as an array,
        // ends the probe here.
        if (!parsed || !parsed->is_object()) co_return ProbeOutcome::bad_reply;
        co_return std::move(*parsed);
      }
      case cdp::Incoming::Kind::binary: continue;
      case cdp::Incoming::Kind::timeout: co_return ProbeOutcome::timeout;
      case cdp::Incoming::Kind::too_large: co_return ProbeOutcome::bad_reply;
      case cdp::Incoming::Kind::close:
      case cdp::Incoming::Kind::end:
      case cdp::Incoming::Kind::error: co_return ProbeOutcome::unreachable;
    }
  }
}

// Runs in two phases, and the token leaves only in the second. Before the challenge, other events
// are skipped but a frame that is not an event ends the probe as bad_reply. After the request,
// anything except the "res" with our id is skipped, so late events do no harm.
asio::awaitable<ProbeOutcome> handshake(cdp::WebSocket& ws, std::string token, Clock::time_point deadline) {
  // The gateway speaks first: a challenge, answered by the connect request.
  for (;;) {
    auto frame = co_await next_frame(ws, deadline);
    if (auto* outcome = std::get_if<ProbeOutcome>(&frame)) co_return *outcome;
    const auto& f = std::get<json::Json>(frame);
    if (json::text_member(f, "type") != "event") co_return ProbeOutcome::bad_reply;
    if (json::text_member(f, "event") == "connect.challenge") break;
  }
  auto request = connect_request(token);
  if (auto sent = co_await ws.send_text(std::move(request)); !sent) co_return ProbeOutcome::unreachable;
  for (;;) {
    auto frame = co_await next_frame(ws, deadline);
    if (auto* outcome = std::get_if<ProbeOutcome>(&frame)) co_return *outcome;
    const auto& f = std::get<json::Json>(frame);
    if (json::text_member(f, "type") != "res" || json::text_member(f, "id") != kConnectId) continue;
    const auto* ok = json::member(f, "ok");
    // The type is tested before get<bool>() runs; a missing or non-boolean "ok" is a malformed
    // reply, not a refusal.
    if (ok == nullptr || !ok->is_boolean()) co_return ProbeOutcome::bad_reply;
    // Any refusal counts as token_refused; the reason the gateway may give is not read.
    if (!ok->get<bool>()) co_return ProbeOutcome::token_refused;
    if (json::text_member(json::member_or_null(f, "payload"), "type") != "hello-ok") co_return ProbeOutcome::bad_reply;
    co_return ProbeOutcome::healthy;
  }
}

}  // namespace

asio::awaitable<ProbeOutcome> probe_gateway(asio::any_io_executor blocking, std::uint16_t port, std::string token,
                                            std::chrono::milliseconds limit) {
  // Taken before the connect, so time spent connecting is lost to the reads: with a limit of 2000
  // ms and a connect of 1500 ms, at most 500 ms remain. Connect and send are each also given the
  // full limit as their own cap.
  const auto deadline = Clock::now() + limit;
  cdp::SocketLimits socket_limits;
  socket_limits.connect = limit;
  socket_limits.send = limit;
  socket_limits.max_message = std::size_t{4} << 20;
  auto url = fmt::format("ws://127.0.0.1:{}", port);
  auto opened = co_await cdp::WebSocket::connect(blocking, std::move(url), socket_limits);
  // A failed connect is sorted by the clock alone: at or past the deadline it is a timeout, before
  // it unreachable.
  if (!opened) co_return Clock::now() >= deadline ? ProbeOutcome::timeout : ProbeOutcome::unreachable;
  auto outcome = co_await handshake(*opened, std::move(token), deadline);
  // After a time-out a read is still under way: the connection is dropped, not closed.
  if (outcome != ProbeOutcome::timeout) co_await opened->close_now();
  co_return outcome;
}

asio::awaitable<RuntimeStatus> wait_ready(runtime::RunTime rt, std::uint16_t port, std::string token,
                                          std::chrono::milliseconds limit, HealthLimits limits) {
  const auto start = Clock::now();
  for (;;) {
    // The limit is tested only between probes, so a probe begun just before it still runs under
    // limits.probe, and the total wait can exceed the limit. A limit of zero fails without
    // probing.
    if (Clock::now() - start >= limit) {
      co_return runtime_error(RuntimeErrc::health_probe_failed,
                              fmt::format("/_health not 2xx within {}", duration_text(limit)));
    }
    // Every other outcome, token_refused included, is retried until the limit. The token is passed
    // as a copy because the next round needs it again.
    if (co_await probe_gateway(rt.blocking, port, token, limits.probe) == ProbeOutcome::healthy) co_return RuntimeStatus{};
    if (!co_await runtime::sleep_for(limits.pause)) {
      co_return runtime_error(RuntimeErrc::health_probe_failed, "cancelled");
    }
  }
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps the place value: 1050 gives "050", trimmed to "05", hence
  // "1.05s", and 1500 gives "1.5s". Whole seconds have returned already, so a nonzero digit
  // remains to stop the trimming.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace vorlix::agent_runtime
