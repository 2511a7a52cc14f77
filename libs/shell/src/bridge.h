#pragma once
// The native side of the page bridge for one web view: calls from the page become
// Invokes for the app's handler, answers go back as the call's promise result, and
// events go to the page's listeners. Only pages of the app origin take part.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gobject_ptr.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/ipc.h"

namespace vorlix::shell::detail {

inline constexpr char kOriginRefused[] = "ipc refused: origin not allowed";

// Takes one call, as the app's invoke handler does; false rejects it as not found.
using CallHandler = std::function<bool(Invoke& call)>;

class Bridge {
 public:
  // A content manager with the bridge script and the "vorlix" reply handler.
  static GObjectPtr<WebKitUserContentManager> new_content_manager();

  // Listens on `manager` (the one the view was created with) and on the view's loads.
  Bridge(GObjectPtr<WebKitUserContentManager> manager, WebKitWebView* view, CallHandler on_invoke);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The window handed to calls as Invoke::window.
  void set_window(std::weak_ptr<Window> window) { window_ = std::move(window); }

  // Both the address shown and the document last committed are of the app origin;
  // during a navigation either may be the other page's, and both must pass.
  bool page_is_app_origin() const;

  // Delivers an event to the page's listeners when the page is the app's own.
  void emit(std::string_view event, const json::Json& payload);

  // Stops listening; called when the view goes away.
  void detach();

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  GObjectPtr<WebKitUserContentManager> manager_;
  WebKitWebView* view_;
  CallHandler on_invoke_;
  std::weak_ptr<Window> window_;
  std::string committed_uri_;
};

}  // namespace vorlix::shell::detail
