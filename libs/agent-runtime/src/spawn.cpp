#include "vorlix/agent_runtime/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr char kLoopbackHosts[] = "localhost,127.0.0.1,::1";

StepError io_error(int err, std::string context) {
  return step_error(StepErrc::io, detail::sys_text(err)).context(std::move(context));
}
std::unexpected<StepError> spawn_fail(std::string text) { return std::unexpected(step_error(StepErrc::io, std::move(text))); }
std::unexpected<StepError> runtime_fail(const OpenclawRuntimeError& e) {
  return std::unexpected(step_error(StepErrc::io, e.display()));
}

std::optional<std::string> env_text(const char* name) {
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

// What watching a started gateway gave.
struct Watched {
  enum Kind { ready, ended_at_once, failed } kind = failed;
  std::string text;        // the early-exit text, or why readiness failed
  std::string live_token;  // the token the ready gateway accepted
};

// Made outside the coroutines (g++ 12 mishandles aggregate temporaries inside one).
Watched watch_failed(std::string why) { return Watched{Watched::failed, std::move(why), {}}; }
Watched watch_ended(std::string text) { return Watched{Watched::ended_at_once, std::move(text), {}}; }
Watched watch_ready(std::string token) { return Watched{Watched::ready, {}, std::move(token)}; }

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
                                      tail_lines(log_text, 20), in.stderr_log.string()));
  }
  std::string live_token = in.token;
  const auto start = Clock::now();
  auto next_probe = start;
  for (;;) {
    if (auto same = ensure_current_identity(in.user_key); !same) co_return watch_failed(same.error().display());
    auto ended = child.try_wait();
    if (!ended) co_return watch_failed("poll openclaw startup child: " + ended.error().message);
    if (*ended) {
      co_return watch_failed(fmt::format("openclaw exited before becoming ready ({})", exit_text(**ended)));
    }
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
  log::warn("[openclaw migrate] 老结构 {} → {}(保住现有历史)", legacy.string(), target.string());
}

