/*
 * Checks process liveness, the port test and the choice of a port for a browser. Listener occupies
 * a real loopback port, while Probe replaces the port test with a list of free ports and records
 * each question in order, so most allocation tests do not depend on what the machine has open.
 * allocate_cdp_port_from_list asks for the preferred port first unless it is in the used list,
 * then scans the range upwards and skips used ports. The last test runs it with its default probe
 * against a Listener.
 */
#include "vorlix/browser_registry/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vorlix/process/command.h"

namespace vorlix::browser_registry {
namespace {

TEST(IsPidAlive, AnswersForThisUsersRunningProcessesOnly) {
  auto child = process::command("true").spawn();
  ASSERT_TRUE(child.has_value());
  const auto reaped = static_cast<std::uint32_t>(child->pid());
  // Without the wait the child would stay a zombie, whose pid still exists.
  ASSERT_TRUE(child->wait().has_value());

  struct Case {
    const char* name;
    std::uint32_t pid;
    bool alive;
  };
  const Case cases[] = {
      {"this process", static_cast<std::uint32_t>(::getpid()), true},
      {"a reaped child", reaped, false},
      {"0 (our own process group to kill)", 0, false},
      {"2^31 (a negative pid_t: a process group)", 2147483648u, false},
      {"2^32 - 1 (-1 as pid_t: every process)", 4294967295u, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pid_alive(c.pid), c.alive) << c.name;
}

// A listener on an ephemeral loopback port, closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The bind asked for port 0, so the kernel chose the number and getsockname has to tell it.
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(IsPortFree, PortWithAListenerIsTaken) {
  Listener taken;
  EXPECT_FALSE(is_port_free(taken.port()));
  // Binding to port 0 asks the system for any port and would succeed, so 0 needs a refusal of its
  // own.
  EXPECT_FALSE(is_port_free(0));
}

// A probe that records what it was asked and answers from a list of free ports.
struct Probe {
  std::vector<std::uint16_t> free;
  std::vector<std::uint16_t> asked;
  PortProbe fn() {
    // The closure points at this Probe, so the Probe must stay in place for as long as the
    // function is used.
    return [this](std::uint16_t port) {
      asked.push_back(port);
      return std::find(free.begin(), free.end(), port) != free.end();
    };
  }
};

TEST(AllocateCdpPort, PicksThePreferredPortOrTheFirstFreeOneInRange) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> used;
    std::optional<std::uint16_t> preferred;
    std::vector<std::uint16_t> free;
    std::optional<std::uint16_t> chosen;
    std::optional<std::uint16_t> first_asked;
  };
  // In the second row 9300 is free but already used, so the first question is 9100. In the third
  // row 9105 is asked and refused, then the scan starts at 9100 and stops at 9106.
  const Case cases[] = {
      {"free preferred port outside the range", {}, 9222, {9222, 9100}, 9222, 9222},
      {"preferred port in used is not tested", {9300}, 9300, {9100, 9300}, 9100, 9100},
      {"taken preferred port falls back to the scan", {}, 9105, {9106}, 9106, 9105},
      {"9100 used, 9101 free", {9100}, std::nullopt, {9101}, 9101, 9101},
      {"preferred port tested again in its turn", {}, 9101, {}, std::nullopt, 9101},
      {"the last port of the range", {}, std::nullopt, {9999}, 9999, 9100},
      {"nothing free", {}, std::nullopt, {}, std::nullopt, 9100},
  };
  for (const auto& c : cases) {
    Probe probe{c.free, {}};
    EXPECT_EQ(allocate_cdp_port_from_list(c.used, c.preferred, probe.fn()), c.chosen) << c.name;
    // Calling front() on an empty list is undefined, so the test has to stop here.
    ASSERT_FALSE(probe.asked.empty()) << c.name;
    EXPECT_EQ(probe.asked.front(), c.first_asked) << c.name;
  }
}

TEST(AllocateCdpPort, PreferredPortThatFailedIsAskedAgainInItsTurn) {
  Probe probe{{}, {}};
  EXPECT_EQ(allocate_cdp_port_from_list({}, 9101, probe.fn()), std::nullopt);
  // Asked once as the preferred port and once when the scan reaches it: the first refusal is not
  // remembered.
  EXPECT_EQ(std::count(probe.asked.begin(), probe.asked.end(), 9101), 2);
}

TEST(AllocateCdpPort, EveryPortUsedTestsNone) {
  std::vector<std::uint16_t> used;
  // The counter is wider than a port number, so the loop would end even for a range that reached
  // 65535.
  for (std::uint32_t p = kCdpPortFirst; p <= kCdpPortLast; ++p) used.push_back(static_cast<std::uint16_t>(p));
  Probe probe{{}, {}};
  EXPECT_EQ(allocate_cdp_port_from_list(used, std::nullopt, probe.fn()), std::nullopt);
  EXPECT_TRUE(probe.asked.empty());
}

TEST(AllocateCdpPort, RealProbeSkipsAPortWithAListener) {
  Listener taken;
  // The listener's port may lie outside the range, which a preferred port is allowed to do; being
  // taken, it forces the scan.
  auto chosen = allocate_cdp_port_from_list({}, taken.port());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_NE(*chosen, taken.port());
  EXPECT_GE(*chosen, kCdpPortFirst);
  EXPECT_LE(*chosen, kCdpPortLast);
}

}  // namespace
}  // namespace vorlix::browser_registry
