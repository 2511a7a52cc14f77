/*
 * Starts and stops the mail-pull loop kept in the app's MailPullState. A start checks the base,
 * loads the holder on the blocking pool, and only then gets or makes the loop and starts it with
 * the address, the optional token and the holder.
 */
#include "mail_cmds.h"

#include "app_state.h"
#include "vorlix/mail_pull/holder.h"
#include "vorlix/mail_pull/loop.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::desktop {

namespace {

// Also true for an empty string, where no character is found.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

TaskBody start_mail_pull_loop(const CommandServices& services) {
  // Filled once when the command is built and captured by value. The cloud connection and the mail
  // pull each have their own CA file.
  mail_pull::MailPullSettings settings;
  settings.cloud_endpoint.ca_file = services.cloud.production.ca_file();
  settings.pull.ca_file = services.mail_ca_file;
  return [settings](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    auto base = ctx.args.text("apiBase");
    if (blank(base)) co_return Outcome::reject({FailureCode::invalid_argument, "apiBase 必填"});
    // Read (or made) on every call, before the state is looked at.
    auto load = [] { return mail_pull::load_or_create_holder(); };
    auto holder = co_await runtime::on_blocking(ctx.rt.blocking, std::move(load));
    if (!holder) co_return Outcome::reject({FailureCode::failed, holder.error().message});
    auto pull = ctx.app.state<MailPullState>()->get_or_make(ctx.rt, settings);
    // No loop is handed out once the app is closing.
    if (!pull) co_return Outcome::reject(shutting_down());
    co_return Outcome::resolve(pull->start(std::move(base), ctx.args.opt_text("apiToken"), std::move(*holder)));
  };
}

TaskBody stop_mail_pull_loop() {
  return [](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    // With no loop present there is nothing to wait for, and the command still succeeds.
    if (auto pull = ctx.app.state<MailPullState>()->current()) {
      auto stopping = pull->stop();
      (void)co_await std::move(stopping);
    }
    co_return Outcome::resolve();
  };
}

}  // namespace vorlix::desktop
