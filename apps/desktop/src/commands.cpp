/*
 * Defines the commands the page can call and ties them to the way they run. The table joins a name
 * and the expected arguments to a body, whose result goes back as a resolved or rejected Outcome.
 * Short bodies are written here; longer ones come from factories that receive cloud endpoints,
 * services or shared objects while the table is being built. Bodies find app-wide state through
 * the call context, so that state must be registered before the first call. Arguments are looked
 * up by name, so a table entry and the reads in its body have to change together.
 */
#include "commands.h"

#include <fmt/format.h>

#include "agent_launch.h"
#include "agent_tool_handler.h"
#include "app_state.h"
#include "browser_cmds.h"
#include "attached_cmds.h"
#include "account_services.h"
#include "batch_cmds.h"
#include "context.h"
#include "download_cmds.h"
#include "extension_cmds.h"
#include "extension_eval.h"
#include "launch_cmds.h"
#include "launch_failure.h"
#include "local_files_cmds.h"
#include "mail_cmds.h"
#include "openclaw_cmds.h"
#include "page_log.h"
#include "passkey_cmds.h"
#include "shop_auth.h"
#include "vorlix/browser_registry/config.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/launch/preflight.h"
#include "vorlix/login_work/generations.h"
#include "vorlix/paths/paths.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/ipc.h"
#include "vorlix/shell/plugin.h"
#include "vorlix/window_fit/window_fit.h"
#include "vm_ssh_cmds.h"

