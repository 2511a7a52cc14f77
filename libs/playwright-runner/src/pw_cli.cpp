#include "vorlix/playwright_runner/pw_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vorlix/browser_registry/state.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/json/member.h"
#include "vorlix/process/run.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"
#include "vorlix/url/url.h"

namespace vorlix::playwright_runner::pw_cli {

namespace daemon = control_client::daemon;

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDevtoolsBrowserPath = "/devtools/browser/";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string trimmed(std::string_view text) { return std::string(daemon::trim_white_space(text)); }

// The 32 hex digits of a UUID written hyphenated, simple, braced or as a URN.
std::optional<std::string> uuid_simple(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (!text::is_ascii_hex(c)) return std::nullopt;
    c = text::ascii_lower(c);
  }
  return digits;
}

// The per-user directory of session directories, and a session's own, private to this
// user: made 0700, an existing one accepted only as a real directory of this user
// (its group and other bits taken away).
std::expected<void, std::string> private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(fmt::format(kUnsafeSessionDir, dir.string()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(kUnsafeSessionDir, dir.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format(kUnsafeSessionDir, dir.string()));
  }
  return {};
}

fs::path users_root(const Runner& runner) {
  std::error_code ec;
  fs::path temp = runner.temp_root.empty() ? fs::temp_directory_path(ec) : runner.temp_root;
  if (temp.empty()) temp = "/tmp";
  return temp / fmt::format("vorlix-pw-{}", ::geteuid());
}

// The command a run was for, as a person names it: its words without the session option
// (the tool's script path is never among `args`).
std::string command_words(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& part : args) {
    if (part.starts_with("-s=")) continue;
    if (!out.empty()) out.push_back(' ');
    out += part;
  }
  return out;
}

// `text` without terminal escape sequences: control sequences (the colours of the tool's
// call log), operating system commands (a window title) and the two-character ones.
std::string without_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) ++i;
      if (i < text.size()) ++i;
    } else if (i < text.size() && text[i] == ']') {
      ++i;
      while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
      if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
    } else if (i < text.size()) {
      ++i;
    }
  }
  return out;
}

// What the tool printed as it failed, as words for a person: without escape sequences,
// without its "### Error" heading, and without the bare "Error: " in front of a message
// (repeated where one error wraps another). "TimeoutError: " and the like stay: they say
// what kind of failure it was.
std::string tool_words(std::string_view printed) {
  const std::string plain = without_escapes(printed);
  std::string out;
  std::string_view rest = plain;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (daemon::trim_white_space(line) == "### Error") continue;
    while (line.starts_with("Error: ")) line.remove_prefix(7);
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return trimmed(out);
}

}  // namespace

std::optional<fs::path> bundled_tool(const fs::path& program_dir) {
  for (const fs::path& dir : {program_dir, program_dir / "resources", program_dir.parent_path() / "lib" / "vorlix"}) {
    std::error_code ec;
    const fs::path script = dir / kBundledToolScript;
    if (fs::is_regular_file(script, ec)) return script;
  }
  return std::nullopt;
}

std::string pw_bin() {
  if (auto set = env_text("VORLIX_PLAYWRIGHT_CLI")) return *set;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto placed = bundled_tool(program.parent_path())) return placed->string();
  }
  return "playwright-cli";
}

std::string pw_node() { return env_text("VORLIX_PLAYWRIGHT_NODE").value_or("node"); }

std::uint64_t timeout_secs(std::optional<std::string_view> value) {
  if (!value) return kDefaultTimeoutSecs;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultTimeoutSecs;
  std::uint64_t out = 0;
  for (char c : digits) {
    if (!text::is_ascii_digit(c)) return kDefaultTimeoutSecs;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultTimeoutSecs;
    out = out * 10 + digit;
  }
  return out;
}

Program resolve_program(std::string_view program, std::string_view node) {
  const bool script = (program.size() > 2 && program.ends_with(".js")) || (program.size() > 3 && program.ends_with(".mjs"));
  if (script) return Program{std::string(node), {std::string(program)}};
  return Program{std::string(program), {}};
}

