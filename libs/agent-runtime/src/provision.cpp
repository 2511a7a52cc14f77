// Agent workspaces and the pulls of the user's agents and channels.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core_request.h"
#include "sys_text.h"
#include "vorlix/agent_runtime/provision.h"
#include "vorlix/agent_runtime/skill_store.h"
#include "vorlix/build_target/build_target.h"
#include "vorlix/cloud_client/api_root.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/files/files.h"
#include "vorlix/http/client.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/debug_quoted.h"
#include "vorlix/text/utf8.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;

namespace {

// Reply limits of 16 MiB for agents and 4 MiB for channels, handed to core_get with each request.
constexpr std::size_t kMaxAgentsReplyBytes = 16u << 20;
constexpr std::size_t kMaxChannelsReplyBytes = 4u << 20;

// An environment value that is set and valid text.
std::optional<std::string> env_text(const char* name) {
  // Text that is not valid UTF-8 counts as unset, but a set and empty variable comes back as an
  // empty string, so callers test for that themselves.
  const char* value = std::getenv(name);
  if (!value || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

using detail::io_error;

}  // namespace

fs::path default_agents_home(const fs::path& user_root) { return user_root / "openclaw-agents"; }

// The id is joined to the agents home as one path component. A slash could add levels or, when
// leading, make the join discard the home altogether; ".." would climb out of it, and a NUL would
// cut the path short in system calls. Dots inside a longer name, as in "a..b", are accepted.
bool valid_agent_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// A file that already holds the text is not touched, which keeps its modification time. A failed
// read, as for a file that does not exist yet, simply leads to the write.
StepStatus write_if_changed(const fs::path& file, std::string_view text) {
  if (auto existing = files::read_all(file); existing && *existing == text) return {};
  // Created with the process's default permissions, or rewritten in place.
  if (auto written = files::write_in_place(file, text, 0666); !written) {
    return std::unexpected(step_error(StepErrc::io, written.error().message).context(fmt::format("write {}", file.string())));
  }
  return {};
}

// Stands in for IDENTITY.md when the agent has none. Absent fields leave out their whole line, and
// a description is set off by a blank line.
std::string generated_identity(const MeAgent& agent) {
  std::string out = "# IDENTITY\n";
  out += fmt::format("Name: {}\n", agent.name);
  if (agent.emoji) out += fmt::format("Emoji: {}\n", *agent.emoji);
  if (agent.vibe) out += fmt::format("Tagline: {}\n", *agent.vibe);
  if (agent.description) out += fmt::format("\n{}\n", *agent.description);
  return out;
}

std::string tools_text(const std::optional<std::string>& tools_md) {
  std::string out = tools_md.value_or("");
  // Ends an unfinished last line so that the heading stays separated by a blank line: "abc"
  // becomes "abc\n" before "\n## Local Device (auto)" is added.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\n## Local Device (auto)\n\n";
  out += fmt::format("- OS: {} / {}\n", build_target::kOs, build_target::kArch);
  if (auto tz = env_text("TZ"); tz && !tz->empty()) out += fmt::format("- Timezone: {}\n", *tz);
  auto user = env_text("USER");
  // USERNAME is consulted only when USER is unset or not valid text. An empty USER does not fall
  // back to it, and the line is then left out.
  if (!user) user = env_text("USERNAME");
  if (user && !user->empty()) out += fmt::format("- User: {}\n", *user);
  return out;
}

// Checks the id before any path is built from it, then writes the files in order. The first failed
// write ends the call, and files written before it stay in place.
StepStatus write_agent_workspace(const fs::path& agents_home, const MeAgent& agent) {
  // The id names one directory of the agents home and nothing else.
  if (!valid_agent_id(agent.id)) {
    return step_fail(StepErrc::refused, fmt::format("agent id cannot name a workspace directory: {}", text::debug_quoted(agent.id)));
  }
  const fs::path dir = agents_home / agent.id;
  if (int err = detail::make_dirs(dir); err != 0) return std::unexpected(io_error(err, fmt::format("mkdir {}", dir.string())));
  const auto& w = agent.workspace;
  // Two entries always have content: TOOLS.md gets at least the local device section, and
  // IDENTITY.md falls back to the generated text. That fallback is for an absent identity_md; one
  // that is present but empty is written as an empty file.
  const std::pair<const char*, std::optional<std::string>> files[] = {
      {"SOUL.md", w.soul_md},
      {"AGENTS.md", w.agents_md},
      {"IDENTITY.md", w.identity_md ? w.identity_md : generated_identity(agent)},
      {"USER.md", w.user_md},
      {"TOOLS.md", tools_text(w.tools_md)},
      {"BOOTSTRAP.md", w.bootstrap_md},
      {"HEARTBEAT.md", w.heartbeat_md},
  };
  for (const auto& [name, content] : files) {
    // Absent content means leave alone, not delete: a file from an earlier sync stays as it was.
    if (!content) continue;
    if (auto written = write_if_changed(dir / name, *content); !written) return written;
  }
  return {};
}

namespace {

// One GET of the user's provisioning: the reply body, or nothing after its log line.
asio::awaitable<std::optional<std::string>> fetch_me(const cloud_client::Endpoint& core, std::string_view tag,
                                                     cloud_client::Call call) {
  const auto root = cloud_client::api_root(core);
  // Must be built before the call is moved into async_send, since the log lines below still need
  // it.
  const std::string url = cloud_client::url_of(root, call);
  auto reply = co_await cloud_client::async_send(root, std::move(call));
  if (!reply) {
    const auto& e = reply.error();
    // An oversized reply is logged as a decode failure. Otherwise a nonzero status means the
    // server answered, and zero is logged with the error's own description.
    if (e.kind == cloud_client::CloudErrc::too_large) {
      log::warn("[{}] decode response failed: {} — skip", tag, cloud_client::describe(e));
    } else if (e.status != 0) {
      log::warn("[{}] GET {} status={} — skip", tag, url, http::status_text(e.status));
    } else {
      log::warn("[{}] GET {} failed: {} — skip", tag, url, cloud_client::describe(e));
    }
    co_return std::nullopt;
  }
  co_return std::move(reply->body);
}

}  // namespace

// An empty optional means the sync was skipped: blank token, failed request or undecodable reply.
// An error comes back only when the agents home cannot be created. Failures of single agents or
// skills are just logged, so a returned response does not prove that each workspace was written.
asio::awaitable<StepResult<std::optional<MeAgentsResponse>>> sync_user_agents(runtime::RunTime rt,
                                                                              cloud_client::Endpoint core,
                                                                              std::string jwt,
                                                                              std::optional<std::string> enterprise_id,
                                                                              fs::path agents_home) {
  using Out = StepResult<std::optional<MeAgentsResponse>>;
  if (detail::blank(jwt)) {
    log::warn("[agent_sync] VORLIX_USER_JWT empty,skip sync");
    co_return Out(std::nullopt);
  }
  auto call = detail::core_get({"me", "agents"}, jwt, enterprise_id, std::chrono::seconds(10), kMaxAgentsReplyBytes);
  auto body = co_await fetch_me(core, "agent_sync", std::move(call));
  if (!body) co_return Out(std::nullopt);
  auto reply = parse_me_agents(*body);
  if (!reply) {
    log::warn("[agent_sync] decode response failed: {} — skip", reply.error().outermost());
    co_return Out(std::nullopt);
  }

  auto make_home = [](const fs::path& agents_home) -> StepStatus {
    if (int err = detail::make_dirs(agents_home); err != 0) return std::unexpected(io_error(err, "mkdir agents_home"));
    return {};
  };
  // Made ahead of the loop so that an unusable home ends the sync once, with an error, instead of
  // failing again for each agent. Disk work goes to the blocking executor to keep it off the
  // coroutine's own thread.
  if (auto made = co_await runtime::on_blocking(rt.blocking, make_home, agents_home); !made) {
    co_return Out(std::unexpected(std::move(made.error())));
  }

  // Agents and their skills are handled one at a time. The references into reply hold across the
  // awaits because reply lives in the coroutine frame and is not moved until the final return.
  for (const auto& agent : reply->agents) {
    // A failed workspace write does not skip the agent's skills; only an empty list or an unusable
    // id does that, just below.
    if (auto written = co_await runtime::on_blocking(rt.blocking, write_agent_workspace, agents_home, agent); !written) {
      log::warn("[agent_sync] write workspace for {} failed: {}", agent.id, written.error().outermost());
    }
    // An id that cannot name a directory of the agents home gets no skills either.
    if (agent.private_skills.empty() || !valid_agent_id(agent.id)) continue;
    const fs::path target = agents_home / agent.id / "skills";
    for (const auto& skill : agent.private_skills) {
      auto installed =
          co_await install_skill(rt, core, enterprise_id, skill.sha256, jwt, target, skill.slug, skill.archive_url);
      if (!installed) {
        log::warn("[agent_sync] private skill {} for {} failed: {}", skill.slug, agent.id, installed.error().outermost());
      }
    }
  }
  // The default agent is logged as None, or as Some(...) around its quoted id.
  std::string default_text = "None";
  if (reply->default_agent) default_text = fmt::format("Some({})", text::debug_quoted(*reply->default_agent));
  // Counts the agents in the reply, including those whose workspace or skills failed above.
  log::info("[agent_sync] synced {} agents,default={}", reply->agents.size(), default_text);
  co_return Out(std::move(*reply));
}

// Returns the list without writing anything to disk, which is why the RunTime parameter has no
// name. A blank token is skipped without a log line, unlike in sync_user_agents. No path here
// returns an error: each failure becomes an empty optional, whereas a user with no channels gets
// an empty vector.
asio::awaitable<StepResult<std::optional<std::vector<MeChannel>>>> sync_user_channels(
    runtime::RunTime, cloud_client::Endpoint core, std::string jwt, std::optional<std::string> enterprise_id) {
  using Out = StepResult<std::optional<std::vector<MeChannel>>>;
  if (detail::blank(jwt)) co_return Out(std::nullopt);
  auto call = detail::core_get({"me", "channels"}, jwt, enterprise_id, std::chrono::seconds(10), kMaxChannelsReplyBytes);
  auto body = co_await fetch_me(core, "channels_sync", std::move(call));
  if (!body) co_return Out(std::nullopt);
  auto reply = parse_me_channels(*body);
  if (!reply) {
    log::warn("[channels_sync] decode response failed: {} — skip", reply.error().outermost());
    co_return Out(std::nullopt);
  }
  std::string platforms;
  // Lists one platform per channel in reply order, with repeats kept: channels on a, a and b log
  // as "a,a,b".
  for (std::size_t i = 0; i < reply->channels.size(); ++i) {
    if (i != 0) platforms += ',';
    platforms += reply->channels[i].platform;
  }
  log::info("[channels_sync] synced {} channels (platforms: {})", reply->channels.size(), platforms);
  co_return Out(std::move(reply->channels));
}

}  // namespace vorlix::agent_runtime
