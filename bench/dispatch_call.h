#pragma once
// One command through the desktop dispatcher, handed over on the app's main thread and
// answered on another; the benches that drive the app the way the page does share it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dispatcher.h"
#include "fake_app.h"
#include "vorlix/json/json.h"

namespace vorlix::bench {

struct DispatchAnswer {
  bool ok = false;
  json::Json value;
};

// Nothing when no answer came within `limit`.
inline std::optional<DispatchAnswer> call_through(desktop::testing::LoopApp& app, desktop::Dispatcher& dispatcher,
                                                  const std::string& name, json::Json payload,
                                                  std::chrono::minutes limit) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<DispatchAnswer> answer;
  };
  auto state = std::make_shared<Shared>();
  shell::Invoke invoke{name, std::move(payload), false, app.main,
                       std::make_shared<shell::Responder>([state](bool ok, json::Json value) {
                         std::lock_guard g(state->m);
                         state->answer = DispatchAnswer{ok, std::move(value)};
                         state->cv.notify_all();
                       })};
  app.on_main([&] { dispatcher.handle(app, invoke); });
  std::unique_lock g(state->m);
  state->cv.wait_for(g, limit, [&] { return state->answer.has_value(); });
  return state->answer;
}

}  // namespace vorlix::bench