Attest attest_over_control(runtime::RunTime rt, app_client::Options options) {
  return [rt, options](std::string app, std::string account_id) -> asio::awaitable<CommandResult> {
    json::Json args = json::Json::object();
    args["account_id"] = std::move(account_id);
    auto call = app_client::call(rt, std::move(app), "invoke", "runtime_attest", std::move(args), options);
    co_return co_await std::move(call);
  };
}

namespace {

enum class Absence { app_closed, no_such_account, not_running, unknown_here };

command_registry::CommandError absence_error(Absence absence, std::string_view app, std::string_view account) {
  using command_registry::CommandErrc;
  switch (absence) {
    case Absence::app_closed:
      return {CommandErrc::app_unreachable,
              fmt::format("{0} 桌面端没有运行:请先启动 {0} 桌面端,再用 `vorlix {0} browser launch {1}` 启动账号浏览器", app,
                          account)};
    case Absence::no_such_account:
      return {CommandErrc::not_found,
              fmt::format("没有 ID 为 {1} 的账号:请核对账号 ID(可在 {0} 桌面端的账号列表中查看)", app, account)};
    case Absence::unknown_here:
      // Whether the account exists could not be learnt: no advice to launch a browser for
      // what may be a mistyped id.
      return {CommandErrc::not_running,
              fmt::format("账号 {1} 没有运行中的浏览器,本机也不知道有这个账号:请核对账号 ID(可在 {0} 桌面端的账号列表中查看)",
                          app, account)};
    case Absence::not_running: break;
  }
  return {CommandErrc::not_running,
          fmt::format("账号 {1} 的浏览器没有运行:请先用 `vorlix {0} browser launch {1}` 启动,再运行此命令", app, account)};
}

// Whether the cloud's reply to the account path holds that account: an object whose
// "id" is the account's id (as text, or as the number its digits write). Any other
// reply, a success or not, holds no account.
bool holds_account(const json::Json& reply, std::string_view account_id) {
  const json::Json* id = json::member(reply, "id");
  if (id == nullptr) return false;
  if (id->is_string()) return id->get_ref<const std::string&>() == account_id;
  return id->is_number_integer() && json::dump_compact(*id) == account_id;
}

asio::awaitable<command_registry::CommandError> locate(runtime::RunTime rt, std::string app,
                                                       std::optional<std::string> core_base,
                                                       command_registry::api_http::Settings cloud,
                                                       app_client::Options options, std::string account_id) {
  using command_registry::CommandErrc;
  if (account_id.empty()) {
    co_return command_registry::CommandError{
        CommandErrc::bad_args, fmt::format("缺少账号 ID:应形如 `vorlix {} browser <verb> <account_id> [args]`", app)};
  }
  auto reaching = app_client::reach(rt, app, options);
  auto reached = co_await std::move(reaching);
  if (!reached) {
    if (reached.error().kind != CommandErrc::app_unreachable) co_return std::move(reached.error());
    co_return absence_error(Absence::app_closed, app, account_id);
  }
  namespace api_http = command_registry::api_http;
  const std::string path = api_http::fill_path("seller/shops/{id}", json::Json{{"id", account_id}});
  CommandResult account;
  if (core_base) {
    // The cloud the caller named, with the stored session.
    api_http::CallRequest request;
    request.core_base = std::move(*core_base);
    request.method = "GET";
    request.path = path;
    auto asking = api_http::http(std::move(request), std::move(cloud), rt);
    account = co_await std::move(asking);
  } else {
    // The running app asks its own cloud with its signed-in user.
    auto asking = app_client::post(rt, app, app_client::api_request("GET", path, nullptr), std::move(options));
    account = co_await std::move(asking);
  }
  // The account is there when the reply holds it; a reply without it is the cloud's
  // answer that it is not.
  if (account) {
    const Absence absence = holds_account(*account, account_id) ? Absence::not_running : Absence::no_such_account;
    co_return absence_error(absence, app, account_id);
  }
  // Only the cloud's own "no such account" says so; any other failure leaves it unknown.
  if (account.error().kind == CommandErrc::cloud && account.error().status == 404) {
    co_return absence_error(Absence::no_such_account, app, account_id);
  }
  co_return absence_error(Absence::unknown_here, app, account_id);
}

}  // namespace

