#pragma once
// Driving an app from inside its own event loop: a private display per process, a
// home per test, polling for a condition on the loop, and a safety net that ends a
// run gone wrong with kTimedOut instead of letting it hang.

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "vorlix/shell/app.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/xvfb.h"

namespace vorlix::shell::testing {

inline constexpr int kTimedOut = 99;

// Calls `step` on the main loop every 20 ms until it returns true.
inline void poll_until(std::function<bool()> step) {
  auto* owned = new std::function<bool()>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Ends the run with kTimedOut after a generous deadline; disarmed when it goes.
class SafetyNet {
 public:
  ~SafetyNet() {
    if (source_ && !fired_) g_source_remove(source_);
  }
  void arm(App& app, guint seconds = 30) {
    app_ = &app;
    source_ = g_timeout_add_seconds(seconds, fire, this);
  }

 private:
  static gboolean fire(gpointer self) {
    auto* net = static_cast<SafetyNet*>(self);
    net->fired_ = true;
    ADD_FAILURE() << "the app did not finish in time";
    net->app_->exit(kTimedOut);
    return G_SOURCE_REMOVE;
  }
  App* app_ = nullptr;
  guint source_ = 0;
  bool fired_ = false;
};

// Pages by path, as the app origin serves them; other paths answer 404.
inline AssetHandler serve(std::map<std::string, AssetResponse> pages) {
  return [pages = std::move(pages)](const AssetRequest& request) {
    auto it = pages.find(request.path);
    return it != pages.end() ? it->second : AssetResponse{404, "text/plain", "missing " + request.path, {}};
  };
}

inline Context context_with(std::vector<WindowConfig> windows, AssetHandler assets = nullptr) {
  Context context;
  context.identifier = "com.vorlix.shelltest";
  context.product_name = "Shell Test";
  context.windows = std::move(windows);
  context.assets = std::move(assets);
  return context;
}

// Every display test: the process's X server (GTK keeps its first display for the life
// of the process, so all display tests of one process share it) and its own HOME.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto display = testsupport::process_display();
    ASSERT_TRUE(display) << display.error();
  }

  testsupport::TempHome home_;
  SafetyNet net_;
};

}  // namespace vorlix::shell::testing
