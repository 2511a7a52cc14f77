#pragma once
// The dialog plugin's one opening for tests: a test sees each dialog as it is shown
// and answers it itself (a display under test has nobody to click).

#include <gtk/gtk.h>

#include <functional>

namespace vorlix::shell::plugins::dialogs {

// Managed state of a test's App (`Builder::manage`): called with every dialog the
// plugin shows, right after showing it, on the main thread.
struct ShownHook {
  std::function<void(GtkDialog*)> on_shown;
};

}  // namespace vorlix::shell::plugins::dialogs
