#pragma once
// The GTK widgets behind a shell Window, for plugins that put GTK things on it
// (dialogs parented to it, a menu bar inside it, a menu popped up over it).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../gtk_window.h"
#include "vorlix/shell/window.h"

namespace vorlix::shell::plugins {

// The toplevel GtkWindow of a shell window; null when the window is closed or is
// not a GTK one. The shell window connects its signals with itself as the data, and
// that is how its toplevel is recognised among all of them.
inline GtkWindow* gtk_window_of(const Window* window) {
  auto* impl = const_cast<detail::GtkWindowImpl*>(dynamic_cast<const detail::GtkWindowImpl*>(window));
  if (impl == nullptr) return nullptr;
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr && found == nullptr; it = it->next) {
    if (g_signal_handler_find(it->data, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, impl) != 0) {
      found = GTK_WINDOW(it->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// The web view inside a widget tree, or null.
inline WebKitWebView* web_view_in(GtkWidget* widget) {
  if (widget == nullptr) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    found = web_view_in(GTK_WIDGET(it->data));
  }
  g_list_free(children);
  return found;
}

}  // namespace vorlix::shell::plugins