Locate locate_over_control(runtime::RunTime rt, std::string app, std::optional<std::string> core_base,
                           command_registry::api_http::Settings cloud, app_client::Options options) {
  // Not a coroutine itself: `locate` takes copies of everything into its own frame.
  return [rt, app, core_base, cloud, options](std::string account_id) {
    return locate(rt, app, core_base, cloud, options, std::move(account_id));
  };
}

Result<std::string> runtime_session(std::string_view text) {
  auto parsed = url::parse_absolute(text);
  if (!parsed) return fail(Errc::invalid, kBadInstanceUrl);
  if (parsed->scheme != "ws" || parsed->host != "127.0.0.1" || !parsed->username.empty() ||
      !parsed->password.empty()) {
    return fail(Errc::invalid, kNotLocalInstance);
  }
  const std::string_view path = parsed->path;
  if (path.size() <= 17 || !path.starts_with(kDevtoolsBrowserPath)) return fail(Errc::invalid, kNoInstanceId);
  auto id = uuid_simple(path.substr(kDevtoolsBrowserPath.size()));
  if (!id) return fail(Errc::invalid, kBadInstanceId);
  return "w" + *id;
}

std::vector<std::string> build_cmd_args(const std::vector<std::string>& args, std::string_view session) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.push_back(fmt::format("-s={}", session));
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> build_attach_args(std::string_view url, std::string_view session) {
  return {fmt::format("-s={}", session), "attach", fmt::format("--cdp={}", url)};
}

bool needs_attach(std::string_view text) {
  if (text.find("is not open") != std::string_view::npos) return true;
  if (text.find("run open first") != std::string_view::npos) return true;
  // Playwright's own "Element is not attached to the DOM" is about a page element, not
  // about the session.
  constexpr std::string_view phrase = "not attached";
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    if (!text.substr(at + phrase.size()).starts_with(" to the DOM")) return true;
  }
  return false;
}

bool run_needs_attach(const RunOutcome& run) {
  if (run) return needs_attach(*run);
  return run.error().kind == RunErrc::exited && needs_attach(run.error().printed);
}

command_registry::CommandError command_error_of(RunError error) {
  switch (error.kind) {
    case RunErrc::setup: return command_registry::CommandError{command_registry::CommandErrc::refused, std::move(error.message)};
    case RunErrc::timeout: return command_registry::CommandError{command_registry::CommandErrc::timeout, std::move(error.message)};
    case RunErrc::spawn:
    case RunErrc::output_cap:
    case RunErrc::exited: break;
  }
  return command_registry::CommandError{command_registry::CommandErrc::tool, std::move(error.message)};
}

fs::path session_dir(const Runner& runner, std::string_view session) { return users_root(runner) / session; }

namespace {

// Each entry of the tool's socket directories (pw-*/cli under the temporary directory)
// whose name holds the session; `visit` returns false to stop.
template <class Visit>
void for_each_socket(std::string_view session, const fs::path& temp_root, Visit visit) {
  std::error_code ec;
  const fs::path temp = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
  if (temp.empty()) return;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::utf8_lossy(it->path().filename().native());
    if (!name.starts_with("pw-")) continue;
    std::error_code inner;
    for (fs::directory_iterator cli(it->path() / "cli", inner); !inner && cli != end; cli.increment(inner)) {
      const std::string file = text::utf8_lossy(cli->path().filename().native());
      if (file.find(session) == std::string::npos) continue;
      if (!visit(cli->path())) return;
    }
  }
}

}  // namespace

bool session_may_exist(const Runner& runner, std::string_view session) {
  // Playwright's own override of where its sessions are kept.
  if (std::getenv("PWTEST_DAEMON_SESSION_DIR") != nullptr) return true;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(session_dir(runner, session), ec))) return true;
  if (ec && ec != std::errc::no_such_file_or_directory) return true;
  bool found = false;
  for_each_socket(session, runner.temp_root, [&found](const fs::path&) {
    found = true;
    return false;
  });
  return found;
}

