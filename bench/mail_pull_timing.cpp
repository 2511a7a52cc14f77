// The mail pull of one full mailbox from Dovecot into the loopback cloud (claim, one
// connection and login, rounds of 20 fetches, each round fetched while the cloud takes
// the one before, one \Seen per round, release, heartbeat), with its phases, against its
// anchor in the same run: a plain IMAP client fetching the same messages from login to
// logout over the same transport (STARTTLS on the plain port). Ratios are what count;
// the load is printed beside them.
//
//   mail_pull_timing [messages=1000] [rounds=3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vorlix/mail_pull/imap.h"
#include "vorlix/mail_pull/loop.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/dovecot.h"
#include "vorlix/testsupport/mail_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace {

using namespace std::chrono_literals;
using namespace vorlix;
using Clock = std::chrono::steady_clock;

std::string message(int n) {
  std::string body;
  for (int line = 0; line < 25; ++line) body += fmt::format("Line {} of order {}: a few words to give it weight.\r\n", line, n);
  return fmt::format(
      "From: \"Shop {}\" <orders@example.com>\r\nTo: seller@example.com\r\nSubject: =?UTF-8?B?6K6i5Y2V?= {}\r\n"
      "Message-ID: <order-{}@example.com>\r\nDate: Tue, 5 Mar 2024 14:07:00 +0800\r\n\r\n{}",
      n, n, n, body);
}

// Seconds for a plain client to log in, fetch every unseen message and log out.
double raw_fetch(const testsupport::Dovecot& dovecot, const std::string& user, int expected) {
  const auto start = Clock::now();
  int fetched = 0;
  testsupport::block_on([&]() -> boost::asio::awaitable<void> {
    auto stream = co_await mail_pull::MailStream::connect("127.0.0.1", dovecot.plain_port(), std::nullopt);
    if (!stream) co_return;
    mail_pull::ImapClient imap(std::move(*stream));
    // Each awaitable built in a statement of its own: g++ 12 mishandles non-trivial
    // temporaries inside a co_await expression.
    auto starting = imap.starttls("127.0.0.1", mail_pull::TlsOptions{true, dovecot.ca_file()});
    if (!co_await std::move(starting)) co_return;
    auto logging_in = imap.login(user, "pw");
    if (!co_await std::move(logging_in)) co_return;
    auto selecting = imap.select("INBOX");
    if (!co_await std::move(selecting)) co_return;
    auto searching = imap.uid_search("UNSEEN");
    auto uids = co_await std::move(searching);
    if (!uids) co_return;
    for (auto uid : *uids) {
      auto body = co_await imap.uid_fetch_body(uid);
      if (body && *body) ++fetched;
    }
    (void)co_await imap.logout();
  }());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (fetched != expected) std::fprintf(stderr, "raw fetch: %d of %d messages\n", fetched, expected);
  return seconds;
}

struct Phases {
  double to_first_ingest = 0;  // claim, connection, login, the first round's fetches
  double ingesting = 0;        // first ingest to last: the other rounds' fetches, every ingest and \Seen
  double to_heartbeat = 0;     // last ingest to the heartbeat: the last \Seen, logout, release
  double total = 0;
  int delivered = 0;
};

Phases pull_into_cloud(const testsupport::Dovecot& dovecot, const std::string& user, int expected) {
  testsupport::MailCloud cloud;
  testsupport::MailCloud::Mailbox box;
  box.binding_id = "binding-" + user;
  box.address = user + "@example.com";
  box.username = user;
  box.password = "pw";
  box.port = dovecot.plain_port();
  cloud.add_mailbox(box);
  std::mutex mutex;
  std::optional<Clock::time_point> first, last;
  cloud.on_ingest([&](const json::Json&) -> std::optional<testsupport::Reply> {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (!first) first = now;
    last = now;
    return std::nullopt;
  });
  mail_pull::MailPullSettings settings;
  settings.loop.pause = 0ms;
  settings.pull.ca_file = dovecot.ca_file();
  mail_pull::MailPull pull(testsupport::run_time(), settings);
  const auto start = Clock::now();
  pull.start(cloud.api(), "token-1", "seller-bench-00000000");
  const auto deadline = start + 10min;
  // Cheap looks only: a copy of every message kept would hold the cloud's lock against
  // the ingests being measured.
  while ((static_cast<int>(cloud.ingest_calls()) < expected || cloud.heartbeats().empty()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const auto end = Clock::now();
  Phases phases;
  phases.delivered = static_cast<int>(cloud.messages().size());
  pull.close(30s);
  std::lock_guard lock(mutex);
  if (first && last) {
    phases.to_first_ingest = std::chrono::duration<double>(*first - start).count();
    phases.ingesting = std::chrono::duration<double>(*last - *first).count();
    phases.to_heartbeat = std::chrono::duration<double>(end - *last).count();
  }
  phases.total = std::chrono::duration<double>(end - start).count();
  if (phases.delivered != expected) std::fprintf(stderr, "pull: %d of %d messages\n", phases.delivered, expected);
  return phases;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testsupport::TempHome home;
  testsupport::Dovecot dovecot;
  if (!dovecot.error().empty()) {
    std::fprintf(stderr, "%s\n", dovecot.error().c_str());
    return 1;
  }
  std::vector<std::string> raws;
  for (int n = 1; n <= messages; ++n) raws.push_back(message(n));
  std::vector<double> raw, pulled, first, ingesting, tail;
  for (int round = 0; round < rounds; ++round) {
    // Interleaved, each on a mailbox of its own with the same messages.
    const auto anchor_user = fmt::format("anchor{}", round);
    const auto pull_user = fmt::format("pull{}", round);
    if (!dovecot.add_user(anchor_user, "pw") || !dovecot.deliver_all(anchor_user, raws) ||
        !dovecot.add_user(pull_user, "pw") || !dovecot.deliver_all(pull_user, raws)) {
      std::fprintf(stderr, "could not fill the mailboxes\n");
      return 1;
    }
    raw.push_back(raw_fetch(dovecot, anchor_user, messages));
    const auto phases = pull_into_cloud(dovecot, pull_user, messages);
    pulled.push_back(phases.total);
    first.push_back(phases.to_first_ingest);
    ingesting.push_back(phases.ingesting);
    tail.push_back(phases.to_heartbeat);
  }
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  const double anchor = median(raw), total = median(pulled);
  std::printf("mail pull, %d messages of %zu bytes, median of %d rounds, load %.1f\n", messages, raws.back().size(),
              rounds, load[0]);
  std::printf("  anchor: plain IMAP fetch, login to logout:   %7.3f s\n", anchor);
  std::printf("  mail pull into the cloud, claim to heartbeat: %7.3f s  (%.2fx the anchor)\n", total, total / anchor);
  std::printf("    claim, login, first round's fetches:        %7.3f s\n", median(first));
  std::printf("    first ingest to last (fetches, ingests, \\Seen): %7.3f s\n", median(ingesting));
  std::printf("    last ingest to heartbeat (release):         %7.3f s\n", median(tail));
  return 0;
}
