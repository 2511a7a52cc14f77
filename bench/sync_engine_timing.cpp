// The sync engine's running costs, measured once per run (not a google-benchmark
// binary; bench/run.sh calls it by name):
//
//  1. CPU time of one idle tick of the sync loop (a pass that finds the jar equal to
//     the baseline: the browser check, one Storage.getCookies whose reply's bytes
//     equal the last idle pass's, so nothing is parsed or compared; both over the
//     connections the account keeps) for 1, 10 and 50 accounts of 2,000 cookies each,
//     beside its anchor: a raw blocking client reading the same jar, once per account
//     (connect, the request, the reply's bytes, close; nothing parsed), with the ratio
//     and the share of one core at one tick per 2 s. The phases of one account's pass
//     are timed through the same kept connections the pass uses, beside the same
//     blocking read over a kept connection. The browsers are scripted DevTools peers
//     in a child process, so the figures are this process's CPU alone.
//  2. The latency from a cookie set by a page in a real chromium until its upload
//     reaches the loopback cloud: with the 2 s loop alone, and with the in-browser
//     extension's report (notify_profile) right after the change.
//
//   sync_engine_timing [TICKS=40] [LATENCY_RUNS=10] [ACCOUNTS=1,10,50]
// VORLIX_BROWSER_PATH names the browser (Debian: /usr/bin/chromium). LATENCY_RUNS 0
// leaves part 2 out.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/cdp/browser_link.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/restore.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_devtools.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace {

using namespace vorlix;
using namespace vorlix::cookie_sync;
using namespace vorlix::account_claim;
using namespace vorlix::sync_engine;
using testsupport::block_on;
using Json = json::Json;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kCookies = 2000;
constexpr char kBrowserId[] = "0b9c7a52-3f1e-4d2a-9b7e-5c1d2e3f4a5b";

std::string launch_token() {
  const Json payload = {{"sub", "u1"}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}};
  return testsupport::unsigned_jwt(payload);
}

