// DevTools client costs on one headless chromium, in one run:
//   BM_CdpEvalRoundTrip         Runtime.evaluate on a page session through our client
//   BM_PlaywrightEvalRoundTrip  the same request through playwright-core's CDP session
//   BM_CdpProcessInfoRoundTrip  SystemInfo.getProcessInfo on the browser session, ours
//   BM_PlaywrightProcessInfo    the same through playwright-core's browser CDP session
//   BM_ProveInstance            capture + verify_process: the proof a launch waits for
//   BM_RawEvalRoundTrip         the same Runtime.evaluate through a plain blocking
//                               WebSocket client (Beast, synchronous): the floor
// playwright-core's times are taken by its own script (bench/cdp_bench.mjs) before ours
// and fed in as manual times, so both sides measure the round trip alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"

namespace {

namespace asio = boost::asio;
namespace cdp = vorlix::cdp;
using vorlix::json::Json;
using vorlix::testsupport::block_on;

// The run time's pool for blocking calls.
asio::any_io_executor blocking() { return vorlix::testsupport::run_time().blocking; }

constexpr int kIterations = 200;          // per repetition, both sides
constexpr int kPlaywrightSamples = 2000;  // enough for 9 repetitions of kIterations

struct Samples {
  std::vector<double> page, browser;  // seconds
  std::size_t page_at = 0, browser_at = 0;
  std::string error;
};

Samples playwright_samples(int port) {
  Samples out;
  auto run = vorlix::process::command("node")
                 .args({VORLIX_CDP_BENCH_MJS, std::to_string(port), std::to_string(kPlaywrightSamples)})
                 .current_dir(VORLIX_FRONTEND_DIR)
                 .output(64 << 20, std::chrono::minutes(10));
  if (!run || !run->success()) {
    out.error = "playwright-core side failed: " + (run ? run->stderr_text : run.error().message);
    return out;
  }
  auto parsed = vorlix::json::parse(run->stdout_text);
  if (!parsed) {
    out.error = "playwright-core side printed no JSON";
    return out;
  }
  for (const auto& ns : parsed->at("page")) out.page.push_back(ns.get<double>() / 1e9);
  for (const auto& ns : parsed->at("browser")) out.browser.push_back(ns.get<double>() / 1e9);
  return out;
}

void manual(benchmark::State& state, const std::vector<double>& samples, std::size_t& at, const std::string& error) {
  if (!error.empty() || samples.empty()) {
    state.SkipWithError(error.empty() ? "no samples" : error.c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(samples[at++ % samples.size()]);
}

// The whole timed loop runs inside one coroutine, so nothing but the exchange is timed.
void round_trips(benchmark::State& state, std::string endpoint, std::string method, Json params) {
  block_on(
      [](benchmark::State& state, std::string endpoint, std::string method, Json params) -> asio::awaitable<void> {
        auto session = co_await cdp::cdp_connect(blocking(), endpoint);
        if (!session) {
          state.SkipWithError(session.error().message().c_str());
          co_return;
        }
        for (int i = 0; i < 50; ++i) co_await cdp::send_recv(*session, method, params);  // warm-up, as the other side
        for (auto _ : state) {
          auto reply = co_await cdp::send_recv(*session, method, params);
          if (!reply) state.SkipWithError(reply.error().message().c_str());
        }
        co_await cdp::close(std::move(*session));
      }(state, std::move(endpoint), std::move(method), std::move(params)));
}

// The floor: one blocking connection, the request written and its reply read as bytes
// (events in between skipped by their missing id), nothing else.
void raw_round_trips(benchmark::State& state, const std::string& endpoint, const std::string& request) {
  namespace beast = boost::beast;
  auto url = boost::urls::parse_uri(endpoint);
  if (!url) {
    state.SkipWithError("bad endpoint");
    return;
  }
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  auto found = resolver.resolve(std::string(url->host()), std::string(url->port()), ec);
  if (!ec) asio::connect(ws.next_layer(), found, ec);
  if (!ec) ws.handshake(std::string(url->host()) + ":" + std::string(url->port()), std::string(url->encoded_path()), ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  ws.text(true);
  beast::flat_buffer buffer;
  auto once = [&] {
    ws.write(asio::buffer(request), ec);
    while (!ec) {
      buffer.clear();
      ws.read(buffer, ec);
      const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (got.starts_with("{\"id\":1,")) break;
    }
    return !ec;
  };
  for (int i = 0; i < 50; ++i) once();  // warm-up, as the other sides
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  ws.close(beast::websocket::close_code::normal, ec);
}

void prove(benchmark::State& state, const vorlix::testsupport::Chromium& browser) {
  block_on([](benchmark::State& state, std::string address, std::uint32_t pid) -> asio::awaitable<void> {
    for (auto _ : state) {
      auto instance = co_await cdp::BrowserInstance::capture(blocking(), cdp::HttpClient{}, address);
      if (!instance) {
        state.SkipWithError(instance.error().message().c_str());
        co_return;
      }
      if (auto proven = co_await instance->verify_process(blocking(), pid); !proven)
        state.SkipWithError(proven.error().message().c_str());
    }
  }(state, browser.address(), static_cast<std::uint32_t>(browser.pid())));
}

std::optional<std::string> browser_ws(const vorlix::testsupport::Chromium& browser) {
  auto endpoint = block_on(cdp::endpoint(blocking(), cdp::HttpClient{}, browser.base()));
  return endpoint ? std::optional(*endpoint) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vorlix::testsupport::Chromium browser;
  if (!browser.ok()) {
    std::fprintf(stderr, "cdp_bench: %s\n", browser.error().c_str());
    return 1;
  }
  auto page = block_on(cdp::resolve_cdp_ws_url(blocking(), browser.base()));
  auto browser_endpoint = browser_ws(browser);
  if (!page || !browser_endpoint) {
    std::fprintf(stderr, "cdp_bench: the browser's endpoints were not found\n");
    return 1;
  }
  Samples playwright = playwright_samples(browser.port());

  const Json eval_params = {
      {"expression", "1 + 1"}, {"awaitPromise", true}, {"returnByValue", true}, {"timeout", 10000}};
  benchmark::RegisterBenchmark("BM_CdpEvalRoundTrip",
                               [&](benchmark::State& s) { round_trips(s, *page, "Runtime.evaluate", eval_params); })
      ->Iterations(kIterations)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      "BM_PlaywrightEvalRoundTrip",
      [&](benchmark::State& s) { manual(s, playwright.page, playwright.page_at, playwright.error); })
      ->Iterations(kIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      "BM_CdpProcessInfoRoundTrip",
      [&](benchmark::State& s) { round_trips(s, *browser_endpoint, "SystemInfo.getProcessInfo", Json::object()); })
      ->Iterations(kIterations)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      "BM_PlaywrightProcessInfo",
      [&](benchmark::State& s) { manual(s, playwright.browser, playwright.browser_at, playwright.error); })
      ->Iterations(kIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  const std::string raw_eval = Json{{"id", 1}, {"method", "Runtime.evaluate"}, {"params", eval_params}}.dump();
  benchmark::RegisterBenchmark("BM_RawEvalRoundTrip", [&](benchmark::State& s) { raw_round_trips(s, *page, raw_eval); })
      ->Iterations(kIterations)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ProveInstance", [&](benchmark::State& s) { prove(s, browser); })
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
