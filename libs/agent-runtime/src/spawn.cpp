#include "vorlix/agent_runtime/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>

#include <fmt/format.h>

#include "proxy_env.h"
#include "sys_text.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/provision.h"
#include "vorlix/agent_runtime/session_guard.h"
#include "vorlix/agent_runtime/session_migration.h"
#include "vorlix/agent_runtime/skill_store.h"
#include "vorlix/cloud_client/api_root.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/log/log.h"
#include "vorlix/process/run.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/text/utf8.h"
#include "vorlix/text/white_space.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// `node --version` says a line; anything past this is no version.
constexpr std::size_t kMaxVersionOutput = 64 * 1024;

using detail::io_error;

// The runtime's exit status when it refuses to start until its own repair has run
// (EX_CONFIG: a configuration or state migration it will not pass over). Its documented
// answer is `openclaw doctor --fix` against the same configuration and state, then one
// more start; the words it prints with it are for people, not for this decision.
constexpr int kRepairRequiredExit = 78;
constexpr const char* kRepairArguments[] = {"doctor", "--fix", "--yes", "--non-interactive"};
// The repair's report runs to some tens of KiB; past this it is killed.
constexpr std::size_t kMaxRepairOutput = 4u << 20;
// The repair's report, beside the gateway's captured output.
constexpr char kRepairLogFile[] = "openclaw-doctor.log";
std::unexpected<StepError> spawn_fail(std::string text) { return std::unexpected(step_error(StepErrc::io, std::move(text))); }
std::unexpected<StepError> runtime_fail(const OpenclawRuntimeError& e) {
  return std::unexpected(step_error(StepErrc::io, e.display()));
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The last `n` lines of a text, "\r\n" read as a line end.
std::string tail_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string exit_text(const process::Output& out) {
  if (out.signal) return fmt::format("signal: {} ({})", *out.signal, ::strsignal(*out.signal));
  return fmt::format("exit status: {}", out.exit_code);
}

// The gateway's token as its configuration names it: the gateway prefers it over the
// one in its environment, and may have rewritten the file at start.
std::string token_in_config(const fs::path& config_file, const std::string& fallback) {
  auto text = files::read_all_within(config_file, 16u << 20);
  if (!text || !*text) return fallback;
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  const auto ptr = nlohmann::json::json_pointer("/gateway/auth/token");
  if (doc.is_discarded() || !doc.contains(ptr) || !doc.at(ptr).is_string()) return fallback;
  return doc.at(ptr).get<std::string>();
}

// The log's size now: where what the next start writes begins.
std::uintmax_t log_size(const fs::path& log) {
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  return ec ? 0 : size;
}

// What the log gained from `from` on (at most its last 64 KiB); empty when unreadable.
std::string log_since(const fs::path& log, std::uintmax_t from) {
  constexpr std::uintmax_t kTail = 64 * 1024;
  files::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  const auto size = log_size(log);
  if (size <= from) return {};
  const auto start = std::max(from, size > kTail ? size - kTail : std::uintmax_t{0});
  std::string out(static_cast<std::size_t>(size - start), '\0');
  const ssize_t n = ::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(start));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Stops what this spawn started (the whole group) and reaps it.
void stop_started(process::Child& child, const StopLimits& limits) {
  if (auto ended = child.try_wait(); ended && *ended) return;
  (void)stop_process_group(child.pid(), limits);
  (void)child.wait();
}

// The result of a start, made outside the coroutine (g++ 12 mishandles aggregate
// temporaries inside one).
StepResult<SpawnedRuntime> started_runtime(std::uint16_t port, const std::string& token, const std::string& version,
                                           process::Child child) {
  const pid_t pid = child.pid();
  return SpawnedRuntime{OpenclawEndpoint::make(port, token, version), token, std::move(child), pid, port};
}

RuntimeStatus check_identity(const std::string& user_key) { return ensure_current_identity(user_key); }

// The session guard reads the session file: off the I/O threads.
asio::awaitable<RuntimeStatus> current_identity(const runtime::RunTime& rt, const std::string& user_key) {
  co_return co_await runtime::on_blocking(rt.blocking, check_identity, user_key);
}

std::unexpected<StepError> identity_fail(const OpenclawRuntimeError& e) {
  return std::unexpected(step_error(StepErrc::identity, e.display()));
}

// What watching a started gateway gave.
struct Watched {
  enum Kind { ready, ended_at_once, exited, failed } kind = failed;
  std::string text;        // the early-exit text, or why readiness failed
  std::string live_token;  // the token the ready gateway accepted
  std::string ended;       // how a gateway that exited ended ("... (exit status: 1)")
  std::optional<int> exit_status;  // its exit status; none when a signal ended it
};

std::optional<int> exit_status_of(const process::Output& out) {
  if (out.signal) return std::nullopt;
  return out.exit_code;
}
std::string ended_text(const process::Output& out) {
  return fmt::format("openclaw exited before becoming ready ({})", exit_text(out));
}

// Made outside the coroutines (g++ 12 mishandles aggregate temporaries inside one).
Watched watch_failed(std::string why) { return Watched{Watched::failed, std::move(why), {}, {}, {}}; }
Watched watch_ended(std::string text, const process::Output& out) {
  return Watched{Watched::ended_at_once, std::move(text), {}, ended_text(out), exit_status_of(out)};
}
Watched watch_exited(const process::Output& out) {
  return Watched{Watched::exited, ended_text(out), {}, ended_text(out), exit_status_of(out)};
}
Watched watch_ready(std::string token) { return Watched{Watched::ready, {}, std::move(token), {}, {}}; }

struct WatchInputs {
  std::uint16_t port = 0;
  std::string token;
  fs::path config_file;
  fs::path stderr_log;
  std::string user_key;
  std::chrono::milliseconds limit{0};
};

// The pause for an early end, then the readiness race: the gateway accepts the token
// its configuration holds, while the user stays signed in and the gateway keeps running.
asio::awaitable<Watched> watch_start(runtime::RunTime rt, process::Child& child, WatchInputs in,
                                     const SpawnSettings& settings) {
  (void)co_await runtime::sleep_for(settings.early_exit_pause);
  if (auto ended = child.try_wait(); ended && *ended) {
    const auto log_text = files::read_all(in.stderr_log).value_or("");
    co_return watch_ended(fmt::format("openclaw 进程立即退出 ({})\nstderr 末尾:\n{}\n完整日志: {}", exit_text(**ended),
                                      tail_lines(log_text, 20), in.stderr_log.string()),
                          **ended);
  }
  std::string live_token = in.token;
  const auto start = Clock::now();
  auto next_probe = start;
  for (;;) {
    if (auto same = co_await current_identity(rt, in.user_key); !same) co_return watch_failed(same.error().display());
    auto ended = child.try_wait();
    if (!ended) co_return watch_failed("poll openclaw startup child: " + ended.error().message);
    if (*ended) co_return watch_exited(**ended);
    if (Clock::now() - start >= in.limit) {
      const OpenclawRuntimeError timed_out{RuntimeErrc::health_probe_failed,
                                           fmt::format("/_health not 2xx within {}", duration_text(in.limit))};
      co_return watch_failed(timed_out.display());
    }
    if (Clock::now() >= next_probe) {
      live_token = token_in_config(in.config_file, in.token);
      const std::string probe_token = live_token;
      if (co_await probe_gateway(rt.blocking, in.port, probe_token, settings.health.probe) == ProbeOutcome::healthy) {
        co_return watch_ready(std::move(live_token));
      }
      next_probe = Clock::now() + settings.health.pause;
    }
    if (!co_await runtime::sleep_for(settings.readiness_tick)) co_return watch_failed("cancelled");
  }
}

// Where one start reads and writes.
struct SpawnPaths {
  std::string child_path;  // the gateway's PATH
  fs::path runtime_dir, user_root, agents_home, skills_home, config_dir, config_file, state_dir;
  fs::path logs, stdout_log, stderr_log, gateway_log;
};

// 1-3, 5, 8: home, the child's PATH, the runtime directory, the user's root.
StepResult<SpawnPaths> resolve_paths(const std::string& user_key) {
  auto vhome = vorlix_home();
  if (!vhome) return spawn_fail("resolve user home for vorlix CLI PATH");
  auto child_path = path_with_user_cli(vhome->parent_path(), env_value("PATH"));
  if (!child_path) {
    return std::unexpected(
        step_error(StepErrc::io, "a path entry holds \":\"").context("prepend vorlix CLI directory to runtime PATH"));
  }
  auto runtime_dir = vorlix_runtime_dir();
  if (!runtime_dir) return runtime_fail(runtime_dir.error());
  auto user_root = openclaw_user_root(user_key);
  if (!user_root) return runtime_fail(user_root.error());
  SpawnPaths p;
  p.child_path = std::move(*child_path);
  p.runtime_dir = *runtime_dir;
  p.user_root = *user_root;
  p.agents_home = default_agents_home(p.user_root);
  p.skills_home = default_skills_home(p.user_root);
  p.config_dir = p.user_root / ".openclaw";
  p.config_file = p.config_dir / "openclaw.json";
  p.state_dir = p.config_dir / "state";
  p.logs = p.runtime_dir / "logs";
  p.stdout_log = p.logs / "openclaw-stdout.log";
  p.stderr_log = p.logs / "openclaw-stderr.log";
  p.gateway_log = p.logs / kGatewayLogFile;
  return p;
}

// 4, 6: what an earlier gateway left (stopped, when it still runs), the legacy state.
asio::awaitable<void> clear_leftovers(const runtime::RunTime& rt, const SpawnPaths& paths, StopLimits limits) {
  auto clear = [](const fs::path& dir, const fs::path& root, const StopLimits& limits) {
    cleanup_orphan_runtime(dir, limits);
    migrate_legacy_openclaw_if_needed(root);
  };
  co_await runtime::on_blocking(rt.blocking, clear, paths.runtime_dir, paths.user_root, limits);
}

// What the cloud holds for the user; none of it stops the start.
struct CloudRecords {
  std::optional<MeAgentsResponse> agents;
  std::optional<std::vector<MeChannel>> channels;
};

// 9-11: agents, store skills, channels.
asio::awaitable<CloudRecords> pull_cloud_records(runtime::RunTime rt, cloud_client::Endpoint core, SpawnOpts opts,
                                                 SpawnPaths paths) {
  CloudRecords out;
  if (auto r = co_await sync_user_agents(rt, core, opts.jwt, opts.enterprise_id, paths.agents_home); !r) {
    log::warn("[openclaw spawn] agent_sync error: {} — 继续启动,agents.list 留空", r.error().outermost());
  } else {
    out.agents = std::move(*r);
  }
  if (auto r = co_await sync_user_skills(rt, core, opts.jwt, paths.skills_home, opts.enterprise_id); !r) {
    log::warn("[openclaw spawn] skill_sync error: {} — 继续启动,商店 skill 留待下次对账", r.error().outermost());
  }
  if (auto r = co_await sync_user_channels(rt, core, opts.jwt, opts.enterprise_id); !r) {
    log::warn("[openclaw spawn] channels_sync error: {} — 继续启动,channels 0/0", r.error().outermost());
  } else {
    out.channels = std::move(*r);
  }
  co_return out;
}

// The two programs a start runs.
struct Programs {
  fs::path node, mjs;
  bool dev = false;
};

// 12: `node` and `openclaw.mjs` of the installed runtime (or the developer checkout).
StepResult<Programs> find_programs(const InstalledRuntime& installed) {
  Programs p{installed.dir / "node", installed.dir / "openclaw.mjs", installed.version == "dev"};
  struct stat st {};
  if (p.dev) {
    p.node = "node";
    p.mjs = installed.dir / "upstream" / "openclaw" / "openclaw.mjs";
    if (::stat(p.mjs.c_str(), &st) != 0) {
      return step_fail(StepErrc::missing_program,
                       fmt::format("dev 模式:找不到 {}(请先 cd upstream/openclaw && pnpm install && pnpm build)", p.mjs.string()));
    }
    return p;
  }
  if (::stat(p.node.c_str(), &st) != 0) return step_fail(StepErrc::missing_program, fmt::format("node binary not found at {}", p.node.string()));
  if (::stat(p.mjs.c_str(), &st) != 0) return step_fail(StepErrc::missing_program, fmt::format("openclaw.mjs not found at {}", p.mjs.string()));
  return p;
}

// 13-17: the logs emptied, the configuration directory and document. Plugins the
// runtime does not carry are switched off, so the gateway installs nothing at start.
StepResult<ConfigDoc> prepare_configuration(const SpawnPaths& paths, const Programs& programs, const CloudRecords& cloud,
                                            const std::string& token, const std::optional<EnterpriseDefaultLlm>& llm,
                                            const std::string& version) {
  if (int err = detail::make_dirs(paths.logs); err != 0) return std::unexpected(io_error(err, "mkdir runtime logs"));
  for (const auto& log_file : {paths.stdout_log, paths.stderr_log}) {
    files::UniqueFd fd(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(step_error(StepErrc::io, detail::sys_text(errno)));
  }
  if (int err = detail::make_dirs(paths.config_dir); err != 0) return std::unexpected(io_error(err, "mkdir openclaw-config"));
  std::optional<MeChannelsResponse> channels_reply;
  if (cloud.channels) channels_reply = MeChannelsResponse{*cloud.channels};
  auto document = build_runtime_config(token, plugin_allow_list(cloud.channels),
                                       build_agents_config_block(paths.agents_home, cloud.agents),
                                       build_channels_config_block(channels_reply), llm, version, programs.mjs);
  if (!document) return std::unexpected(std::move(document.error()));
  for (const auto& id : disable_plugins_not_carried(*document, programs.mjs)) {
    log::info("[openclaw spawn] plugin {} is not in this runtime: switched off (nothing is installed at start)", id);
  }
  // The runtime runs OpenAI models on its own "codex" harness unless told otherwise, and
  // installs that plugin from the network at every start when the bundle lacks it: off,
  // like any other plugin the runtime does not carry (the models run on its built-in one).
  for (const char* harness : {"codex"}) {
    std::error_code ec;
    const fs::path manifest = programs.mjs.parent_path() / "dist" / "extensions" / harness / "openclaw.plugin.json";
    if (fs::is_regular_file(manifest, ec) || document->contains(ConfigDoc::json_pointer(std::string("/plugins/entries/") + harness))) {
      continue;
    }
    (*document)["plugins"]["entries"][harness] = ConfigDoc{{"enabled", false}};
    log::info("[openclaw spawn] harness plugin {} is not in this runtime: switched off (nothing is installed at start)", harness);
  }
  // The gateway's own log beside the app's logs of it, in this user's folder, not in the
  // machine's temporary folder.
  (*document)["logging"]["file"] = paths.gateway_log.string();
  // A start reaches for nothing on the network by itself: the app brings the runtime and
  // its models (the cloud's proxy), so neither the runtime's own update check nor its
  // remote model catalogue is asked.
  (*document)["models"]["catalogRefresh"]["enabled"] = false;
  (*document)["update"]["checkOnStart"] = false;
  return document;
}

// 18: history in the older layout is backed up before a keyed runtime converts it;
// the backup, when one was made.
StepResult<std::optional<fs::path>> back_up_history(const SpawnPaths& paths, const Programs& programs,
                                                    const std::string& version, const std::string& user_key,
                                                    const MigrationSettings& migration) {
  auto keyed = runtime_uses_keyed_agents(version, programs.mjs);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  if (!*keyed) return std::nullopt;
  auto legacy = has_legacy_sessions(paths.config_dir);
  if (legacy && !*legacy) legacy = has_legacy_sessions(paths.agents_home);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  if (!*legacy) return std::nullopt;
  if (auto same = ensure_current_identity(user_key); !same) return identity_fail(same.error());
  auto archive = backup_legacy_state(paths.user_root, migration);
  if (!archive) return std::unexpected(std::move(archive.error()));
  return std::optional<fs::path>(std::move(*archive));
}

// 19: the configuration, readable by this user alone from the moment the file exists
// (it holds the gateway token and the channels' secrets).
StepStatus write_configuration(const fs::path& config_file, const std::string& text) {
  if (auto written = files::write_atomic(config_file, text, {.mode = 0600}); !written) {
    return std::unexpected(step_error(StepErrc::io, written.error().message).context("write openclaw.json"));
  }
  return {};
}

// 13-19 off the I/O threads: the backup of older history, if one was made.
asio::awaitable<StepResult<std::optional<fs::path>>> write_gateway_files(runtime::RunTime rt, SpawnPaths paths,
                                                                         Programs programs, CloudRecords cloud,
                                                                         std::string token,
                                                                         std::optional<EnterpriseDefaultLlm> llm,
                                                                         std::string version, std::string user_key,
                                                                         MigrationSettings migration) {
  auto work = [](const SpawnPaths& paths, const Programs& programs, const CloudRecords& cloud, const std::string& token,
                 const std::optional<EnterpriseDefaultLlm>& llm, const std::string& version, const std::string& user_key,
                 const MigrationSettings& migration) -> StepResult<std::optional<fs::path>> {
    auto document = prepare_configuration(paths, programs, cloud, token, llm, version);
    if (!document) return std::unexpected(std::move(document.error()));
    auto backup = back_up_history(paths, programs, version, user_key, migration);
    if (!backup) return backup;
    if (auto written = write_configuration(paths.config_file, serialize_config(*document)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return backup;
  };
  co_return co_await runtime::on_blocking(rt.blocking, work, paths, programs, cloud, token, llm, version, user_key,
                                          migration);
}

// 20: the runtime's own script converts the history; the start goes on only after a
// clean report, and only for the user it began for.
asio::awaitable<StepStatus> convert_history(runtime::RunTime rt, SpawnPaths paths, Programs programs,
                                            fs::path archive, std::string user_key, MigrationSettings migration) {
  if (auto same = co_await current_identity(rt, user_key); !same) co_return identity_fail(same.error());
  auto migrated = co_await import_and_validate(rt, programs.node, programs.mjs, paths.user_root, paths.config_dir,
                                               archive, migration);
  if (!migrated) co_return std::unexpected(std::move(migrated.error()));
  if (auto same = co_await current_identity(rt, user_key); !same) co_return identity_fail(same.error());
  co_return StepStatus{};
}

// 22-24: the runtime's program and environment, which the gateway and the runtime's own
// repair of its state share. `sentinel`: a random placeholder for a provider's key variable.
process::Command runtime_command(const SpawnOpts& opts, const SpawnPaths& paths, const Programs& programs,
                                 const InstalledRuntime& installed, std::uint16_t port, const std::string& token,
                                 const std::optional<EnterpriseDefaultLlm>& llm, const std::string& sentinel) {
  log::info("[openclaw spawn] VORLIX_USER_JWT present={} length={}", !opts.jwt.empty(), opts.jwt.size());
  // A base given with its API root keeps it once.
  const std::string api_root = cloud_client::api_root_of(opts.core_base);
  const std::string proxy_base = api_root + "/platform/llm/openai/v1";
  auto cmd = process::command(programs.node.string());
  cmd.arg(programs.mjs.string());
  cmd.env("PATH", paths.child_path);
  detail::remove_proxy_env(cmd);
  cmd.env("NO_PROXY", detail::kLoopbackHosts).env("no_proxy", detail::kLoopbackHosts);
  cmd.env("VORLIX_USER_JWT", opts.jwt).env("VORLIX_CORE_BASE", opts.core_base).env("VORLIX_CORE_BASE_URL", api_root);
  cmd.env("OPENCLAW_GATEWAY_PORT", std::to_string(port)).env("OPENCLAW_GATEWAY_TOKEN", token);
  cmd.env("OPENCLAW_GATEWAY_BIND_HOST", "127.0.0.1");
  cmd.env("OPENCLAW_CONFIG_PATH", paths.config_file.string()).env("OPENCLAW_STATE_DIR", paths.state_dir.string());
  cmd.env("OPENCLAW_HOME", paths.user_root.string()).env("OPENCLAW_CHANNELS_ENABLED", "internal,menubar");
  cmd.env("VORLIX_OPENCLAW_HOME", paths.user_root.string()).env("VORLIX_AGENT_HOME", paths.agents_home.string());
  cmd.env("VORLIX_PARENT_PID", std::to_string(::getpid()));
  if (const fs::path skills = installed.dir / "skills"; fs::is_directory(skills)) {
    log::info("[openclaw spawn] OPENCLAW_BUNDLED_SKILLS_DIR={}", skills.string());
    cmd.env("OPENCLAW_BUNDLED_SKILLS_DIR", skills.string());
  } else {
    log::warn("[openclaw spawn] warn: {} 不存在,fallback 到 openclaw walk-up 算法", skills.string());
  }
  if (!programs.dev) {
    if (auto entry = files::read_all(installed.dir / "playwright-cli" / ".entry")) {
      const auto trimmed = text::trim(*entry);
      const fs::path cli = installed.dir / "playwright-cli" / std::string(trimmed);
      if (trimmed.empty() || !fs::exists(cli)) {
        log::warn("[openclaw spawn] warn: playwright-cli .entry 指向不存在的 {}", cli.string());
      } else {
        cmd.env("VORLIX_PLAYWRIGHT_NODE", programs.node.string()).env("VORLIX_PLAYWRIGHT_CLI", cli.string());
        log::info("[openclaw spawn] VORLIX_PLAYWRIGHT_CLI={}", cli.string());
      }
    }
  }
  cmd.env("VORLIX_LLM_PROXY_ENABLED", "1").env("VORLIX_LLM_OPENAI_BASE_URL", proxy_base);
  if (!llm) {
    log::info("[openclaw spawn] no enterprise default LLM (用上游硬编码 openai/gpt-5.5 fallback)");
  } else {
    log::info("[openclaw spawn] VORLIX_DEFAULT_PROVIDER={} VORLIX_DEFAULT_MODEL={}", llm->provider, llm->model);
    cmd.env("VORLIX_DEFAULT_PROVIDER", llm->provider).env("VORLIX_DEFAULT_MODEL", llm->model);
    if (auto variable = provider_key_variable(llm->provider)) {
      // A placeholder, never a key: the gateway's model calls go through the cloud's proxy.
      cmd.env(std::string(*variable), "VORLIX_NO_LOCAL_KEY_NEVER_SENT_" + sentinel);
      log::info("[openclaw spawn] {} sentinel injected", *variable);
    }
  }
  log::info("[openclaw spawn] VORLIX_LLM_PROXY_ENABLED=1 VORLIX_LLM_OPENAI_BASE_URL={}", proxy_base);
  return cmd;
}

// The gateway: its output into the runtime's logs, in a process group of its own.
process::Command gateway_command(process::Command cmd, const SpawnPaths& paths) {
  cmd.arg("gateway");
  cmd.stdin_(process::Stdio::null).stdout_to(paths.stdout_log).stderr_to(paths.stderr_log).new_process_group();
  // The app stops its gateway on every ending it sees; this covers the ones it does not
  // (SIGKILL, a crash, a lost display): the gateway is told to stop as the app goes.
  cmd.end_with_parent(SIGTERM);
  return cmd;
}

// The runtime's repair of the state and configuration the gateway starts on, without
// questions (what it asks for when it refuses to start).
process::Command repair_command(process::Command cmd) {
  for (const char* argument : kRepairArguments) cmd.arg(argument);
  cmd.stdin_(process::Stdio::null).end_with_parent(SIGTERM);
  return cmd;
}

// The last non-empty line of a report, for a message.
std::string last_line(std::string_view text) {
  const auto said = ended_reason("", text, 300);
  return said.starts_with(": ") ? said.substr(2) : said;
}

// Runs the runtime's repair, bounded in time and output; its report goes to the runtime's
// logs. A repair that does not end cleanly fails the start with its last words.
asio::awaitable<StepStatus> repair_runtime_state(runtime::RunTime rt, process::Command repair, fs::path report,
                                                 std::chrono::milliseconds limit) {
  log::info("[openclaw spawn] the gateway asks for its state to be repaired: running openclaw doctor --fix");
  const runtime::TimeLimit bounded = limit;
  const std::optional<asio::any_io_executor> reaper = rt.blocking;
  auto ran = co_await process::run_captured(rt.io, std::move(repair), bounded, kMaxRepairOutput, reaper);
  if (!ran) co_return std::unexpected(step_error(StepErrc::repair, ran.error().message).context("start openclaw doctor --fix"));
  std::string said = text::utf8_lossy(ran->output.stdout_text);
  if (!ran->output.stderr_text.empty()) said += "\n" + text::utf8_lossy(ran->output.stderr_text);
  auto keep = [](const fs::path& file, const std::string& text) {
    if (auto written = files::write_atomic(file, text, {.mode = 0600}); !written) {
      log::warn("[openclaw spawn] the repair's report was not kept: {}", written.error().message);
    }
  };
  co_await runtime::on_blocking(rt.blocking, keep, report, said);
  std::string why;
  if (ran->timed_out) {
    why = fmt::format("openclaw doctor --fix did not finish within {}", duration_text(limit));
  } else if (ran->output_over_cap) {
    why = fmt::format("openclaw doctor --fix said more than {} bytes", kMaxRepairOutput);
  } else if (!ran->output.success()) {
    why = fmt::format("openclaw doctor --fix ended ({})", exit_text(ran->output));
    if (auto line = last_line(said); !line.empty()) why += ": " + line;
  }
  if (!why.empty()) {
    log::warn("[openclaw spawn] {} (report: {})", why, report.string());
    co_return step_fail(StepErrc::repair, std::move(why));
  }
  log::info("[openclaw spawn] openclaw doctor --fix finished; starting the gateway again");
  co_return StepStatus{};
}

// 25: a developer checkout runs on the system's Node, which must be 22.12 or later.
asio::awaitable<StepStatus> check_system_node(runtime::RunTime rt) {
  auto version_cmd = process::command("node");
  version_cmd.arg("--version").stdin_(process::Stdio::null);
  const runtime::TimeLimit version_limit = std::chrono::seconds(60);
  const std::optional<asio::any_io_executor> reaper = rt.blocking;
  auto ran = co_await process::run_captured(rt.io, std::move(version_cmd), version_limit, kMaxVersionOutput, reaper);
  if (!ran) co_return step_fail(StepErrc::missing_program, "dev 模式:找不到系统 node,请确保 PATH 上有 node 22.12+");
  const std::string reported(text::trim(text::utf8_lossy(ran->output.stdout_text)));
  if (!node_version_supported(reported)) {
    co_return step_fail(StepErrc::missing_program, fmt::format("openclaw 需要 Node.js >= 22.12,当前 PATH 上 node 是 {}\n"
                                                                "请升级:n install 22 && n use 22 && n alias default 22",
                                                                reported));
  }
  co_return StepStatus{};
}

// 26: the readiness limit.
StepResult<std::chrono::milliseconds> readiness_limit_of(const SpawnSettings& settings, const InstalledRuntime& installed,
                                                          const Programs& programs) {
  if (settings.readiness_limit) return *settings.readiness_limit;
  return readiness_timeout(installed.version, programs.mjs);
}

// 28: the gateway process.
StepResult<process::Child> start_process(process::Command& cmd, const fs::path& node) {
  auto started = cmd.spawn();
  if (!started) {
    return std::unexpected(step_error(StepErrc::start, started.error().message).context(fmt::format("spawn {}", node.string())));
  }
  return std::move(*started);
}

// What waiting for a started gateway gave: the token the ready gateway accepted, or why
// it did not answer; for one that exited, how it ended.
struct Readiness {
  StepResult<std::string> token;
  std::string ended;
  std::optional<int> exit_status;
};
// Made outside the coroutines (g++ 12 mishandles aggregate temporaries inside one).
Readiness readiness_of(StepResult<std::string> token, const Watched& watched) {
  return Readiness{std::move(token), watched.ended, watched.exit_status};
}

// 29-31: an early end, then readiness. Whatever ends the wait, the start's own time
// limit cancelling it included, nothing of a failed start stays running.
asio::awaitable<Readiness> await_readiness(runtime::RunTime rt, process::Child& child, WatchInputs inputs,
                                           SpawnSettings settings) {
  Watched watched;
  bool cancelled = false;
  try {
    watched = co_await watch_start(rt, child, inputs, settings);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  // From here on the start finishes what it does (stopping the gateway, or publishing
  // it) whatever cancels it: a cancelled start must not leave its gateway behind.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (cancelled) watched = watch_failed("cancelled");
  if (watched.kind == Watched::ended_at_once) co_return readiness_of(step_fail(StepErrc::start, watched.text), watched);
  if (watched.kind == Watched::exited) {
    co_await runtime::on_blocking(rt.blocking, stop_started, std::move(child), settings.stop);
    co_return readiness_of(std::unexpected(step_error(StepErrc::ended, watched.text).context("openclaw failed health check")),
                           watched);
  }
  if (watched.kind == Watched::failed) {
    co_await runtime::on_blocking(rt.blocking, stop_started, std::move(child), settings.stop);
    co_return readiness_of(step_fail(StepErrc::readiness, "openclaw failed health check: " + watched.text), watched);
  }
  co_return readiness_of(std::move(watched.live_token), watched);
}

// 32: published once it answers. A gateway that others cannot find (nor stop through
// its files) must not run: a failed publish stops it and fails the start. The job holds
// the gateway's handle and gives it back.
asio::awaitable<StepResult<process::Child>> publish_gateway(runtime::RunTime rt, process::Child child,
                                                            fs::path runtime_dir, PublishedGateway gateway,
                                                            std::string user_key, StopLimits limits) {
  auto publish = [](process::Child& owned, const fs::path& runtime_dir, const PublishedGateway& gateway,
                    const std::string& user_key, const StopLimits& limits) -> StepResult<process::Child> {
    auto published = publish_runtime_files(runtime_dir, gateway);
    if (!published) {
      for (const char* name : {kPidFile, kPortFile, kTokenFile}) (void)files::remove_file(runtime_dir / name);
      stop_started(owned, limits);
      return std::unexpected(step_error(StepErrc::io, published.error().message).context("publish runtime files"));
    }
    write_bound_user_key(runtime_dir, user_key);
    return std::move(owned);
  };
  co_return co_await runtime::on_blocking(rt.blocking, publish, std::move(child), runtime_dir, gateway, user_key, limits);
}

}  // namespace

std::optional<std::string> path_with_user_cli(const fs::path& home, const std::optional<std::string>& current_path) {
  const std::string first = (home / ".local" / "bin").string();
  if (first.find(':') != std::string::npos) return std::nullopt;
  std::string out = first;
  if (current_path) {
    out += ':';
    out += *current_path;
  }
  return out;
}

void migrate_legacy_openclaw_if_needed(const fs::path& user_root) {
  auto home = vorlix_home();
  if (!home) return;
  const fs::path legacy = *home / ".openclaw";
  const fs::path target = user_root / ".openclaw";
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 || ::lstat(legacy.c_str(), &st) != 0) return;
  if (int err = detail::make_dirs(user_root); err != 0) {
    log::warn("[openclaw migrate] mkdir user_root 失败,跳过迁移: {}", detail::sys_text(err));
    return;
  }
  if (::rename(legacy.c_str(), target.c_str()) != 0) {
    log::warn("[openclaw migrate] rename 失败(降级 fresh 起,不阻塞 spawn): {}", detail::sys_text(errno));
    return;
  }
  log::info("[openclaw migrate] 老结构 {} → {}(保住现有历史)", legacy.string(), target.string());
}

StepResult<std::chrono::milliseconds> readiness_timeout(std::string_view version, const fs::path& openclaw_mjs) {
  auto keyed = runtime_uses_keyed_agents(version, openclaw_mjs);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  return *keyed ? std::chrono::milliseconds(std::chrono::seconds(300)) : std::chrono::milliseconds(std::chrono::seconds(30));
}

std::string ended_reason(std::string_view ended, std::string_view log_text, std::size_t limit) {
  std::string_view last;
  while (!log_text.empty()) {
    auto nl = log_text.rfind('\n', log_text.size() - 1);
    auto line = text::trim(nl == std::string_view::npos ? log_text : log_text.substr(nl + 1));
    if (!line.empty()) {
      last = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    log_text = log_text.substr(0, nl);
  }
  std::string out = last.empty() ? std::string(ended) : fmt::format("{}: {}", ended, last);
  if (out.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return text::utf8_lossy(out);
}

bool node_version_supported(std::string_view reported) {
  while (reported.starts_with('v')) reported.remove_prefix(1);
  auto number = [](std::string_view piece) -> std::optional<unsigned> {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return v;
  };
  const auto dot = reported.find('.');
  const unsigned major = number(reported.substr(0, dot)).value_or(0);
  std::optional<unsigned> minor;
  if (dot != std::string_view::npos) {
    auto rest = reported.substr(dot + 1);
    minor = number(rest.substr(0, rest.find('.')));
  }
  return major > 22 || (major == 22 && minor && *minor >= 12);
}

std::optional<std::string_view> provider_key_variable(std::string_view provider) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"groq", "GROQ_API_KEY"},         {"qwen", "DASHSCOPE_API_KEY"},       {"openai", "OPENAI_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"}, {"cerebras", "CEREBRAS_API_KEY"},    {"xai", "XAI_API_KEY"},
      {"zai", "ZAI_API_KEY"},           {"zhipu", "ZHIPU_API_KEY"},          {"anthropic", "ANTHROPIC_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"}, {"mistral", "MISTRAL_API_KEY"},    {"moonshotai", "MOONSHOT_API_KEY"},
      {"moonshotai-cn", "MOONSHOT_API_KEY"}, {"openrouter", "OPENROUTER_API_KEY"},
  };
  for (const auto& [name, variable] : kKeys) {
    if (name == provider) return variable;
  }
  return std::nullopt;
}

// What a start makes ready before the gateway process: its folders (leftovers of an
// earlier gateway cleared), a free port and a token, the cloud's records written into its
// files, the programs that run it, and its channel plugins.
struct PreparedStart {
  SpawnPaths paths;
  std::uint16_t port = 0;
  std::string token;
  Programs programs;
};

asio::awaitable<StepResult<PreparedStart>> prepare_start(runtime::RunTime rt, SpawnOpts opts, InstalledRuntime installed,
                                                         std::optional<EnterpriseDefaultLlm> default_llm,
                                                         SpawnSettings settings) {
  using Out = StepResult<PreparedStart>;
  // (Each step's arguments are named before its co_await: g++ 12 copies temporaries
  // inside one bitwise.)
  auto paths = co_await runtime::on_blocking(rt.blocking, resolve_paths, opts.user_key);
  if (!paths) co_return Out(std::unexpected(std::move(paths.error())));
  co_await clear_leftovers(rt, *paths, settings.stop);
  auto port = find_free_port(settings.first_port, settings.last_port);
  if (!port) co_return Out(runtime_fail(port.error()));
  auto made_token = generate_token();
  if (!made_token) co_return Out(runtime_fail(made_token.error()));
  const std::string token = std::move(*made_token);

  const cloud_client::Endpoint core(opts.core_base, settings.core);
  auto cloud = co_await pull_cloud_records(rt, core, opts, *paths);

  auto programs = co_await runtime::on_blocking(rt.blocking, find_programs, installed);
  if (!programs) co_return Out(std::unexpected(std::move(programs.error())));

  auto backup = co_await write_gateway_files(rt, *paths, *programs, cloud, token, default_llm, installed.version,
                                             opts.user_key, settings.migration);
  if (!backup) co_return Out(std::unexpected(std::move(backup.error())));
  if (*backup) {
    const fs::path archive = **backup;
    auto converted = co_await convert_history(rt, *paths, *programs, archive, opts.user_key, settings.migration);
    if (!converted) co_return Out(std::unexpected(std::move(converted.error())));
  }

  // 21. Channel plugins; a failure is only reported.
  if (cloud.channels && !cloud.channels->empty()) {
    auto ensured = co_await ensure_channel_plugins_installed(rt, programs->node, programs->mjs, paths->config_file,
                                                            *cloud.channels, paths->child_path, settings.plugins);
    if (!ensured) log::warn("[openclaw spawn] ensure_channel_plugins_installed warn: {} — channels 可能 0/0", ensured.error().outermost());
  }
  co_return PreparedStart{std::move(*paths), *port, token, std::move(*programs)};
}

asio::awaitable<StepResult<SpawnedRuntime>> spawn_runtime_impl(runtime::RunTime rt, SpawnOpts opts,
                                                               InstalledRuntime installed,
                                                               std::optional<EnterpriseDefaultLlm> default_llm,
                                                               SpawnSettings settings, StartRetryFn on_retry) {
  using Out = StepResult<SpawnedRuntime>;
  auto prepared = co_await prepare_start(rt, opts, installed, default_llm, settings);
  if (!prepared) co_return Out(std::unexpected(std::move(prepared.error())));
  // The steps below read what the preparation made through these names.
  const SpawnPaths* paths = &prepared->paths;
  const std::uint16_t* port = &prepared->port;
  const std::string& token = prepared->token;
  const Programs* programs = &prepared->programs;

  auto sentinel = generate_token();
  if (!sentinel) co_return Out(runtime_fail(sentinel.error()));
  const auto runtime_cmd = runtime_command(opts, *paths, *programs, installed, *port, token, default_llm, sentinel->substr(0, 16));
  auto cmd = gateway_command(runtime_cmd, *paths);
  const auto repair = repair_command(runtime_cmd);
  if (programs->dev) {
    if (auto node_ok = co_await check_system_node(rt); !node_ok) co_return Out(std::unexpected(std::move(node_ok.error())));
  }
  auto limit = readiness_limit_of(settings, installed, *programs);
  if (!limit) co_return Out(std::unexpected(std::move(limit.error())));
  const WatchInputs inputs{*port, token, paths->config_file, paths->stderr_log, opts.user_key, *limit};
  int attempts = std::max(1, settings.start_attempts);
  bool repaired = false;
  for (int attempt = 1;; ++attempt) {
    if (auto same = co_await current_identity(rt, opts.user_key); !same) co_return Out(identity_fail(same.error()));
    const auto log_from = log_size(paths->stderr_log);
    auto started = start_process(cmd, programs->node);
    if (!started) co_return Out(std::unexpected(std::move(started.error())));
    process::Child child = std::move(*started);
    const pid_t pid = child.pid();
    log::info("[openclaw spawn] gateway started (pid {}, port {}); waiting until it answers", pid, *port);

    auto ready = co_await await_readiness(rt, child, inputs, settings);
    auto& live_token = ready.token;
    // A gateway that asks for its state to be repaired gets the repair and one more start
    // after it, even past the starts allowed; asked again (a busy machine makes the
    // runtime lose its maintenance lease while it migrates), it is repaired again while
    // starts remain, and the last such ending is the start's failure.
    const bool asks_for_repair = !live_token && ready.exit_status == kRepairRequiredExit;
    const bool repair_asked = asks_for_repair && (!repaired || attempt < attempts);
    if (repair_asked) attempts = std::max(attempts, attempt + 1);
    const bool ended = !live_token && live_token.error().kind == StepErrc::ended;
    if (repair_asked || (ended && !asks_for_repair && attempt < attempts)) {
      // Ended while it started, as the runtime does when a busy machine misses its own
      // start-up limits: started again, the person waiting told why.
      StartRetry retry{attempt + 1, attempts, ended_reason(ready.ended, log_since(paths->stderr_log, log_from))};
      retry.repairing = repair_asked;
      log::warn("[openclaw spawn] gateway ended before it answered ({}); starting it again ({}/{}){}", retry.reason,
                retry.attempt, retry.attempts, repair_asked ? " after its state is repaired" : "");
      if (on_retry) on_retry(retry);
      if (repair_asked) {
        if (auto same = co_await current_identity(rt, opts.user_key); !same) co_return Out(identity_fail(same.error()));
        const fs::path report = paths->logs / kRepairLogFile;
        auto fixed = co_await repair_runtime_state(rt, repair, report, settings.repair_limit);
        if (!fixed) co_return Out(std::unexpected(std::move(fixed.error()).context(live_token.error().full())));
        repaired = true;
      }
      if (!co_await runtime::sleep_for(settings.retry_pause)) co_return Out(spawn_fail("cancelled"));
      continue;
    }
    if (!live_token) co_return Out(std::unexpected(std::move(live_token.error())));
    const PublishedGateway gateway{.pid = pid, .port = *port, .token = *live_token};
    auto published =
        co_await publish_gateway(rt, std::move(child), paths->runtime_dir, gateway, opts.user_key, settings.stop);
    if (!published) co_return Out(std::unexpected(std::move(published.error())));
    log::info("[openclaw spawn] gateway ready on 127.0.0.1:{}", *port);
    co_return started_runtime(*port, *live_token, installed.version, std::move(*published));
  }
}

asio::awaitable<StepResult<bool>> resync_and_reload_agents(runtime::RunTime rt, cloud_client::Endpoint core,
                                                           std::string jwt, std::optional<std::string> enterprise_id,
                                                           fs::path user_root, fs::path agents_home) {
  using Out = StepResult<bool>;
  auto synced = co_await sync_user_agents(rt, core, jwt, enterprise_id, agents_home);
  if (!synced) {
    log::warn("[agent_reload] sync_user_agents 失败: {}", synced.error().outermost());
    co_return Out(false);
  }
  const fs::path config_file = user_root / ".openclaw" / "openclaw.json";
  auto reload = [](const fs::path& config_file, const fs::path& agents_home,
                   const std::optional<MeAgentsResponse>& synced) -> Out {
    auto text = files::read_all(config_file);
    if (!text) {
      log::warn("[agent_reload] openclaw.json 不存在(runtime 未起?): {}", text.error().message);
      return false;
    }
    auto doc = ConfigDoc::parse(*text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(step_error(StepErrc::bad_reply, "parse openclaw.json"));
    auto block = build_agents_config_block(agents_home, synced);
    if (!block) {
      if (doc.contains(ConfigDoc::json_pointer("/agents/entries")) && synced) {
        return std::unexpected(step_error(StepErrc::config, "empty authorized roster cannot provide a runtime owner"));
      }
      return false;
    }
    if (auto r = reload_agent_config(doc, std::move(*block)); !r) return std::unexpected(std::move(r.error()));
    const fs::path temp = config_file.parent_path() / "openclaw.json.tmp";
    auto written = files::write_atomic_steps(config_file, serialize_config(doc), {.mode = 0600, .temp_path = temp});
    if (!written) {
      const bool renaming = written.error().step == files::AtomicWriteStep::replace;
      return std::unexpected(step_error(StepErrc::io, written.error().error.message)
                                 .context(renaming ? "rename openclaw.json" : "write openclaw.json.tmp"));
    }
    log::info("[agent_reload] openclaw.json agents 块已刷新 → gateway 热重载");
    return true;
  };
  co_return co_await runtime::on_blocking(rt.blocking, reload, config_file, agents_home, *synced);
}

}  // namespace vorlix::agent_runtime
