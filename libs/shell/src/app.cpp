// Builder::run: the start-up sequence of the program, and the tear-down after it.

#include "vorlix/shell/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app_impl.h"
#include "automation.h"
#include "main_loop.h"
#include "scheme.h"
#include "single_instance.h"
#include "vorlix/log/log.h"

namespace vorlix::shell {

// Collects what the registration calls supply until run reads it. A function that was not set
// stays empty, so each use has to test it first.
struct Builder::Impl {
  std::optional<SingleInstance> single_instance;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> plugins;
  SetupFn setup;
  WindowEventFn on_window_event;
  InvokeHandler invoke_handler;
  ShutdownFn on_shutdown;

  // A repeated name keeps its first place, so registering a plugin twice lists it once.
  void add_plugin(const std::string& name) {
    if (std::ranges::find(plugins, name) == plugins.end()) plugins.push_back(name);
  }
};

namespace {

// Returns the status it was given, so a failing step can log and leave in one expression.
int report(const std::string& message, int status) {
  log::error("error while running vorlix application: {}", message);
  return status;
}

// The error_code overload keeps a removed or unreadable working directory from throwing; the
// second launch then hands over an empty string.
std::string current_dir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  return error ? std::string() : dir.string();
}

}  // namespace

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;

Builder& Builder::single_instance(SingleInstance config) {
  impl_->single_instance = std::move(config);
  impl_->add_plugin("single-instance");
  return *this;
}

Builder& Builder::deep_link(std::vector<std::string> schemes) {
  // Schemes add up over several calls; repeats are dropped later, when run merges them with those
  // of the context.
  for (auto& scheme : schemes) impl_->deep_link_schemes.push_back(std::move(scheme));
  impl_->add_plugin("deep-link");
  return *this;
}

Builder& Builder::plugin(std::string name) {
  impl_->add_plugin(name);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  impl_->setup = std::move(fn);
  return *this;
}

Builder& Builder::on_window_event(WindowEventFn fn) {
  impl_->on_window_event = std::move(fn);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler fn) {
  impl_->invoke_handler = std::move(fn);
  return *this;
}

Builder& Builder::on_shutdown(ShutdownFn fn) {
  impl_->on_shutdown = std::move(fn);
  return *this;
}

int Builder::run(Context context, std::vector<std::string> args) {
  std::unique_ptr<detail::InstanceServer> instance;
  if (impl_->single_instance) {
    // Claimed before GTK is touched, so a second launch ends without opening a display. The args
    // are copied here because they are moved into the App further down. An error gives 101, and a
    // null server means another instance took the launch.
    auto claimed = detail::claim_instance(impl_->single_instance->socket_path, {args, current_dir()});
    if (!claimed) return report(claimed.error().message, kExitCannotBuild);
    if (!*claimed) return 0;  // handed to the running instance
    instance = std::move(*claimed);
  }

  // Names the program for the desktop (window class, data locations). GLib takes the
  // application name once per process (it answers with the program name until then), so
  // a later run that already carries the name leaves it.
  if (g_get_prgname() == nullptr && !context.identifier.empty()) g_set_prgname(context.identifier.c_str());
  if (!context.product_name.empty() && g_strcmp0(g_get_application_name(), context.product_name.c_str()) != 0) {
    g_set_application_name(context.product_name.c_str());
  }
  // Unlike gtk_init, this returns false when no display opens instead of ending the process, so
  // the failure can be reported with its own status.
  if (!gtk_init_check(nullptr, nullptr)) return report("cannot open the display", kExitCannotBuild);
  detail::mark_main_thread();

  std::vector<std::string> schemes = context.deep_link_schemes;
  // The context's schemes come first, then the builder's new ones: {"a"} and {"a", "b"} give {"a",
  // "b"}.
  for (const auto& scheme : impl_->deep_link_schemes) {
    if (std::ranges::find(schemes, scheme) == schemes.end()) schemes.push_back(scheme);
  }
  WebKitWebContext* web_context = webkit_web_context_get_default();
  // Must read context.assets before the context is moved into AppParts in the next statement.
  detail::serve_app_scheme(web_context, context.assets);
  auto app = std::make_shared<detail::AppImpl>(detail::AppParts{
      .context = std::move(context),
      .args = std::move(args),
      .plugins = impl_->plugins,
      .deep_link_schemes = std::move(schemes),
      .states = states_,
      .on_window_event = impl_->on_window_event,
      .invoke_handler = impl_->invoke_handler,
  });

  // Read through app because the local context has been moved from. Zero stands for automation not
  // being enabled, and the tear-down tests for it.
  const gulong automation = app->context().automation ? detail::allow_automation(web_context, *app) : 0;

  // Everything after this point is undone by the tear-down, whatever the outcome.
  auto finish = [&](int code) {
    // The order matters: the entrances for outside work close first, then on_shutdown runs while
    // windows and managed state still exist, and only then are the windows destroyed. The app
    // scheme goes last, since web views may use it until then.
    if (automation != 0) detail::stop_automation(web_context, automation);
    instance.reset();
    if (impl_->on_shutdown) impl_->on_shutdown(*app, code);
    app->shut_down();
    detail::stop_serving_app_scheme(web_context);
    return code;
  };

  if (instance) {
    auto on_second_launch = impl_->single_instance->on_second_launch;
    // The callback holds a plain pointer to the App. The server is declared before app and would
    // outlive it, so finish resets it while the App still exists.
    instance->start([app_ref = app.get(), on_second_launch](detail::Launch launch) {
      if (on_second_launch) on_second_launch(*app_ref, std::move(launch.args), std::move(launch.cwd));
    });
  }
  // Windows come before the setup step so that setup can already look them up. A failure here also
  // goes through finish, so on_shutdown is called with 101 although setup never ran.
  if (auto created = app->create_windows(web_context); !created) {
    return finish(report(created.error().message, kExitCannotBuild));
  }
  if (impl_->setup) {
    if (auto ready = impl_->setup(*app); !ready) return finish(report(ready.error().message, kExitSetupFailed));
  }
  return finish(app->run_loop());
}

}  // namespace vorlix::shell
