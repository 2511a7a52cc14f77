// Readiness of a browser just started: its DevTools port answering, and the account's
// proxy accepting connections.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "vorlix/http/client.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::launch {

namespace asio = boost::asio;

namespace {

// Until `heard` is woken or `pause` has passed; false when the caller is cancelled.
asio::awaitable<bool> wake_or_pause(runtime::Wakeup& heard, std::chrono::steady_clock::duration pause) {
  // A wake and a pause that simply ran out both count as true, so the result of with_timeout is
  // dropped: either way the caller's next step is another probe. Only a thrown system_error ends
  // the waiting.
  try {
    co_await runtime::with_timeout(heard.wait(), pause);
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

}  // namespace

// Runs the same probe loop as wait_for_cdp_reply and keeps only whether a reply came; a caller
// that needs its status or body awaits the other one.
asio::awaitable<bool> wait_for_cdp_ready(runtime::RunTime rt, std::uint16_t port, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds retry) {
  co_return (co_await wait_for_cdp_reply(rt, port, limit, retry)).has_value();
}

asio::awaitable<std::optional<http::Response>> wait_for_cdp_reply(runtime::RunTime rt, std::uint16_t port,
                                                                  std::chrono::milliseconds limit,
                                                                  std::chrono::milliseconds retry,
                                                                  std::shared_ptr<runtime::Wakeup> heard) {
  // Fixed once, so probes and pauses all draw on the same limit instead of each round starting a
  // new one.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The version reply is a few hundred bytes.
  http::Request request{.url = fmt::format("http://127.0.0.1:{}/json/version", port),
                        .timeout = limit,
                        .max_body = http::BodyCap{1 << 20}};
  // The address is this machine's own loopback; a proxy would look for the port on its own side.
  request.proxy = http::Proxy::off;
  while (true) {
    // The cast cuts to whole milliseconds: 0.4 ms left becomes 0 and ends the wait here, so no
    // request starts with a zero timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    // A port that accepts the connection but stays silent can thus use up what is left of the
    // limit, but not more.
    request.timeout = left;
    auto get = [request] { return http::send(request); };
    auto answer = co_await runtime::on_blocking(rt.blocking, std::move(get));
    if (answer && answer->ok()) co_return std::move(*answer);
    if (heard) {
      // The browser says when it listens: the next probe follows that at once, and the
      // pause is only the backstop of a browser that never says it.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return std::nullopt;
      // The pause is cut to the time left: with 300 ms left and a retry of 1000 ms it lasts 300 ms
      // at most, and the check at the top of the loop then ends the wait.
      if (!co_await wake_or_pause(*heard, std::min<std::chrono::steady_clock::duration>(retry, deadline - now))) {
        co_return std::nullopt;
      }
      continue;
    }
    // Without a wakeup, a pause that would reach the deadline is not begun: with 150 ms left and a
    // retry of 200 ms the answer is given at once.
    if (std::chrono::steady_clock::now() + retry >= deadline) co_return std::nullopt;
    if (!co_await runtime::sleep_for(retry)) co_return std::nullopt;
  }
}

namespace {

// True means only that a TCP connection was accepted; nothing is sent, so the proxy's login is not
// tested. `host` is a reference and must outlive the call, which it does in the caller's frame.
asio::awaitable<bool> connect_once(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return false;
  asio::ip::tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  co_return !cec;
}

}  // namespace

asio::awaitable<bool> probe_proxy_ready(std::optional<browser_launcher::ProxyConfig> proxy, std::string network_mode,
                                        LaunchTimings timings) {
  if (!proxy || network_mode == "direct") co_return true;
  const std::string address = fmt::format("{}:{}", proxy->host, proxy->port);
  // The pause follows the last failed attempt too: 5 attempts of 1 s with pauses of 200 ms take
  // about 6 s at most. With zero attempts the result is false straight away.
  for (int attempt = 0; attempt < timings.proxy_attempts; ++attempt) {
    auto made = co_await runtime::with_timeout(connect_once(proxy->host, proxy->port), timings.proxy_connect);
    if (made && *made) {
      // `attempt` counts the failed tries before this one, so a first try that succeeds prints 0.
      std::fprintf(stdout, "[probe_proxy_ready] ok after %d attempts: %s\n", attempt, address.c_str());
      co_return true;
    }
    if (!co_await runtime::sleep_for(timings.proxy_pause)) co_return false;
  }
  std::fprintf(stdout, "[probe_proxy_ready] timeout on %s, continuing anyway\n", address.c_str());
  co_return false;
}

}  // namespace vorlix::launch