void remove_stale_sockets(std::string_view session, const fs::path& temp_root) {
  for_each_socket(session, temp_root, [](const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
    return true;
  });
}

std::vector<std::string> list_sessions(const Runner& runner) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(users_root(runner), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 33 || name[0] != 'w') continue;
    if (!std::all_of(name.begin() + 1, name.end(), [](char c) { return text::is_ascii_hex(c); })) continue;
    out.push_back(name);
  }
  return out;
}

bool remove_owned_tree(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // remove_all removes a link itself, never what it points at.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

asio::awaitable<RunOutcome> run_pw(const Runner& runner, std::string session, std::vector<std::string> args,
                                   RunKind kind) {
  const std::uint64_t secs = timeout_secs(env_text("VORLIX_PW_TIMEOUT_SECS"));
  const fs::path dir = session_dir(runner, session);
  auto prepare = [root = users_root(runner), dir]() -> std::expected<Program, std::string> {
    if (auto made = private_dir(root); !made) return std::unexpected(made.error());
    if (auto made = private_dir(dir); !made) return std::unexpected(made.error());
    std::error_code ignored;
    fs::create_directory(dir / "cache", ignored);
    return resolve_program(pw_bin(), pw_node());
  };
  auto prepared = co_await runtime::on_blocking(runner.rt.blocking, std::move(prepare));
  if (!prepared) co_return std::unexpected(RunError{RunErrc::setup, std::move(prepared.error()), {}});
  const Program& resolved = *prepared;

  std::vector<std::string> all = resolved.prefix;
  all.insert(all.end(), args.begin(), args.end());
  auto command = process::command(resolved.program)
                     .args(all)
                     .current_dir(dir)
                     // The tool otherwise asks the package registry once a day and tells on
                     // standard error; its per-session files stay in the session directory.
                     .env("NO_UPDATE_NOTIFIER", "1")
                     .env("XDG_CACHE_HOME", (dir / "cache").string());
  // Seconds beyond what the clock can hold mean no limit: the person's setting asks the
  // run to wait as long as the tool takes.
  runtime::TimeLimit limit = runtime::TimeLimit::none();
  if (secs <= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000)) {
    limit = std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
  }
  // The tool reads its DevTools connection limit in milliseconds; 0 is none.
  const auto bound = limit.duration();
  if (kind == RunKind::attach) command.env("PLAYWRIGHT_MCP_CDP_TIMEOUT", std::to_string(bound ? bound->count() : 0));
  auto running = process::run_captured(runner.rt.io, std::move(command), limit, kMaxToolOutput, runner.rt.blocking);
  auto ran = co_await std::move(running);
  if (!ran) {
    co_return std::unexpected(
        RunError{RunErrc::spawn, fmt::format("playwright-cli spawn 失败: {}(确认已随运行时安装)", ran.error().message), {}});
  }
  if (ran->output_over_cap) {
    co_return std::unexpected(RunError{
        RunErrc::output_cap,
        fmt::format("playwright-cli 输出超过 {} MiB 上限,已终止:{}", kMaxToolOutput >> 20, command_words(args)), {}});
  }
  if (ran->timed_out) {
    co_return std::unexpected(RunError{
        RunErrc::timeout,
        fmt::format("playwright-cli 命令超时(>{}s),已终止:{}(页面仍在加载或没有响应时,可稍后重试,或用环境变量 "
                    "VORLIX_PW_TIMEOUT_SECS 放宽时限)",
                    secs, command_words(args)),
        {}});
  }
  const auto& output = ran->output;
  if (output.exit_code == 0 && !output.signal) co_return text::utf8_lossy(output.stdout_text);
  std::string printed =
      tool_words(text::utf8_lossy(output.stdout_text)) + tool_words(text::utf8_lossy(output.stderr_text));
  std::string message = output.signal ? fmt::format("playwright-cli 被信号 {} 终止: {}", *output.signal, printed)
                                      : fmt::format("playwright-cli 退出码 {}: {}", output.exit_code, printed);
  co_return std::unexpected(RunError{RunErrc::exited, std::move(message), std::move(printed)});
}

