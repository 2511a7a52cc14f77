#pragma once
// Moving work onto the thread that runs the GTK event loop. GTK and WebKit calls are
// only valid there, so anything arriving from other threads goes through here.

#include <functional>

namespace vorlix::shell::detail {

// Records the calling thread as the main thread (done once when the app starts).
void mark_main_thread();
bool on_main_thread();
bool g_main_thread_marked();

// Queues `work` on the default main context; it runs at the next loop iteration.
// Safe from any thread.
void post(std::function<void()> work);

}  // namespace vorlix::shell::detail
