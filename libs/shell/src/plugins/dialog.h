#pragma once
// The dialog plugin's one opening for tests: a test sees each dialog as it is shown
// and answers it itself (a display under test has nobody to click).

#include <gtk/gtk.h>

#include <functional>

namespace vorlix::shell::plugins::dialogs {

// Called with every dialog the plugin shows, right after showing it; an empty
// function removes the hook. Main thread only.
void set_shown_hook(std::function<void(GtkDialog*)> hook);

}  // namespace vorlix::shell::plugins::dialogs