StepResult<std::chrono::milliseconds> readiness_timeout(std::string_view version, const fs::path& openclaw_mjs) {
  auto keyed = runtime_uses_keyed_agents(version, openclaw_mjs);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  return *keyed ? std::chrono::milliseconds(std::chrono::seconds(300)) : std::chrono::milliseconds(std::chrono::seconds(30));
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

asio::awaitable<StepResult<SpawnedRuntime>> spawn_runtime_impl(runtime::RunTime rt, SpawnOpts opts,
                                                               InstalledRuntime installed,
                                                               std::optional<EnterpriseDefaultLlm> default_llm,
                                                               SpawnSettings settings) {
  using Out = StepResult<SpawnedRuntime>;
  // 1-3. Home, the child's PATH, the runtime directory.
  auto vhome = vorlix_home();
  if (!vhome) co_return Out(spawn_fail("resolve user home for vorlix CLI PATH"));
  const fs::path home = vhome->parent_path();
  auto child_path = path_with_user_cli(home, env_text("PATH"));
  if (!child_path) {
    co_return Out(std::unexpected(step_error(StepErrc::io, "a path entry holds \":\"")
                                      .context("prepend vorlix CLI directory to runtime PATH")));
  }
  auto runtime_dir = vorlix_runtime_dir();
  if (!runtime_dir) co_return Out(runtime_fail(runtime_dir.error()));

  // 4-7. What an earlier gateway left, the legacy state, the port and the token.
  auto clear = [dir = *runtime_dir, limits = settings.stop] { cleanup_orphan_runtime(dir, limits); };
  co_await runtime::on_blocking(rt.blocking, std::move(clear));
  auto user_root_r = openclaw_user_root(opts.user_key);
  if (!user_root_r) co_return Out(runtime_fail(user_root_r.error()));
  const fs::path user_root = *user_root_r;
  auto migrate = [user_root] { migrate_legacy_openclaw_if_needed(user_root); };
  co_await runtime::on_blocking(rt.blocking, std::move(migrate));
  auto port = find_free_port();
  if (!port) co_return Out(runtime_fail(port.error()));
  const std::string token = generate_token();

  // 8-11. The cloud's agents, store skills and channels; none of them stops the start.
  const cloud_client::Endpoint core(opts.core_base, settings.core);
  const fs::path agents_home = default_agents_home(user_root);
  std::optional<MeAgentsResponse> agents;
  if (auto r = co_await sync_user_agents(rt, core, opts.jwt, opts.enterprise_id, agents_home); !r) {
    log::warn("[openclaw spawn] agent_sync error: {} — 继续启动,agents.list 留空", r.error().outermost());
  } else {
    agents = std::move(*r);
  }
  // Arguments are made before each co_await: g++ 12 copies temporaries inside it bitwise.
  const fs::path skills_home = default_skills_home(user_root);
  if (auto r = co_await sync_user_skills(rt, core, opts.jwt, skills_home, opts.enterprise_id); !r) {
    log::warn("[openclaw spawn] skill_sync error: {} — 继续启动,商店 skill 留待下次对账", r.error().outermost());
  }
  std::optional<std::vector<MeChannel>> channels;
  if (auto r = co_await sync_user_channels(rt, core, opts.jwt, opts.enterprise_id); !r) {
    log::warn("[openclaw spawn] channels_sync error: {} — 继续启动,channels 0/0", r.error().outermost());
  } else {
    channels = std::move(*r);
  }

  // 12. The programs.
  const bool dev = installed.version == "dev";
  // (No conditional expressions over class values in this coroutine: g++ 12 destroys
  // their temporaries wrongly.)
  fs::path node = installed.dir / "node";
  fs::path mjs = installed.dir / "openclaw.mjs";
  if (dev) {
    node = "node";
    mjs = installed.dir / "upstream" / "openclaw" / "openclaw.mjs";
  }
  struct stat st {};
  if (dev && ::stat(mjs.c_str(), &st) != 0) {
    co_return Out(spawn_fail(fmt::format("dev 模式:找不到 {}(请先 cd upstream/openclaw && pnpm install && pnpm build)", mjs.string())));
  }
  if (!dev && ::stat(node.c_str(), &st) != 0) co_return Out(spawn_fail(fmt::format("node binary not found at {}", node.string())));
  if (!dev && ::stat(mjs.c_str(), &st) != 0) co_return Out(spawn_fail(fmt::format("openclaw.mjs not found at {}", mjs.string())));

  // 13-17. Logs, the configuration directory and document.
  const fs::path config_dir = user_root / ".openclaw";
  const fs::path config_file = config_dir / "openclaw.json";
  const fs::path logs = *runtime_dir / "logs";
  const fs::path stdout_log = logs / "openclaw-stdout.log";
  const fs::path stderr_log = logs / "openclaw-stderr.log";
  std::optional<MeChannelsResponse> channels_reply;
  if (channels) channels_reply = MeChannelsResponse{*channels};
  auto document = build_runtime_config(token, plugin_allow_list(channels), build_agents_config_block(agents_home, agents),
                                       build_channels_config_block(channels_reply), default_llm, installed.version, mjs);
  // (The blocking steps own what they touch: a cancelled start leaves them running.)
  auto prepare = [logs, stdout_log, stderr_log, config_dir, document]() -> StepStatus {
    if (int err = detail::make_dirs(logs); err != 0) return std::unexpected(io_error(err, "mkdir runtime logs"));
    for (const auto& log_file : {stdout_log, stderr_log}) {
      files::UniqueFd fd(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd) return std::unexpected(step_error(StepErrc::io, detail::sys_text(errno)));
    }
    if (int err = detail::make_dirs(config_dir); err != 0) return std::unexpected(io_error(err, "mkdir openclaw-config"));
    if (!document) return std::unexpected(document.error());
    return {};
  };
  if (auto prepared = co_await runtime::on_blocking(rt.blocking, std::move(prepare)); !prepared) {
    co_return Out(std::unexpected(std::move(prepared.error())));
  }

  // 18. History in the older layout is backed up before a keyed runtime converts it.
  auto check_legacy = [version = installed.version, mjs, config_dir, agents_home, user_key = opts.user_key, user_root,
                       migration = settings.migration]() -> StepResult<std::optional<fs::path>> {
    auto keyed = runtime_uses_keyed_agents(version, mjs);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    if (!*keyed) return std::nullopt;
    auto legacy = has_legacy_sessions(config_dir);
    if (legacy && !*legacy) legacy = has_legacy_sessions(agents_home);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (!*legacy) return std::nullopt;
    if (auto same = ensure_current_identity(user_key); !same) return std::unexpected(step_error(StepErrc::io, same.error().display()));
    auto archive = backup_legacy_state(user_root, migration);
    if (!archive) return std::unexpected(std::move(archive.error()));
    return std::optional<fs::path>(std::move(*archive));
  };
  auto backup = co_await runtime::on_blocking(rt.blocking, std::move(check_legacy));
  if (!backup) co_return Out(std::unexpected(std::move(backup.error())));

  // 19. The configuration: the gateway token and the channels' secrets, readable by this
  // user alone from the moment the file exists.
  auto write_config = [config_file, text = serialize_config(*document)]() -> StepStatus {
    if (auto written = files::write_atomic(config_file, text, {.mode = 0600}); !written) {
      return std::unexpected(step_error(StepErrc::io, written.error().message).context("write openclaw.json"));
    }
    return {};
  };
  if (auto written = co_await runtime::on_blocking(rt.blocking, std::move(write_config)); !written) {
    co_return Out(std::unexpected(std::move(written.error())));
  }

  // 20. The runtime's own script converts the history; the start goes on only after a
  // clean report, and only for the user it began for.
  if (*backup) {
    if (auto same = ensure_current_identity(opts.user_key); !same) co_return Out(runtime_fail(same.error()));
    const fs::path archive = **backup;
    auto migrated = co_await import_and_validate(rt, node, mjs, user_root, config_dir, archive, settings.migration);
    if (!migrated) co_return Out(std::unexpected(std::move(migrated.error())));
    if (auto same = ensure_current_identity(opts.user_key); !same) co_return Out(runtime_fail(same.error()));
  }

  // 21. Channel plugins; a failure is only reported.
  if (channels && !channels->empty()) {
    auto ensured = co_await ensure_channel_plugins_installed(rt, node, mjs, config_file, *channels, *child_path, settings.plugins);
    if (!ensured) log::warn("[openclaw spawn] ensure_channel_plugins_installed warn: {} — channels 可能 0/0", ensured.error().outermost());
  }

  // 22-24. The command and its environment.
  log::warn("[openclaw spawn] VORLIX_USER_JWT present={} length={}", !opts.jwt.empty(), opts.jwt.size());
  std::string base = opts.core_base;
  while (base.ends_with('/')) base.pop_back();
  const std::string proxy_base = base + "/api/v1/platform/llm/openai/v1";
  auto cmd = process::command(node.string());
  cmd.arg(mjs.string()).arg("gateway");
  cmd.env("PATH", *child_path);
  detail::remove_proxy_env(cmd);
  cmd.env("NO_PROXY", kLoopbackHosts).env("no_proxy", kLoopbackHosts);
  cmd.env("VORLIX_USER_JWT", opts.jwt).env("VORLIX_CORE_BASE", opts.core_base).env("VORLIX_CORE_BASE_URL", base + "/api/v1");
  cmd.env("OPENCLAW_GATEWAY_PORT", std::to_string(*port)).env("OPENCLAW_GATEWAY_TOKEN", token);
  cmd.env("OPENCLAW_GATEWAY_BIND_HOST", "127.0.0.1");
  cmd.env("OPENCLAW_CONFIG_PATH", config_file.string()).env("OPENCLAW_STATE_DIR", (config_dir / "state").string());
  cmd.env("OPENCLAW_HOME", user_root.string()).env("OPENCLAW_CHANNELS_ENABLED", "internal,menubar");
  cmd.env("VORLIX_OPENCLAW_HOME", user_root.string()).env("VORLIX_AGENT_HOME", agents_home.string());
  cmd.env("VORLIX_PARENT_PID", std::to_string(::getpid()));
  if (const fs::path skills = installed.dir / "skills"; fs::is_directory(skills)) {
    log::warn("[openclaw spawn] OPENCLAW_BUNDLED_SKILLS_DIR={}", skills.string());
    cmd.env("OPENCLAW_BUNDLED_SKILLS_DIR", skills.string());
  } else {
    log::warn("[openclaw spawn] warn: {} 不存在,fallback 到 openclaw walk-up 算法", skills.string());
  }
  if (!dev) {
    if (auto entry = files::read_all(installed.dir / "playwright-cli" / ".entry")) {
      const auto trimmed = text::trim(*entry);
      const fs::path cli = installed.dir / "playwright-cli" / std::string(trimmed);
      if (trimmed.empty() || !fs::exists(cli)) {
        log::warn("[openclaw spawn] warn: playwright-cli .entry 指向不存在的 {}", cli.string());
      } else {
        cmd.env("VORLIX_PLAYWRIGHT_NODE", node.string()).env("VORLIX_PLAYWRIGHT_CLI", cli.string());
        log::warn("[openclaw spawn] VORLIX_PLAYWRIGHT_CLI={}", cli.string());
      }
    }
  }
  cmd.env("VORLIX_LLM_PROXY_ENABLED", "1").env("VORLIX_LLM_OPENAI_BASE_URL", proxy_base);
  if (!default_llm) {
    log::warn("[openclaw spawn] no enterprise default LLM (用上游硬编码 openai/gpt-5.5 fallback)");
  } else {
    log::warn("[openclaw spawn] VORLIX_DEFAULT_PROVIDER={} VORLIX_DEFAULT_MODEL={}", default_llm->provider, default_llm->model);
    cmd.env("VORLIX_DEFAULT_PROVIDER", default_llm->provider).env("VORLIX_DEFAULT_MODEL", default_llm->model);
    if (auto variable = provider_key_variable(default_llm->provider)) {
      // A placeholder, never a key: the gateway's model calls go through the cloud's proxy.
      cmd.env(std::string(*variable), "VORLIX_NO_LOCAL_KEY_NEVER_SENT_" + generate_token().substr(0, 16));
      log::warn("[openclaw spawn] {} sentinel injected", *variable);
    }
  }
  log::warn("[openclaw spawn] VORLIX_LLM_PROXY_ENABLED=1 VORLIX_LLM_OPENAI_BASE_URL={}", proxy_base);
  cmd.stdin_(process::Stdio::null).stdout_to(stdout_log).stderr_to(stderr_log).new_process_group();

  // 25. A developer checkout runs on the system's Node.
  if (dev) {
    auto version_cmd = process::command("node");
    version_cmd.arg("--version").stdin_(process::Stdio::null);
    const std::optional<std::chrono::milliseconds> version_limit = std::chrono::seconds(60);
    const std::optional<asio::any_io_executor> reaper = rt.blocking;
    auto ran = co_await process::run_captured(rt.io, std::move(version_cmd), version_limit, reaper);
    if (!ran) co_return Out(spawn_fail("dev 模式:找不到系统 node,请确保 PATH 上有 node 22.12+"));
    const std::string reported(text::trim(text::utf8_lossy(ran->output.stdout_text)));
    if (!node_version_supported(reported)) {
      co_return Out(spawn_fail(fmt::format("openclaw 需要 Node.js >= 22.12,当前 PATH 上 node 是 {}\n"
                                           "请升级:n install 22 && n use 22 && n alias default 22",
                                           reported)));
    }
  }

  // 26-28. The time limit, the identity, the start.
  StepResult<std::chrono::milliseconds> limit = std::chrono::milliseconds(0);
  if (settings.readiness_limit) {
    limit = *settings.readiness_limit;
  } else {
    limit = readiness_timeout(installed.version, mjs);
  }
  if (!limit) co_return Out(std::unexpected(std::move(limit.error())));
  if (auto same = ensure_current_identity(opts.user_key); !same) co_return Out(runtime_fail(same.error()));
  auto started = cmd.spawn();
  if (!started) {
    co_return Out(std::unexpected(step_error(StepErrc::io, started.error().message).context(fmt::format("spawn {}", node.string()))));
  }
  process::Child child = std::move(*started);
  const pid_t pid = child.pid();

  // 29-30. An early end, then readiness. Whatever ends the wait, the start's own time
  // limit cancelling it included, nothing of a failed start stays running.
  Watched watched;
  bool cancelled = false;
  try {
    const WatchInputs inputs{*port, token, config_file, stderr_log, opts.user_key, *limit};
    watched = co_await watch_start(rt, child, inputs, settings);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  // From here on the start finishes what it does (stopping the gateway, or publishing
  // it) whatever cancels it: a cancelled start must not leave its gateway behind.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (cancelled) watched = watch_failed("cancelled");
  if (watched.kind == Watched::ended_at_once) co_return Out(spawn_fail(std::move(watched.text)));
  if (watched.kind == Watched::failed) {
    co_await runtime::on_blocking(rt.blocking, stop_started, std::move(child), settings.stop);
    co_return Out(spawn_fail("openclaw failed health check: " + watched.text));
  }
  const std::string live_token = watched.live_token;

  // 32. Published once it answers. A gateway that others cannot find (nor stop through
  // its files) must not run: a failed publish stops it and fails the start.
  // The job holds the gateway while it publishes and hands it back.
  auto publish = [](process::Child& child, const fs::path& runtime_dir, const PublishedGateway& gateway,
                    const std::string& user_key, const StopLimits& limits) -> StepResult<process::Child> {
    auto published = publish_runtime_files(runtime_dir, gateway);
    if (!published) {
      for (const char* name : {kPidFile, kPortFile, kTokenFile}) (void)files::remove_file(runtime_dir / name);
      stop_started(child, limits);
      return std::unexpected(step_error(StepErrc::io, published.error().message).context("publish runtime files"));
    }
    write_bound_user_key(runtime_dir, user_key);
    return std::move(child);
  };
  const PublishedGateway gateway{.pid = pid, .port = *port, .token = live_token};
  auto published = co_await runtime::on_blocking(rt.blocking, publish, std::move(child), *runtime_dir, gateway,
                                                 opts.user_key, settings.stop);
  if (!published) co_return Out(std::unexpected(std::move(published.error())));
  co_return started_runtime(*port, live_token, installed.version, std::move(*published));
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
    log::warn("[agent_reload] openclaw.json agents 块已刷新 → gateway 热重载");
    return true;
  };
  co_return co_await runtime::on_blocking(rt.blocking, reload, config_file, agents_home, *synced);
}

}  // namespace vorlix::agent_runtime