// A marketplace-like jar as Storage.getCookies lists it, and the same as records.
Json devtools_jar() {
  Json list = Json::array();
  for (int i = 0; i < kCookies; ++i) {
    list.push_back({{"name", "cookie-" + std::to_string(i)},
                    {"value", std::string(120, static_cast<char>('a' + i % 26)) + std::to_string(i)},
                    {"domain", ".shop" + std::to_string(i % 40) + ".example.com"},
                    {"path", i % 3 == 0 ? "/" : "/gp/" + std::to_string(i % 7)},
                    {"expires", 1893456000 + i},
                    {"size", 140},
                    {"httpOnly", i % 2 == 0},
                    {"secure", true},
                    {"session", false},
                    {"sameSite", i % 5 == 0 ? "None" : "Lax"},
                    {"priority", "Medium"},
                    {"sameParty", false},
                    {"sourceScheme", "Secure"},
                    {"sourcePort", 443}});
  }
  return list;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The scripted browsers live in a child made before this process has any thread; it
// reports its port on the pipe and serves until the pipe closes.
struct PeerChild {
  pid_t pid = -1;
  int port = 0;
  int keep = -1;

  static PeerChild start() {
    int up[2], hold[2];
    if (::pipe(up) != 0 || ::pipe(hold) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(hold[1]);
      {
        testsupport::FakeDevtools peer;
        const std::string ws = peer.ws(std::string("/devtools/browser/") + kBrowserId);
        peer.on_http("/json/version",
                     testsupport::HttpAnswer{200, Json{{"Browser", "Chrome/156.0"}, {"webSocketDebuggerUrl", ws}}.dump()});
        const std::string cookies = Json{{"cookies", devtools_jar()}}.dump();
        peer.on_message([cookies](const std::string&, const nlohmann::ordered_json& m) {
          std::vector<testsupport::Send> out;
          if (!m.is_object() || !m.contains("id")) return out;
          const auto id = m["id"].dump();
          if (m.value("method", "") == "Storage.getCookies") {
            out.push_back(testsupport::Send::text("{\"id\":" + id + ",\"result\":" + cookies + "}"));
          } else {
            out.push_back(testsupport::Send::text("{\"id\":" + id + ",\"result\":{}}"));
          }
          return out;
        });
        const int port = peer.port();
        (void)!::write(up[1], &port, sizeof port);
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(hold[0]);
    PeerChild child;
    child.pid = pid;
    if (::read(up[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
    ::close(up[0]);
    child.keep = hold[1];
    return child;
  }
  void stop() {
    if (keep >= 0) ::close(keep);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// A coordinator as the launch engine leaves it after a confirmed restore, without its
// loop: the bench runs the loop's pass itself.
std::shared_ptr<Coordinator> ready_account(Registry& reg, const SyncEnv& env, testsupport::ClaimCloud& cloud,
                                           const std::filesystem::path& app_data, const std::string& account,
                                           const std::string& token, const cdp::BrowserInstance& instance,
                                           const std::vector<CookieRecord>& jar) {
  auto co = reg.begin(env, account, "p-" + account, "店铺", token, false);
  auto device = device_id(app_data);
  if (!device) return nullptr;
  auto rt = block_on(AccountRuntime::acquire(env.rt.blocking, cloud.endpoint(), token, account, "p-" + account, *device));
  if (!rt) {
    std::fprintf(stderr, "acquire: %s\n", rt.error().message.c_str());
    return nullptr;
  }
  auto dir = rt->make_directory(app_data);
  if (!dir) return nullptr;
  rt->directory = *dir;
  co->bind_runtime(*rt);
  co->bind_instance(instance);
  if (auto ok = block_on(co->confirm_snapshot(jar, 1, true)); !ok) {
    std::fprintf(stderr, "confirm: %s\n", ok.error().message.c_str());
    return nullptr;
  }
  return co;
}

// The anchor: a plain blocking WebSocket client (Beast, synchronous) that reads the
// jar's reply and leaves it as bytes. `kept` reads over the connection it keeps;
// otherwise each read connects, asks, reads and closes.
class BlockingReader {
 public:
  explicit BlockingReader(const std::string& ws_url) {
    auto url = boost::urls::parse_uri(ws_url);
    if (!url) return;
    host_ = url->host_address();
    port_ = url->port();
    path_ = url->encoded_path();
  }

  bool read(bool kept) {
    namespace beast = boost::beast;
    boost::system::error_code ec;
    if (!ws_ || !kept) {
      ws_.emplace(io_);
      asio::ip::tcp::resolver resolver(io_);
      auto found = resolver.resolve(host_, port_, ec);
      if (ec) return false;
      asio::connect(ws_->next_layer(), found, ec);
      if (ec) return false;
      ws_->handshake(host_ + ":" + port_, path_, ec);
      if (ec) return false;
      ws_->read_message_max(std::size_t{64} << 20);
    }
    const std::string request = R"({"id":)" + std::to_string(++id_) + R"(,"method":"Storage.getCookies","params":{}})";
    ws_->text(true);
    ws_->write(asio::buffer(request), ec);
    if (ec) return false;
    buffer_.clear();
    ws_->read(buffer_, ec);
    const bool got = !ec && buffer_.size() > 0;
    if (!kept) {
      ws_->close(beast::websocket::close_code::normal, ec);
      ws_.reset();
    }
    return got;
  }

 private:
  asio::io_context io_;
  std::string host_, port_, path_;
  std::optional<boost::beast::websocket::stream<asio::ip::tcp::socket>> ws_;
  boost::beast::flat_buffer buffer_;
  std::uint64_t id_ = 0;
};

bool idle_ticks(int ticks, const std::vector<int>& account_counts) {
  testsupport::TempHome home;
  auto peer = PeerChild::start();
  if (peer.port == 0) return false;
  testsupport::ClaimCloud cloud;
  SyncEnv env{testsupport::run_time()};
  const std::string token = launch_token();
  auto instance = block_on(cdp::BrowserInstance::capture(env.rt.blocking, {}, "127.0.0.1:" + std::to_string(peer.port)));
  if (!instance) {
    std::fprintf(stderr, "capture: %s\n", instance.error().message().c_str());
    peer.stop();
    return false;
  }
  auto jar = parse_cookies(devtools_jar());
  if (!jar) return false;
  std::printf("%-44s %9s %12s %14s %14s %7s %9s\n", "idle tick, 2,000 cookies per account", "accounts",
              "CPU ms/tick", "CPU ms/account", "anchor/account", "ratio", "% core");
  bool ok = true;
  for (const int accounts : account_counts) {
    Registry reg;
    std::vector<std::shared_ptr<Coordinator>> cos;
    for (int i = 0; i < accounts; ++i) {
      auto co = ready_account(reg, env, cloud, home.path() / "app", "shop" + std::to_string(accounts) + "-" + std::to_string(i),
                              token, *instance, jar->first);
      if (!co) return false;
      cos.push_back(co);
    }
    // One warm-up tick, then the measured ones; every account's pass per tick, all at
    // once as the accounts' loops would run them.
    auto tick = [&]() -> bool {
      std::vector<std::future<account_claim::SyncOutcome>> passes;
      for (auto& co : cos) passes.push_back(asio::co_spawn(asio::make_strand(env.rt.io), co->sync(false), asio::use_future));
      bool fine = true;
      for (auto& p : passes) fine = p.get().has_value() && fine;
      return fine;
    };
    if (!tick()) {
      std::fprintf(stderr, "idle pass failed: %s\n", cos[0]->status().error.value_or("?").c_str());
      ok = false;
      break;
    }
    const double cpu0 = cpu_seconds();
    for (int t = 0; t < ticks; ++t) ok = tick() && ok;
    const double per_tick = (cpu_seconds() - cpu0) / ticks * 1000.0;
    // The anchor: the same number of blocking reads per tick, one after another.
    std::vector<std::unique_ptr<BlockingReader>> readers;
    for (int i = 0; i < accounts; ++i) readers.push_back(std::make_unique<BlockingReader>(instance->ws_endpoint()));
    auto raw_tick = [&]() -> bool {
      bool fine = true;
      for (auto& r : readers) fine = r->read(false) && fine;
      return fine;
    };
    if (!raw_tick()) {
      std::fprintf(stderr, "raw read failed\n");
      ok = false;
      break;
    }
    const double raw0 = cpu_seconds();
    for (int t = 0; t < ticks; ++t) ok = raw_tick() && ok;
    const double floor_per_tick = (cpu_seconds() - raw0) / ticks * 1000.0;
    std::printf("%-44s %9d %12.2f %14.3f %14.3f %7.2f %8.1f%%\n", "", accounts, per_tick, per_tick / accounts,
                floor_per_tick / accounts, per_tick / floor_per_tick, per_tick / 2000.0 * 100.0);
    if (accounts == 1) {
      // Where one pass's time goes: the pass's steps run one by one through the same calls.
      auto cpu_ms_of = [&](auto&& step) {
        const double start = cpu_seconds();
        for (int t = 0; t < ticks; ++t) ok = step() && ok;
        return (cpu_seconds() - start) / ticks * 1000.0;
      };
      // Through one kept link, as the account's passes go (the first read opens it).
      auto link = std::make_shared<cdp::BrowserLink>();
      const double check = cpu_ms_of([&] { return block_on(link->verify(env.rt.blocking, *instance, env.http)).has_value(); });
      auto first = block_on(read_instance_cookies_since(env, *instance, nullptr, link));
      const auto kept_reply = first ? first->reply : nullptr;
      const double known = cpu_ms_of([&] {
        auto r = block_on(read_instance_cookies_since(env, *instance, kept_reply, link));
        return r && !r->jar;
      });
      link->drop();
      BlockingReader kept(instance->ws_endpoint());
      const double raw_kept = cpu_ms_of([&] { return kept.read(true); });
      const double parsed = cpu_ms_of([&] { return block_on(read_instance_cookies(env, *instance)).has_value(); });
      const double compare = cpu_ms_of([&] { return diff_empty(cookie_diff(jar->first, jar->first)); });
      std::printf("  phases of one idle pass over kept connections, CPU ms: browser check %.3f; the read with the "
                  "reply known by its bytes (check included) %.3f, of which the reply's receive and comparison %.3f; the "
                  "rest (owner file, locks, status) %.3f\n",
                  check, known, known - check, per_tick - known);
      std::printf("  the anchor's blocking read: a fresh connection %.3f, over a kept connection %.3f\n",
                  floor_per_tick, raw_kept);
      std::printf("  a jar that changed costs instead: read and parse over a fresh connection (check included) "
                  "%.3f, compare %.3f\n",
                  parsed, compare);
    }
    // Closed one at a time, each claim's end seen by the cloud before the next, so the
    // loopback cloud is never flooded by the ends of all accounts at once.
    for (auto& co : cos) {
      if (co->status().phase != "unchanged") ok = false;
      const auto end_path = "/api/v1/seller/accounts/" + co->account_id() + "/runtime/end";
      co->closed();
      const auto limit = Clock::now() + std::chrono::seconds(10);
      while (cloud.fake.requests_to(end_path).empty() && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  peer.stop();
  return ok;
}

struct Stats {
  std::vector<double> ms;
  void print(const char* name) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    std::printf("%-44s %8zu %10.1f %10.1f %10.1f\n", name, ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
  }
};

bool change_to_upload(int runs) {
  testsupport::TempHome home;
  testsupport::ClaimCloud cloud;
  testsupport::Chromium browser;
  if (!browser.ok()) {
    std::fprintf(stderr, "chromium: %s\n", browser.error().c_str());
    return false;
  }
  cloud.fake.on("GET", "/page", testsupport::Reply{200, "<html><body>p</body></html>", {{"content-type", "text/html"}}});
  auto created = block_on(testsupport::devtools_call(browser.browser_ws(), "Target.createTarget", {{"url", cloud.fake.base() + "/page"}}));
  if (!created) return false;
  const std::string page = browser.page_ws((*created)["targetId"].get<std::string>());

  SyncEnv env{testsupport::run_time()};
  Registry reg;
  const std::string token = launch_token(), account = "shop1";
  auto co = reg.begin(env, account, "p-shop1", "店铺", token, false);
  auto device = device_id(home.path() / "app");
  auto rt = block_on(AccountRuntime::acquire(env.rt.blocking, cloud.endpoint(), token, account, "p-shop1", *device));
  if (!rt) return false;
  rt->directory = *rt->make_directory(home.path() / "app");
  co->bind_runtime(*rt);
  co->set_port(static_cast<std::uint16_t>(browser.port()));
  auto instance = block_on(cdp::BrowserInstance::capture(env.rt.blocking, {}, browser.address()));
  if (!instance) return false;
  auto bound = block_on(rt->bind(env.rt.blocking, token, *instance, static_cast<std::uint32_t>(browser.pid()), "s1"));
  if (!bound) return false;
  co->bind_runtime(*rt);
  co->bind_instance(*instance);
  if (auto rec = rt->record_local(0, false, nullptr); !rec) return false;
  if (auto ok = block_on(co->confirm_snapshot({}, 0, true)); !ok) {
    std::fprintf(stderr, "confirm: %s\n", ok.error().message.c_str());
    return false;
  }
  co->start();

  std::mt19937 rng(7);
  Stats loop_only, reported;
  std::int64_t expected = 0;
  bool ok = true;
  for (int run = 0; run < 2 * runs && ok; ++run) {
    const bool report = run % 2 == 1;
    // Changes land anywhere in the loop's 2 s cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2000));
    const auto set = block_on(testsupport::devtools_call(page, "Runtime.evaluate",
                                           {{"expression", "document.cookie = 'k=v" + std::to_string(run) + "'"}}));
    const auto t0 = Clock::now();
    if (!set) return false;
    if (report) reg.notify_profile("p-shop1");
    ++expected;
    while (cloud.account(account).version < expected) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) {
        std::fprintf(stderr, "no upload within 30 s: %s\n", co->status().error.value_or("").c_str());
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    (report ? reported : loop_only).ms.push_back(ms);
    // The pass that uploaded finishes (receipt recorded) before the next change.
    while (co->status().phase != "synced" && Clock::now() - t0 < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::printf("%-44s %8s %10s %10s %10s\n", "change in chromium -> upload at the cloud", "runs", "min ms",
              "median ms", "max ms");
  loop_only.print("  the 2 s loop alone");
  reported.print("  with the extension's report");
  co->closed();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::stoi(argv[1]) : 40;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 10;
  std::vector<int> accounts;
  for (std::string list = argc > 3 ? argv[3] : "1,10,50"; !list.empty();) {
    const auto comma = list.find(',');
    accounts.push_back(std::stoi(list.substr(0, comma)));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  bool ok = idle_ticks(ticks, accounts);
  if (runs > 0) ok = change_to_upload(runs) && ok;
  return ok ? 0 : 1;
}
