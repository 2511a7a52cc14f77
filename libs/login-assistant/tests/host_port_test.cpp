#include "vorlix/login_assistant/host_port.h"

#include <gtest/gtest.h>

namespace vorlix::login_assistant {
namespace {

TEST(HostPort, StripsSchemesInOrderAndCutsThePath) {
  struct Case {
    std::string_view address, expected;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", "127.0.0.1:9222"},
      {"127.0.0.1:9222", "127.0.0.1:9222"},
      {"http://localhost:9333", "localhost:9333"},
      {"https://h:1/x/y", "h:1"},
      {"wss://h:2/", "h:2"},
      {"ws://ws://h:3/p", "h:3"},
      // Each scheme is looked for once, in its turn: a "ws://" after "http://" stays.
      {"http://ws://h:4", "ws:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_port(c.address), c.expected) << c.address;
}

}  // namespace
}  // namespace vorlix::login_assistant
