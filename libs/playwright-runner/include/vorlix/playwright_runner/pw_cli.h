#pragma once
// Runs the Playwright command-line tool against the running browser of one account.
// Nothing it is handed about the browser is trusted: the desktop program that owns the
// account's browser is first asked to vouch for it (runtime attestation), and the
// tool's session name follows from the attested DevTools URL alone, so every run
// against one browser instance, from either program, uses the same tool session.
//
//   Runner runner{rt, attest_over_control(rt)};
//   auto out = co_await pw_exec(runner, account_id, {"snapshot"});   // output or error text
//
// Each tool session runs in a private directory of its own (the tool's working
// directory, where it writes snapshots and screenshots, and its cache, where it keeps
// the session's registry files), under a per-user directory of the system temporary
// directory. `end_session` detaches the tool and removes what the session left.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/command_registry/api_http.h"
#include "vorlix/control_client/app_client.h"
#include "vorlix/command_registry/command.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::playwright_runner::pw_cli {

namespace fs = std::filesystem;
namespace app_client = control_client::app_client;
using command_registry::CommandResult;

// Why one run of the tool failed.
enum class RunErrc {
  setup,       // the session's directory could not be made safely
  spawn,       // the tool could not be started
  output_cap,  // the tool said more than kMaxToolOutput and was stopped
  timeout,     // the tool passed its time limit and was stopped
  exited,      // the tool ended with a failure status or a signal
};
struct RunError {
  RunErrc kind = RunErrc::exited;
  std::string message;  // the one text shown to the user
  // `exited`: what the tool printed, standard output and standard error each trimmed and
  // run together. The attach decision reads these words, never the message around them.
  std::string printed;
};
// One run's standard output, or why it failed.
using RunOutcome = std::expected<std::string, RunError>;

// The command's failure for a run's: `setup` is refused, `timeout` a timeout, the rest
// the tool's failure.
command_registry::CommandError command_error_of(RunError error);

// The tool's standard output, or why the command failed.
using Outcome = std::expected<std::string, command_registry::CommandError>;

inline constexpr char kLegacyBrowser[] = "旧浏览器不支持运行会话核验，请通过新版客户端重新启动";
inline constexpr char kNoVerifiedInstance[] = "客户端没有返回已验证实例";
inline constexpr char kOtherAccountsInstance[] = "客户端返回了其他账号的实例";
inline constexpr char kBadInstanceUrl[] = "浏览器实例地址无效";
inline constexpr char kNotLocalInstance[] = "浏览器实例必须使用本机已验证连接";
inline constexpr char kNoInstanceId[] = "旧浏览器连接缺少实例标识，请重新启动";
inline constexpr char kBadInstanceId[] = "浏览器实例标识无效";
inline constexpr char kUnsafeSessionDir[] = "playwright 会话目录不安全: {}";

inline constexpr std::uint64_t kDefaultTimeoutSecs = 45;
// The most of the tool's output kept per stream (a large page's snapshot is a few MiB);
// a tool that says more is stopped and the run fails.
inline constexpr std::size_t kMaxToolOutput = 16u << 20;

// The pinned tool that set-up installs, as a path below a tool directory.
inline constexpr char kBundledToolScript[] = "playwright-cli/node_modules/@playwright/cli/playwright-cli.js";

// The tool placed for a program in `program_dir`: beside it, in the resources directory
// beside it (as the build and a package lay the desktop program out), or, for the
// command-line program installed in a bin directory, in ../lib/vorlix. Nothing when none
// of these holds the script (blocking).
std::optional<fs::path> bundled_tool(const fs::path& program_dir);

// VORLIX_PLAYWRIGHT_CLI when set and valid UTF-8 (an empty value is used as it is), else
// the tool placed for the running program, else "playwright-cli" (blocking).
std::string pw_bin();
// VORLIX_PLAYWRIGHT_NODE likewise, else "node".
std::string pw_node();
// VORLIX_PW_TIMEOUT_SECS: an unsigned decimal with one optional leading "+"; anything
// else (unset, empty, a lone sign, other characters, overflow) gives 45.
std::uint64_t timeout_secs(std::optional<std::string_view> value);

struct Program {
  std::string program;
  std::vector<std::string> prefix;  // the script path when the tool is a script
};
// A program ending in ".js" or ".mjs" is a script run by `node`.
Program resolve_program(std::string_view program, std::string_view node);

// Asks the desktop program `app` to vouch for the account's browser: the reply of its
// "runtime_attest" invoke, or the control client's error text.
using Attest = std::function<boost::asio::awaitable<CommandResult>(std::string app, std::string account_id)>;
// Over the control endpoint (app_client::call).
Attest attest_over_control(runtime::RunTime rt, app_client::Options options = {});

// Why an account whose browser the shared state does not record cannot be driven: its
// desktop program is closed, there is no such account, or its browser is not running.
// The error carries that kind and the words that say what to do.
using Locate = std::function<boost::asio::awaitable<command_registry::CommandError>(std::string account_id)>;