asio::awaitable<std::expected<void, RunError>> attach_session(const Runner& runner, std::string url,
                                                                 std::string session) {
  auto sweep = [session, root = runner.temp_root] { remove_stale_sockets(session, root); };
  co_await runtime::on_blocking(runner.rt.blocking, std::move(sweep));
  auto attach = run_pw(runner, session, build_attach_args(url, session), RunKind::attach);
  auto attached = co_await std::move(attach);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  co_return std::expected<void, RunError>{};
}

namespace {

Outcome finished(RunOutcome run) {
  if (run) return std::move(*run);
  return std::unexpected(command_error_of(std::move(run.error())));
}

}  // namespace

asio::awaitable<std::expected<std::string, command_registry::CommandError>> attested_endpoint(const Runner& runner,
                                                                                              std::string account_id) {
  auto read = [account_id] { return browser_registry::get_browser_state(account_id); };
  const auto entry = co_await runtime::on_blocking(runner.rt.blocking, std::move(read));
  if (!entry && runner.locate) {
    auto locating = runner.locate(account_id);
    co_return std::unexpected(co_await std::move(locating));
  }
  if (!entry) co_return command_registry::command_error(command_registry::CommandErrc::failed, kLegacyBrowser);
  std::string app_name = entry->runtime_app;
  if (app_name != "seller" && app_name != "buyer") co_return command_registry::command_error(command_registry::CommandErrc::failed, kLegacyBrowser);

  if (!runner.attest) co_return command_registry::command_error(command_registry::CommandErrc::failed, "command not available in this build: runtime_attest");
  auto asking = runner.attest(std::move(app_name), account_id);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto cdp_url = json::text_member(*reply, "cdpUrl");
  if (!cdp_url) co_return command_registry::command_error(command_registry::CommandErrc::refused, kNoVerifiedInstance);
  if (json::text_member(*reply, "accountId") != account_id) {
    co_return command_registry::command_error(command_registry::CommandErrc::refused, kOtherAccountsInstance);
  }
  auto session = runtime_session(*cdp_url);
  if (!session) co_return command_registry::command_error(command_registry::CommandErrc::refused, std::move(session.error().message));
  co_return std::move(*cdp_url);
}

asio::awaitable<std::expected<std::string, command_registry::CommandError>> attested_session(const Runner& runner,
                                                                                             std::string account_id) {
  auto attesting = attested_endpoint(runner, std::move(account_id));
  auto attested = co_await std::move(attesting);
  if (!attested) co_return std::unexpected(std::move(attested.error()));
  auto session = runtime_session(*attested);
  if (!session) co_return command_registry::command_error(command_registry::CommandErrc::refused, std::move(session.error().message));
  co_return std::move(*session);
}

asio::awaitable<Outcome> pw_exec(const Runner& runner, std::string account_id, std::vector<std::string> args) {
  auto attesting = attested_endpoint(runner, std::move(account_id));
  auto attested = co_await std::move(attesting);
  if (!attested) co_return std::unexpected(std::move(attested.error()));
  const std::string cdp_url = std::move(*attested);
  const auto session = runtime_session(cdp_url);

  // The tool keeps its sessions in the session's private directory: in a session no run
  // has been made in, a first run could only answer that it is bound to no browser. Such
  // a command attaches at once; the first run is made only when the attach fails, for
  // the text that failure carries.
  auto look = [runner, name = *session] { return session_may_exist(runner, name); };
  const bool known = co_await runtime::on_blocking(runner.rt.blocking, std::move(look));
  // The run made before any attach: in a known session it is the command itself; after
  // a failed attach in an unknown one it is made only for the text it carries.
  std::optional<RunOutcome> first;
  const auto run_first = [&] { return run_pw(runner, *session, build_cmd_args(args, *session)); };
  if (known) {
    auto first_run = run_first();
    first = co_await std::move(first_run);
    if (!run_needs_attach(*first)) co_return finished(std::move(*first));
  }

  auto attaching = attach_session(runner, cdp_url, *session);
  auto attached = co_await std::move(attaching);
  if (attached) {
    auto run = run_pw(runner, *session, build_cmd_args(args, *session));
    co_return finished(co_await std::move(run));
  }
  if (!first) {
    auto first_run = run_first();
    first = co_await std::move(first_run);
    if (!run_needs_attach(*first)) co_return finished(std::move(*first));
  }
  // The command fails as its attach did.
  command_registry::CommandError failure = command_error_of(std::move(attached.error()));
  failure.message = fmt::format("{}; attach 失败: {}", *first ? trimmed(**first) : first->error().message, failure.message);
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<void> end_session(const Runner& runner, std::string session) {
  const fs::path dir = session_dir(runner, session);
  auto present = [dir] {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(dir, ec));
  };
  if (!co_await runtime::on_blocking(runner.rt.blocking, std::move(present))) co_return;
  auto detach = run_pw(runner, session, build_cmd_args({"detach"}, session));
  (void)co_await std::move(detach);
  auto clean = [dir, session, root = runner.temp_root] {
    remove_stale_sockets(session, root);
    (void)remove_owned_tree(dir);
  };
  co_await runtime::on_blocking(runner.rt.blocking, std::move(clean));
}

