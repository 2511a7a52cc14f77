// Messages per second from Dovecot into the loopback cloud through the mail pull (claim,
// fetch, ingest, \Seen, release, heartbeat; one mailbox, so 20 messages a cycle, cycles
// back to back), against a bare IMAP FETCH loop over the same messages in the same run.
//
//   mail_pull_timing [messages=400] [rounds=3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

double raw_fetch(const testsupport::Dovecot& dovecot, const std::string& user, int expected) {
  const auto start = Clock::now();
  int fetched = 0;
  testsupport::block_on([&]() -> boost::asio::awaitable<void> {
    auto stream = co_await mail_pull::MailStream::connect("127.0.0.1", dovecot.plain_port(), std::nullopt);
    if (!stream) co_return;
    mail_pull::ImapClient imap(std::move(*stream));
    if (!co_await imap.login(user, "pw")) co_return;
    if (!co_await imap.select("INBOX")) co_return;
    auto uids = co_await imap.uid_search("UNSEEN");
    if (!uids) co_return;
    for (auto uid : *uids) {
      auto body = co_await imap.uid_fetch_body(uid);
      if (body && *body) ++fetched;
    }
    (void)co_await imap.logout();
  }());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (fetched != expected) std::fprintf(stderr, "raw fetch: %d of %d messages\n", fetched, expected);
  return fetched / seconds;
}

double pull_into_cloud(const testsupport::Dovecot& dovecot, const std::string& user, int expected) {
  testsupport::MailCloud cloud;
  testsupport::MailCloud::Mailbox box;
  box.binding_id = "binding-" + user;
  box.address = user + "@example.com";
  box.username = user;
  box.password = "pw";
  box.port = dovecot.plain_port();
  cloud.add_mailbox(box);
  mail_pull::MailPullSettings settings;
  settings.loop.pause = 0ms;
  mail_pull::MailPull pull(testsupport::run_time(), settings);
  const auto start = Clock::now();
  pull.start(cloud.api(), "token-1", "seller-bench-00000000");
  const auto deadline = start + 10min;
  while (static_cast<int>(cloud.messages().size()) < expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto done = static_cast<int>(cloud.messages().size());
  pull.close(30s);
  if (done != expected) std::fprintf(stderr, "pull: %d of %d messages\n", done, expected);
  return done / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 400;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testsupport::TempHome home;
  testsupport::Dovecot dovecot;
  if (!dovecot.error().empty()) {
    std::fprintf(stderr, "%s\n", dovecot.error().c_str());
    return 1;
  }
  std::vector<std::string> raws;
  for (int n = 1; n <= messages; ++n) raws.push_back(message(n));
  std::vector<double> raw, pulled;
  for (int round = 0; round < rounds; ++round) {
    const auto user = fmt::format("bench{}", round);
    if (!dovecot.add_user(user, "pw") || !dovecot.deliver_all(user, raws)) {
      std::fprintf(stderr, "could not fill the mailbox\n");
      return 1;
    }
    raw.push_back(raw_fetch(dovecot, user, messages));
    pulled.push_back(pull_into_cloud(dovecot, user, messages));
  }
  std::printf("mail pull, %d messages of %zu bytes, median of %d rounds\n", messages, raws.back().size(), rounds);
  std::printf("  bare IMAP FETCH loop:           %8.0f messages/s\n", median(raw));
  std::printf("  pulled and ingested into cloud: %8.0f messages/s\n", median(pulled));
  return 0;
}