// Asks in this order: whether the desktop program `app` serves its control endpoint, then
// whether the account exists: the cloud at `core_base` with the stored session when the
// caller names one (reached as `cloud` says: its trusted certificates), else the running
// app, which asks its cloud as its signed-in user. The account exists when the reply
// holds it (its "id"); a reply without it, or a 404, says there is no such account. When
// neither can tell, the account is not known here (and no launch is advised).
Locate locate_over_control(runtime::RunTime rt, std::string app, std::optional<std::string> core_base,
                           command_registry::api_http::Settings cloud, app_client::Options options = {});

struct Runner {
  runtime::RunTime rt;
  Attest attest;
  // Where the per-user directory of session directories is made; empty: the system
  // temporary directory.
  fs::path temp_root;
  // Empty: an account the shared state does not record fails as an old browser would.
  Locate locate;
};

// "w" and the 32 lower-case hex digits of the browser instance in a local DevTools
// browser URL; else `Errc::invalid` with one of the instance texts above.
Result<std::string> runtime_session(std::string_view url);

std::vector<std::string> build_cmd_args(const std::vector<std::string>& args, std::string_view session);
std::vector<std::string> build_attach_args(std::string_view url, std::string_view session);

// Whether the tool says the session is bound to no browser: "is not open", "run open
// first", or "not attached" other than Playwright's own "not attached to the DOM".
bool needs_attach(std::string_view text);
// Whether a run's tool printed that (its output, or its words when it exited with a
// failure). A run the tool never finished (no start, time limit, output cap, unsafe
// directory) never asks for an attach, whatever its message holds.
bool run_needs_attach(const RunOutcome& run);

// The private directory of one tool session: <temp>/vorlix-pw-<uid>/<session>.
fs::path session_dir(const Runner& runner, std::string_view session);
// Whether the tool may hold the session already: its private directory exists (the tool
// keeps its session files there), a socket directory names it, or the tool was told to
// keep its sessions elsewhere. False only for a session no run has ever been made in
// (blocking).
bool session_may_exist(const Runner& runner, std::string_view session);
// The tool's socket directories that name the session (pw-*/cli under the system
// temporary directory); every error is ignored.
void remove_stale_sockets(std::string_view session, const fs::path& temp_root = {});

// What a run of the tool is: a command in a bound session, or the attach that binds it.
enum class RunKind { command, attach };

// One run of the tool with the complete argument list, in the session's directory. An
// attach waits for the browser's DevTools answer as long as the run itself may last (the
// tool's own connection limit, 30 s, is shorter: a browser on a busy machine answers later).
boost::asio::awaitable<RunOutcome> run_pw(const Runner& runner, std::string session, std::vector<std::string> args,
                                          RunKind kind = RunKind::command);
// Binds the session to the browser at `url`: stale sockets removed, then "attach".
boost::asio::awaitable<std::expected<void, RunError>> attach_session(const Runner& runner, std::string url,
                                                                        std::string session);
// The DevTools browser URL of the account's browser as its desktop program vouches for
// it (a local, credential-free "ws" URL naming the browser instance), or why not: the
// account's shared state names no such program, the attestation failed, or its reply
// names no instance, another account's or one of another form.
boost::asio::awaitable<std::expected<std::string, command_registry::CommandError>> attested_endpoint(
    const Runner& runner, std::string account_id);
// The tool session of the account's browser as its desktop program vouches for it
// (`runtime_session` of the attested URL), or why not, as `attested_endpoint` says.
boost::asio::awaitable<std::expected<std::string, command_registry::CommandError>> attested_session(
    const Runner& runner, std::string account_id);
// Attests the account's browser, runs the command in its session and, when the tool
// answers that the session is bound to no browser, attaches once and runs it again.
boost::asio::awaitable<Outcome> pw_exec(const Runner& runner, std::string account_id, std::vector<std::string> args);

// Detaches the tool from the session's browser (its daemon ends) and removes the
// session's sockets and private directory. For a browser that has closed.
boost::asio::awaitable<void> end_session(const Runner& runner, std::string session);

// The names of the sessions that have a private directory (blocking).
std::vector<std::string> list_sessions(const Runner& runner);

// Removes `dir` and everything under it when it is a directory (not a link) owned by
// this user; links inside are removed, never followed. False when it was left alone.
bool remove_owned_tree(const fs::path& dir);

// The tool's output is read by its sections: a heading line begins "### " at the start of
// a line, and the section runs to the next heading line.
// The text of the "### Result" section, trimmed; empty without one.
std::string parse_pw_result(std::string_view output);
// The YAML of the last "### Snapshot" section, the one the tool writes after the page's
// address, title and dialogs (or the whole output trimmed when there is no snapshot
// section).
std::string parse_pw_snapshot(std::string_view output);
// The text as a JSON string literal, for pasting into JavaScript.
std::string js_str(std::string_view text);
// The text read as one JSON document, else a JSON string holding it unchanged.
json::Json pw_value(std::string_view text);

}  // namespace vorlix::playwright_runner::pw_cli