namespace {

struct ToolSection {
  std::string_view title;
  std::string_view body;
};

// The tool's output as its sections, in order. A section opens with a heading line, one
// that begins "### " at the start of a line, and runs to the next one. The tool writes
// them in a fixed order: Error, Result, the code it ran, Open tabs, Page (the page's
// address and title), Modal state (a dialog's message), Snapshot, Events. A page's
// words sit inside lines (its title) or in sections before the snapshot (a dialog's
// message, which may hold line breaks), so a heading they forge is never the snapshot
// the tool wrote last.
std::vector<ToolSection> tool_sections(std::string_view output) {
  std::vector<ToolSection> sections;
  std::size_t body_start = 0;
  for (std::size_t at = 0; at < output.size();) {
    const auto end = std::min(output.find('\n', at), output.size());
    const std::string_view line = output.substr(at, end - at);
    if (line.starts_with("### ")) {
      if (!sections.empty()) sections.back().body = output.substr(body_start, at - body_start);
      sections.push_back({daemon::trim_white_space(line.substr(4)), {}});
      body_start = std::min(end + 1, output.size());
    }
    at = end + 1;
  }
  if (!sections.empty()) sections.back().body = output.substr(body_start);
  return sections;
}

}  // namespace

std::string parse_pw_result(std::string_view output) {
  // Only the error section comes before the result.
  for (const auto& section : tool_sections(output)) {
    if (section.title == "Result") return trimmed(section.body);
  }
  return "";
}

std::string parse_pw_snapshot(std::string_view output) {
  constexpr std::string_view fence = "```";
  const auto sections = tool_sections(output);
  const auto last = std::find_if(sections.rbegin(), sections.rend(),
                                 [](const ToolSection& section) { return section.title == "Snapshot"; });
  if (last == sections.rend()) return trimmed(output);
  std::string_view rest = daemon::trim_white_space(last->body);
  if (!rest.starts_with(fence)) return std::string(rest);
  rest.remove_prefix(fence.size());
  while (rest.starts_with("yaml")) rest.remove_prefix(4);
  while (rest.starts_with('\n')) rest.remove_prefix(1);
  // The block ends at a line that opens with a fence (a name in it may hold one).
  if (rest.starts_with(fence)) return "";
  if (const auto end = rest.find("\n```"); end != std::string_view::npos) rest = rest.substr(0, end);
  while (!rest.empty() && (text::is_ascii_space(rest.back()) || rest.back() == '\v')) rest.remove_suffix(1);
  return std::string(rest);
}

std::string js_str(std::string_view text) {
  try {
    return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  } catch (...) {
    return "\"\"";
  }
}

json::Json pw_value(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::last_wins;
  auto parsed = json::parse(daemon::trim_white_space(text), options);
  if (parsed) return std::move(*parsed);
  return json::Json(std::string(text));
}

}  // namespace vorlix::playwright_runner::pw_cli
