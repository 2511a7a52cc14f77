#pragma once
// What the agent launch and batch tests share: a signed-in user, an application with an
// app data directory, and calls through the dispatcher answered on another thread.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher.h"
#include "fake_app.h"
#include "vorlix/json/json.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop::testing {

// The signed-in user's token (user u1 of organisation org).
inline std::string user_token() {
  return testsupport::unsigned_jwt({{"sub", "u1"}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}});
}

// Replaces whatever is stored (the store itself keeps the later expiry of one token).
inline void store_session(const std::string& token, std::int64_t expires_at) {
  ASSERT_TRUE(session::store::clear());
  session::Session s;
  s.user_key = "u1:org";
  s.access_token = token;
  s.refresh_token = "r1";
  s.expires_at = expires_at;
  s.updated_at = session::now_ms();
  s.updated_by = "test";
  ASSERT_TRUE(session::store::write_to(session::store::session_file(), s));
}

using testsupport::eventually;

class DataApp : public LoopApp {
 public:
  explicit DataApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> app_data_dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct CallAnswer {
  bool ok = false;
  json::Json value;
};

// Hands the call to the dispatcher on the app's main thread; the function returned
// waits (generously) for the answer.
inline std::function<std::optional<CallAnswer>()> start_call(LoopApp& app, Dispatcher& dispatcher,
                                                             const std::string& name, json::Json payload) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CallAnswer> answer;
  };
  auto state = std::make_shared<Shared>();
  shell::Invoke invoke{name, std::move(payload), false, app.main,
                       std::make_shared<shell::Responder>([state](bool ok, json::Json value) {
                         std::lock_guard g(state->m);
                         state->answer = CallAnswer{ok, std::move(value)};
                         state->cv.notify_all();
                       })};
  app.on_main([&] { EXPECT_TRUE(dispatcher.handle(app, invoke)); });
  return [state]() -> std::optional<CallAnswer> {
    std::unique_lock g(state->m);
    state->cv.wait_for(g, std::chrono::seconds(300), [&] { return state->answer.has_value(); });
    return state->answer;
  };
}

}  // namespace vorlix::desktop::testing