namespace vorlix::desktop {
namespace {

using T = ArgType;

// The managed state a body needs; registered by start-up before any call can arrive.
template <class S>
S& state(CallContext& ctx) {
  // The lookup gives a pointer that is used without a check, so a body that starts using a new
  // state type also needs that type registered during start-up.
  return *ctx.app.state<S>();
}

// Reader for the expectedSession argument of write_session_credential. It parses the guard only to
// find out whether it is valid, drops the parsed form and passes the original JSON on, so the body
// parses the same value a second time.
Result<json::Json> read_write_guard(const json::Json& value) {
  auto guard = session::ipc::SessionWriteGuard::from_json(value);
  if (!guard) return std::unexpected(guard.error());
  return value;
}

// A write or a logout the session store did not make: the page retries a busy lock and
// tells a changed session from other failures by the code.
Rejection session_write_rejection(session::ipc::WriteError error) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points here
  // when a new kind is added. An io error leaves the switch and takes the general code below it.
  switch (error.kind) {
    case session::ipc::WriteErrc::lock_busy: return {FailureCode::lock_busy, std::move(error.message)};
    case session::ipc::WriteErrc::session_changed: return {FailureCode::session_changed, std::move(error.message)};
    case session::ipc::WriteErrc::io: break;
  }
  return {FailureCode::failed, std::move(error.message)};
}

// kGreeting is used as a format string with the name as its one argument, so a new wording can
// only have placeholders that this argument fills.
Outcome greet(CallContext& ctx) { return Outcome::resolve(fmt::format(kGreeting, ctx.args.text("name"))); }

// The page's own log lines go into the app's log file; the page does not wait on it
// and a line the budget drops still answers.
Outcome append_page_log(CallContext& ctx) {
  if (auto written = state<PageLog>(ctx).append(ctx.args.text("level"), ctx.args.text("message")); !written) {
    return Outcome::reject({FailureCode::failed, written.error().message});
  }
  return Outcome::resolve();
}

Outcome set_compact_mode(CallContext& ctx) {
  // The flag is atomic, so code on other threads can read it without a lock. This command stores
  // the value and does nothing else; code that depends on the mode has to look at the flag itself.
  state<CompactMode>(ctx).on.store(ctx.args.boolean("compact"), std::memory_order_seq_cst);
  return Outcome::resolve();
}

Outcome open_devtools(CallContext& ctx) {
  // The window comes from the call context and not from the page, which is why the table lists no
  // arguments for this command. The rejection still names "window" as the invalid argument, to say
  // what the call lacked.
  if (!ctx.window) {
    return Outcome::reject(
        {FailureCode::invalid_argument, invalid_args("open_devtools", "window", "the calling view is not the web view of a window")});
  }
  if (auto opened = ctx.window->open_devtools(); !opened) return Outcome::reject({FailureCode::failed, opened.error().message});
  return Outcome::resolve();
}

// Acts on the window labelled "main", whichever window made the call. A missing window rejects
// with not_ready and an unsuccessful resize with failed, so the page can tell the two apart. The
// requested size goes to resize_to_fit unchanged; no limits are applied here.
Outcome resize_main_window(CallContext& ctx) {
  const double width = ctx.args.number("width");
  const double height = ctx.args.number("height");
  auto main = ctx.app.get_window("main");
  if (!main) return Outcome::reject({FailureCode::not_ready, "Main window unavailable"});
  if (auto fitted = window_fit::resize_to_fit(*main, width, height); !fitted) {
    return Outcome::reject({FailureCode::failed, fitted.error().message});
  }
  return Outcome::resolve();
}

// Carries a window's answer back to the operation that waits under opId. For example, opId 7 with
// ok true and data {"n": 1} completes operation 7 with {"n": 1}, while ok false completes it with
// a CommandError built from the error and code arguments.
Outcome report_cli_op_result(CallContext& ctx) {
  ControlResult result;
  if (ctx.args.boolean("ok")) {
    const auto* data = ctx.args.value("data");
    // Data is optional even on success. The waiting side still needs a JSON value, so a success
    // without data becomes {"ok": true}.
    result = data ? *data : json::Json{{"ok", true}};
  } else {
    // The error text is optional too; when the page leaves it out, a fixed message takes its
    // place, so the waiting caller gets an explanation in either case.
    command_registry::CommandError error{command_registry::CommandErrc::failed,
                                         ctx.args.opt_text("error").value_or("前端未给错误信息")};
    // The window's code for the failure goes to the caller as it is; a name outside the
    // table is none.
    if (auto code = ctx.args.opt_text("code")) error.code = failure_codes::failure_code_from_name(*code);
    result = std::unexpected(std::move(error));
  }
  // The result travels to the waiting operation, not to the page. The page's own call therefore
  // resolves even when it reported ok false: it delivered the report, and that is all its answer
  // says.
  state<SellerCliOps>(ctx).complete(ctx.args.unsigned_int("opId"), std::move(result));
  return Outcome::resolve();
}

// An empty token is the sign-out signal: it clears the stored authorization, and apiBase and orgId
// are ignored. With a non-empty token, all three values are handed over as one UserAuth, so a
// token is not paired with the base or organisation of an earlier call.
Outcome set_daemon_user_token(CallContext& ctx) {
  const auto& token = ctx.args.text("token");
  if (token.empty()) {
    state<SellerDaemonAuth>(ctx).set(std::nullopt);
  } else {
    state<SellerDaemonAuth>(ctx).set(UserAuth{token, ctx.args.text("apiBase"), ctx.args.opt_text("orgId")});
  }
  return Outcome::resolve();
}

Outcome take_pending_launcher_handoffs(CallContext& ctx) {
  return Outcome::resolve(json::Json(state<PendingHandoffTickets>(ctx).take()));
}

Outcome take_pending_sso_results(CallContext& ctx) {
  return Outcome::resolve(json::Json(state<PendingSsoResults>(ctx).take()));
}

Outcome save_cli_config(const Args& args, AccountServices&) {
  // Loads the configuration first and changes two fields of it, so the other fields are written
  // back as they were loaded. Building a fresh object here would lose them. Loading returns a
  // plain object with no error to test, so only the save can reject.
  auto config = browser_registry::load_cli_config();
  config.api_base = args.text("apiBase");
  config.token = args.text("token");
  if (auto saved = browser_registry::save_cli_config_file(config); !saved) return Outcome::reject({FailureCode::failed, saved.error().message});
  return Outcome::resolve();
}

Outcome refresh_login_assist(CallContext& ctx) {
  if (auto bumped = login_work::refresh_login_assist_cmd(ctx.services.assist_generations, ctx.args.text("shopId"));
      !bumped) {
    return Outcome::reject({FailureCode::failed, bumped.error().message});
  }
  return Outcome::resolve();
}

Outcome cookie_sync_statuses(CallContext& ctx) {
  return Outcome::resolve(sync_engine::to_value(ctx.services.sync.statuses(ctx.args.text("owner"))));
}

// Reads or creates the device id file (synced to disk), so it runs on the blocking pool.
Outcome account_runtime_device_id(const Args&, AccountServices&) {
  // The id is kept under the app data directory, so failing to find that directory rejects before
  // an id is looked for or created. Both failures pass on their own message.
  auto dir = paths::app_data_dir(paths::kAppIdentifier);
  if (!dir) return Outcome::reject({FailureCode::failed, dir.error().message});
  auto id = account_claim::device_id(*dir);
  if (!id) return Outcome::reject({FailureCode::failed, id.error().message});
  return Outcome::resolve(json::Json(*id));
}

// The context is taken by value because this is a coroutine: its frame then owns the copy across
// the suspension, where a reference could outlive what it refers to. A sync that does not go
// through is reported as refused, not failed.
boost::asio::awaitable<Outcome> cookie_sync_now(CallContext ctx) {
  auto synced = co_await ctx.services.sync.sync_now(ctx.args.text("accountId"), ctx.args.text("owner"));
  if (!synced) co_return Outcome::reject({FailureCode::refused, synced.error().message});
  co_return Outcome::resolve();
}

Outcome read_session_credential(const Args&, AccountServices&) {
  // Having no stored view is an ordinary answer and not an error: the page receives null. This
  // body has no rejecting path, so the page has to test the value itself.
  auto view = session::ipc::read_session_credential();
  return Outcome::resolve(view ? view->to_json() : json::Json(nullptr));
}

Outcome clear_session_credential(const Args&, AccountServices&) {
  if (auto cleared = session::ipc::clear_session_credential(); !cleared) return Outcome::reject(session_write_rejection(cleared.error()));
  return Outcome::resolve();
}

// Builds the body once, with its own copy of the after_session_write hook, so the body does not
// rely on the services object still existing when a call arrives. Calls then differ only in their
// arguments.
BlockingBody write_session_credential(const CommandServices& services) {
  return [after = services.after_session_write](const Args& args, AccountServices& account_services) {
    session::ipc::WriteSessionCredential request{
        .access_token = args.text("accessToken"),
        .refresh_token = args.text("refreshToken"),
        .id_token = args.opt_text("idToken"),
        .expires_at = args.i64("expiresAt"),
        .org_id = args.opt_text("orgId"),
        .user_key = args.opt_text("userKey"),
        .scopes = args.texts("scopes"),
        .updated_by = args.text("updatedBy"),
    };
    if (const auto* guard = args.value("expectedSession")) {
      // The parse result is dereferenced without a check because the table names read_write_guard
      // as this argument's reader, and that has already rejected a value that does not parse.
      // Dropping the reader from the table entry would take away what this line relies on. Without
      // the argument, the request is sent with no expected session.
      request.expected_session = *session::ipc::SessionWriteGuard::from_json(*guard);
    }
    if (auto written = session::ipc::write_session_credential(request); !written) {
      return Outcome::reject(session_write_rejection(written.error()));
    }
    // The hook may be empty. It runs only after a successful write, so work that depends on the
    // new credential finds it stored, and it runs before the page is answered, so a slow hook
    // delays that answer.
    if (after) after(account_services);
    return Outcome::resolve();
  };
}

// Opens the consent page as a new tab in the account's browser, through the injected dispatch if
// there is one and otherwise through the command registry. The body captures the shared pointer,
// which keeps the registry alive for as long as the body exists.
TaskBody open_shop_authorization(const CommandServices& services, std::shared_ptr<const DesktopRegistry> registry) {
  return [dispatch = services.registry_dispatch, registry](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    const auto url = ctx.args.text("url");
    // The address is checked before either route is chosen, so a URL that does not pass is refused
    // without a tab being requested.
    if (auto valid = validate_consent_url(url); !valid) co_return Outcome::reject({FailureCode::refused, valid.error().message});
    json::Json tab{{"op", "new"}, {"target", url}};
    // The registry's dispatch is awaited directly, whereas the injected one is an ordinary call
    // that may block and so goes to the blocking pool. Their errors differ as well: the registry
    // gives an object with a message, the injected dispatch gives the text itself.
    if (!dispatch) {
      auto opening = registry->dispatch("browser.tab", ctx.args.text("accountId"), std::move(tab));
      auto opened = co_await std::move(opening);
      co_return opened ? Outcome::resolve() : Outcome::reject({FailureCode::failed, opened.error().message});
    }
    // The closure runs on a pool thread, so it owns copies of the dispatch, the account id and the
    // tab request and does not refer to the coroutine's variables.
    auto open_tab = [dispatch, account = ctx.args.text("accountId"), tab] { return dispatch("browser.tab", account, tab); };
    auto opened = co_await runtime::on_blocking(ctx.rt.blocking, std::move(open_tab));
    co_return opened ? Outcome::resolve() : Outcome::reject({FailureCode::failed, opened.error()});
  };
}

// Rejects with the failure's {code, message, retryable} object, not a text: the page
// decides on the code.
TaskBody preflight_account_login(cloud_client::Endpoint production) {
  return [production](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    // The four texts are copied out of the arguments so they can be moved into the awaited check,
    // which then owns them.
    std::string base = ctx.args.text("base");
    std::string token = ctx.args.text("jwt");
    std::string shop_id = ctx.args.text("shopId");
    std::string profile_id = ctx.args.text("profileId");
    launch::PreflightSettings settings;
    settings.production = production;
    // This is a borrowed pointer into the app's launch service, so the service has to outlive the
    // awaited check.
    settings.ready = &ctx.services.launch.readiness;
    auto ready = co_await launch::ensure_login_ready(ctx.rt.blocking, std::move(base), std::move(token),
                                                     std::move(shop_id), std::move(profile_id), std::move(settings));
    if (!ready) co_return preflight_rejection(ready.error());
    co_return Outcome::resolve();
  };
}

// Shared by login_account_cmd and start_login_assist_cmd, so both follow the same choice of agent
// and the same run limit. An injected browser agent wins; otherwise the registry supplies one and
// is handed its own shared pointer, which lets the agent share ownership of it.
LoginSettings login_settings(const CommandServices& services, const std::shared_ptr<const DesktopRegistry>& registry) {
  return LoginSettings{services.cloud.production,
                       services.browser_agent ? services.browser_agent : registry->login_agent(registry),
                       services.login_run_limit};
}

CommandSpec inline_cmd(std::string name, std::vector<ArgSpec> args, InlineBody body = {}) {
  // CommandSpec is filled by position: after the arguments come the inline, task and blocking
  // bodies, in that order. Each of the three helpers fills the one slot that matches its run mode
  // and leaves the other two empty, so reordering those fields means changing all three helpers.
  return CommandSpec{std::move(name), Runs::inline_, std::move(args), std::move(body), {}, {}};
}

// In the inline order, but run on the blocking pool: bodies that wait on files or locks.
CommandSpec blocking_cmd(std::string name, std::vector<ArgSpec> args, BlockingBody body) {
  return CommandSpec{std::move(name), Runs::inline_blocking, std::move(args), {}, {}, std::move(body)};
}

CommandSpec task_cmd(std::string name, std::vector<ArgSpec> args, TaskBody body = {}) {
  return CommandSpec{std::move(name), Runs::task, std::move(args), {}, std::move(body), {}};
}

// Chooses what open_local_file uses to open a path: the opener from the services if one is set,
// otherwise the system's default application. The fallback reduces the shell's error to its
// message, because a FileOpener reports failure as plain text.
FileOpener file_opener(const CommandServices& services) {
  if (services.open_file) return services.open_file;
  return [](const std::string& path) -> std::expected<void, std::string> {
    if (auto opened = shell::open_with_default_app(path); !opened) return std::unexpected(opened.error().message);
    return {};
  };
}

}  // namespace

