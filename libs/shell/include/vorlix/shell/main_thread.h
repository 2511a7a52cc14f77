#pragma once
// GTK, WebKit and the App's window calls are valid only on the thread that runs the
// event loop. Entry points that must run there say so with this check.

namespace vorlix::shell {

// Ends the program with a message naming `where` when called on another thread
// than the one running the event loop. Before any event loop has started (tests
// without a display) every thread passes.
void assert_main_thread(const char* where);

}  // namespace vorlix::shell
