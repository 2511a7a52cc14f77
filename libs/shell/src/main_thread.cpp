#include "main_loop.h"

#include <cstdio>
#include <cstdlib>

#include "vorlix/shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace vorlix::shell::detail {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool g_main_thread_marked() { return g_main_thread.load() != std::thread::id{}; }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> work) {
  // g_idle_add rather than g_main_context_invoke: invoke may run the work on the
  // calling thread when it can acquire the context, which must never happen here.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), destroy_work);
}

}  // namespace vorlix::shell::detail

namespace vorlix::shell {

void assert_main_thread(const char* where) {
  if (detail::g_main_thread_marked() && !detail::on_main_thread()) {
    std::fprintf(stderr, "%s called off the main thread\n", where);
    std::abort();
  }
}

}  // namespace vorlix::shell