// The factories called below run once, while the table is built, and not on every call. What they
// create or capture is therefore shared by all calls of that command, and anything that belongs to
// a single call has to come from its context or arguments.
std::vector<CommandSpec> command_table(const CommandServices& services, const runtime::RunTime& rt) {
  // Copied so the get_launch_args body can own the list. It answers with the arguments known when
  // the table was built.
  const std::vector<std::string> launch_args = services.launch_args;
  const std::vector<ArgSpec> vm_conn = {{"host", T::text}, {"port", T::u16}, {"user", T::text}, {"password", T::text}};
  // The server's host-key fingerprint, when the cloud's credential reply carries one.
  const ArgSpec vm_host_key = {"hostKeyFingerprint", T::opt_text};
  // Makes one copy of the launch settings for both the batch command and the single agent launch.
  // Its cloud is then overwritten with the services' cloud, so these launches use the same
  // endpoints as the other commands, whatever the copied settings held.
  auto agents = std::make_shared<AgentLaunches>(services.agent_launches);
  agents->cloud = services.cloud;
  // One registry serves the agent tool, batch, login and shop authorization commands. Options
  // given in the services win over those from the environment, but value_or evaluates its argument
  // first, so the environment is read in either case.
  const auto registry =
      std::make_shared<const DesktopRegistry>(rt, services.registry.value_or(RegistryOptions::from_environment()));
  // Puts the connection arguments in front of a command's own and the optional fingerprint last.
  // For example, a single path argument gives host, port, user, password, path,
  // hostKeyFingerprint, and an empty list gives just the five shared ones. vm_term_open writes the
  // same arguments out by hand because its sessionId comes first.
  auto vm = [&](std::initializer_list<ArgSpec> more) {
    // Works on a copy, so arguments added for one command do not show up in the next.
    std::vector<ArgSpec> all = vm_conn;
    all.insert(all.end(), more);
    all.push_back(vm_host_key);
    return all;
  };

  // Entries are sorted by command name. The name is what the page calls, so renaming one, even
  // just to add or drop a _cmd ending, means changing the callers too. Record arguments carry a
  // reader as their third member, which lets malformed input be turned down outside the body; a
  // body may count on that check, as write_session_credential does.
  return {
      task_cmd("account_passkey_targets_cmd", {{"accountId", T::text}}, account_passkey_targets(services.cloud)),
      blocking_cmd("account_runtime_device_id_cmd", {}, account_runtime_device_id),
      inline_cmd("append_page_log", {{"level", T::text}, {"message", T::text}}, append_page_log),
      task_cmd("archive_profile_extensions_cas_cmd", {{"params", T::record, archive_params_reader("ArchiveCasParams")}},
               archive_profile_extensions_cas(services.cloud)),
      task_cmd("archive_profile_extensions_monolithic_cmd",
               {{"params", T::record, archive_params_reader("ArchiveMonolithicParams")}},
               archive_profile_extensions_monolithic(services.cloud)),
      task_cmd("cdp_evaluate_in_extension", {{"cdpPort", T::u16}, {"extensionId", T::opt_text}, {"expression", T::text}},
               cdp_evaluate_in_extension()),
      blocking_cmd("check_browser_installed", {{"browserKind", T::opt_text}}, check_browser_installed),
      task_cmd("check_openclaw_available", {}, check_openclaw_available(services)),
      task_cmd("clear_account_browser_data_cmd",
               {{"parentId", T::text}, {"linkId", T::opt_text}, {"kind", T::text}, {"base", T::text}, {"jwt", T::text}},
               clear_account_browser_data(services.cloud)),
      blocking_cmd("clear_session_credential", {}, clear_session_credential),
      task_cmd("cookie_sync_now_cmd", {{"accountId", T::text}, {"owner", T::text}}, cookie_sync_now),
      inline_cmd("cookie_sync_statuses_cmd", {{"owner", T::text}}, cookie_sync_statuses),
      task_cmd("download_browser", {{"params", T::record, download_params_reader()}}, download_browser(services.cloud)),
      task_cmd("execute_agent_tool_call", {{"accountId", T::text}, {"cmd", T::text}, {"args", T::opt_any}},
               execute_agent_tool_call(registry)),
      task_cmd("execute_batch_accounts", {{"accountIds", T::texts},
                                          {"task", T::text},
                                          {"concurrency", T::u64},
                                          {"apiBase", T::text},
                                          {"apiToken", T::text}},
               execute_batch_accounts(agents, registry)),
      task_cmd("execute_batch_task_agent", {{"accountId", T::text}, {"template", T::text}, {"cdpPort", T::u16}},
               execute_batch_task_agent(registry)),
      task_cmd("focus_account_browser_cmd", {{"parentId", T::text}}, focus_account_browser()),
      inline_cmd("get_launch_args", {},
                 [launch_args](CallContext&) { return Outcome::resolve(json::Json(launch_args)); }),
      task_cmd("get_openclaw_endpoint", {}, get_openclaw_endpoint(services)),
      task_cmd("get_openclaw_status", {}, get_openclaw_status(services)),
      task_cmd("get_running_browsers", {}, get_running_browsers()),
      inline_cmd("greet", {{"name", T::text}}, greet),
      task_cmd("install_openclaw_skill", {{"slug", T::text}, {"jwt", T::text}, {"enterpriseId", T::opt_text}},
               install_openclaw_skill(services)),
      task_cmd("kill_browser", {{"pid", T::u32}}, kill_browser()),
      task_cmd("launch_browser", {{"params", T::record, launch_params_reader()}}, launch_browser(services.cloud)),
      task_cmd("launch_browser_agent", {{"accountId", T::text}, {"config", T::record, launch_config_reader()}},
               launch_browser_agent_cmd(agents)),
      task_cmd("login_account_cmd",
               {{"shopId", T::text}, {"cdpUrl", T::text}, {"base", T::text}, {"jwt", T::text}, {"locale", T::text}},
               login_account(login_settings(services, registry))),
      task_cmd("manage_account_passkey_cmd", {{"accountId", T::text},
                                              {"targetId", T::text},
                                              {"purpose", T::text},
                                              {"passkeyId", T::opt_text},
                                              {"name", T::opt_text}},
               manage_account_passkey(services.cloud, services.confirm_presence)),
      task_cmd("open_attached_account_cmd",
               {{"parentId", T::text}, {"linkId", T::text}, {"base", T::text}, {"jwt", T::text}},
               open_attached_account(services.cloud)),
      inline_cmd("open_devtools", {}, open_devtools),
      blocking_cmd("open_local_file", {{"root", T::text}, {"path", T::text}}, open_local_file(file_opener(services))),
      task_cmd("open_shop_authorization_cmd", {{"accountId", T::text}, {"url", T::text}},
               open_shop_authorization(services, registry)),
      task_cmd("preflight_account_login_cmd",
               {{"shopId", T::text}, {"profileId", T::text}, {"base", T::text}, {"jwt", T::text}},
               preflight_account_login(services.cloud.production)),
      blocking_cmd("read_session_credential", {}, read_session_credential),
      inline_cmd("refresh_login_assist_cmd", {{"shopId", T::text}}, refresh_login_assist),
      task_cmd("refresh_openclaw_jwt", {{"jwt", T::text}, {"enterpriseId", T::opt_text}}, refresh_openclaw_jwt()),
      inline_cmd("report_cli_op_result",
                 {{"opId", T::u64},
                  {"ok", T::boolean},
                  {"data", T::opt_any},
                  {"error", T::opt_text},
                  {"code", T::opt_text}},
                 report_cli_op_result),
      inline_cmd("resize_main_window", {{"width", T::number}, {"height", T::number}}, resize_main_window),
      task_cmd("restore_profile_extensions_cas_cmd", {{"params", T::record, archive_params_reader("RestoreCasParams")}},
               restore_profile_extensions_cas(services.cloud)),
      task_cmd("restore_profile_extensions_monolithic_cmd",
               {{"params", T::record, archive_params_reader("RestoreMonolithicParams")}},
               restore_profile_extensions_monolithic(services.cloud)),
      task_cmd("resync_openclaw_agents", {{"jwt", T::text}, {"enterpriseId", T::opt_text}}, resync_openclaw_agents(services)),
      task_cmd("run_browser_agent",
               {{"accountId", T::text}, {"task", T::text}, {"model", T::text}, {"maxSteps", T::opt_u32}},
               run_browser_agent(registry)),
      blocking_cmd("save_cli_config", {{"apiBase", T::text}, {"token", T::text}}, save_cli_config),
      inline_cmd("set_compact_mode", {{"compact", T::boolean}}, set_compact_mode),
      inline_cmd("set_daemon_user_token", {{"token", T::text}, {"apiBase", T::text}, {"orgId", T::opt_text}},
                 set_daemon_user_token),
      task_cmd("start_account_guard_cmd", {{"accountId", T::text}, {"base", T::text}, {"jwt", T::text}},
               start_account_guard(services.cloud)),
      task_cmd("start_login_assist_cmd",
               {{"shopId", T::text}, {"cdpUrl", T::text}, {"base", T::text}, {"jwt", T::text}, {"locale", T::text}},
               start_login_assist_body(login_settings(services, registry))),
      task_cmd("start_mail_pull_loop_cmd", {{"apiBase", T::text}, {"apiToken", T::opt_text}},
               start_mail_pull_loop(services)),
      task_cmd("start_openclaw_runtime", {{"jwt", T::text}, {"coreBaseUrl", T::text}, {"enterpriseId", T::opt_text}},
               start_openclaw_runtime(services)),
      task_cmd("stop_account_browser_cmd", {{"accountId", T::text}, {"base", T::text}, {"jwt", T::text}},
               stop_account_browser(services.cloud)),
      task_cmd("stop_login_assist_cmd", {{"shopId", T::text}}, stop_login_assist_body()),
      task_cmd("stop_mail_pull_loop_cmd", {}, stop_mail_pull_loop()),
      task_cmd("sync_openclaw_skills", {{"jwt", T::text}, {"enterpriseId", T::opt_text}}, sync_openclaw_skills(services)),
      task_cmd("sync_profile_extensions_cmd", {{"params", T::record, sync_extensions_params_reader()}},
               sync_profile_extensions(services.cloud)),
      inline_cmd("take_pending_launcher_handoffs", {}, take_pending_launcher_handoffs),
      inline_cmd("take_pending_sso_results", {}, take_pending_sso_results),
      task_cmd("terminate_browser_agent", {{"accountId", T::text}}, terminate_browser_agent(services.cloud)),
      task_cmd("uninstall_openclaw_skill", {{"slug", T::text}}, uninstall_openclaw_skill()),
      task_cmd("vm_sftp_delete", vm({{"path", T::text}, {"isDir", T::boolean}}), vm_sftp_delete),
      task_cmd("vm_sftp_download", vm({{"remotePath", T::text}}), vm_sftp_download),
      task_cmd("vm_sftp_home", vm({}), vm_sftp_home),
      task_cmd("vm_sftp_list", vm({{"path", T::text}}), vm_sftp_list),
      task_cmd("vm_sftp_mkdir", vm({{"path", T::text}}), vm_sftp_mkdir),
      task_cmd("vm_sftp_save", vm({{"remotePath", T::text}, {"transferId", T::text}}), vm_sftp_save),
      task_cmd("vm_sftp_upload", vm({{"remotePath", T::text}, {"data", T::bytes}}), vm_sftp_upload),
      task_cmd("vm_sftp_upload_file", vm({{"remotePath", T::text}, {"localPath", T::text}, {"transferId", T::text}}),
               vm_sftp_upload_file),
      task_cmd("vm_term_close", {{"sessionId", T::text}}, vm_term_close),
      task_cmd("vm_term_open",
               {{"sessionId", T::text},
                {"host", T::text},
                {"port", T::u16},
                {"user", T::text},
                {"password", T::text},
                vm_host_key},
               vm_term_open),
      task_cmd("vm_term_resize", {{"sessionId", T::text}, {"rows", T::u16}, {"cols", T::u16}}, vm_term_resize),
      task_cmd("vm_term_write", {{"sessionId", T::text}, {"data", T::bytes}}, vm_term_write),
      blocking_cmd("write_session_credential",
                 {{"accessToken", T::text},
                  {"refreshToken", T::text},
                  {"idToken", T::opt_text},
                  {"expiresAt", T::i64},
                  {"orgId", T::opt_text},
                  {"userKey", T::opt_text},
                  {"scopes", T::texts},
                  {"updatedBy", T::text},
                  {"expectedSession", T::opt_record, read_write_guard}},
                 write_session_credential(services)),
  };
}

}  // namespace vorlix::desktop
