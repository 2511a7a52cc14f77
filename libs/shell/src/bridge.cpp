/*
 * Carries calls from a web page to the app's invoke handler and events back to the page. A message
 * arrives through a WebKit signal, is checked against the app origin, parsed into a command with
 * arguments, and handed on as an Invoke whose responder holds the pending reply. That reply is
 * shared, so a handler may answer later and from another thread; sending and releasing are then
 * posted to the main thread. Events travel the other way as a script evaluated in the page, under
 * the same origin check.
 */
#include "bridge.h"

#include <exception>
#include <utility>

#include "bridge_script.h"
#include "main_loop.h"
#include "urls.h"
#include "vorlix/shell/context.h"

namespace vorlix::shell::detail {
namespace {

// One outstanding page call. Its reply must be returned and released on the main
// thread, so the last reference is always dropped there (see make_pending).
class PendingReply {
 public:
  // The extra reference keeps the reply usable after the signal handler has returned; the
  // destructor gives it back.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(GObjectPtr<JSCContext>::share(context)),
        command_(std::move(command)) {}

  ~PendingReply() {
    // A call dropped without an answer still settles the page's promise.
    if (!sent_) send(false, json::Json("command " + command_ + " ended without an answer"));
    webkit_script_message_reply_unref(reply_);
  }

  void send(bool ok, const json::Json& value) {
    // Only the first answer reaches the page. The flag is set before anything is built, so a
    // second send returns at once.
    if (std::exchange(sent_, true)) return;
    json::Json envelope = json::Json::object();
    envelope["ok"] = ok;
    envelope["value"] = value;
    const std::string text = json::dump_compact(envelope);
    const auto reply_value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, reply_value.get());
  }

  void set_command(std::string command) { command_ = std::move(command); }

 private:
  WebKitScriptMessageReply* reply_;  // not a GObject: its own reference count
  GObjectPtr<JSCContext> context_;
  std::string command_;
  bool sent_ = false;
};

// The command reads "?" until the message has been parsed and set_command names it. The deleter
// runs on whichever thread drops the last reference; elsewhere than on the main thread it posts
// the delete, because the destructor may still have to send an answer.
std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCValue* value) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, jsc_value_get_context(value), "?"),
                                       [](PendingReply* pending) {
                                         if (on_main_thread()) {
                                           delete pending;
                                         } else {
                                           post([pending] { delete pending; });
                                         }
                                       });
}

struct Message {
  std::string command;
  json::Json args;
};

// The page posts the JSON text of {cmd, args}; a page posting an object directly
// (not through the bridge script) is read the same way.
Result<Message> read_message(JSCValue* value) {
  // A string is taken as the JSON text itself, while any other value is serialized first, which
  // can yield null for something JSON cannot express.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (raw == nullptr) return fail("ipc message malformed: not JSON");
  auto parsed = json::parse(raw, {json::Duplicates::last_wins});
  g_free(raw);
  if (!parsed) return fail("ipc message malformed: " + parsed.error().message);
  if (!parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    return fail("ipc message malformed: no command name");
  }
  // Missing or null args become an empty object; any other JSON value, even a number or an array,
  // is passed on as it is.
  Message message{(*parsed)["cmd"].get<std::string>(), json::Json::object()};
  if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) message.args = *args;
  return message;
}

void ignore_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // Nothing is read from the value; it is only released.
  const auto value =
      GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
  if (error) g_error_free(error);
}

}  // namespace

GObjectPtr<WebKitUserContentManager> Bridge::new_content_manager() {
  auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string app_pages = std::string(kAppOrigin) + "/*";
  // The allow list limits the injected script to app pages, but the message handler registered
  // below is not tied to an origin, so handle checks the page itself.
  const char* allow[] = {app_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), kMessageHandlerName, nullptr);
  return manager;
}

Bridge::Bridge(GObjectPtr<WebKitUserContentManager> manager, WebKitWebView* view, CallHandler on_invoke)
    : manager_(std::move(manager)), view_(view), on_invoke_(std::move(on_invoke)) {
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(manager_.get(), signal.c_str(), G_CALLBACK(on_message), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

Bridge::~Bridge() { detach(); }

void Bridge::detach() {
  // Both connections carry this object as their data, so one call for each source removes them.
  // Clearing view_ lets detach run twice and makes page_is_app_origin false, which also stops
  // emit.
  g_signal_handlers_disconnect_by_data(manager_.get(), this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
}

bool Bridge::page_is_app_origin() const {
  if (view_ == nullptr) return false;
  const char* shown = webkit_web_view_get_uri(view_);
  return shown != nullptr && is_app_origin(shown) && is_app_origin(committed_uri_);
}

void Bridge::emit(std::string_view event, const json::Json& payload) {
  if (!page_is_app_origin()) return;
  // Name and payload are inserted as JSON literals, so a quote in either cannot end the call
  // early: event "saved" with payload 1 runs ipc.__emit("saved", 1). A page without the bridge
  // object ignores the script.
  const std::string script = "(() => { const ipc = window.__VORLIX_IPC__; if (ipc) ipc.__emit(" +
                             json::dump_compact(json::Json(std::string(event))) + ", " + json::dump_compact(payload) +
                             "); })()";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, ignore_result, nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  return TRUE;  // answered, now or later through the reference the call holds
}

void Bridge::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<Bridge*>(self)->committed_uri_ = uri ? uri : "";
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Made before any check, so that whichever way this method ends, the page's promise is settled
  // at the latest when the last reference goes.
  auto pending = make_pending(reply, value);
  // Checked before reading anything from the message: a page of another origin
  // reaches no command, however it phrases the call.
  if (!page_is_app_origin()) {
    pending->send(false, json::Json(kOriginRefused));
    return;
  }
  auto message = read_message(value);
  if (!message) {
    pending->send(false, json::Json(message.error().message));
    return;
  }
  pending->set_command(message->command);

  // Captures the shared reply by value, which keeps it alive for as long as someone holds the
  // responder or a posted answer is waiting.
  auto deliver = [pending](bool ok, json::Json answer) {
    if (on_main_thread()) {
      pending->send(ok, answer);
    } else {
      post([pending, ok, answer = std::move(answer)] { pending->send(ok, answer); });
    }
  };
  Invoke call{
      .command = message->command,
      .payload = std::move(message->args),
      .binary_payload = false,
      .window = window_.lock(),
      .responder = std::make_shared<Responder>(std::move(deliver)),
  };
  bool taken = false;
  try {
    // An empty handler leaves taken false, so the call is rejected as an unknown command.
    // Returning true only claims the call; the answer may come later through the responder.
    taken = on_invoke_ && on_invoke_(call);
  } catch (const std::exception& e) {
    // Nothing may unwind through WebKit's signal emission.
    call.responder->reject(json::Json(std::string("command ") + call.command + " failed: " + e.what()));
    return;
  }
  if (!taken) call.responder->reject(json::Json(command_not_found(call.command)));
}

}  // namespace vorlix::shell::detail
