#include "vorlix/agent_runtime/endpoint.h"

#include <fmt/format.h>

#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/log/log.h"
#include "vorlix/process/listener.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/process_number.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;

OpenclawEndpoint OpenclawEndpoint::make(std::uint16_t port, std::string token, std::string version) {
  return {fmt::format("http://127.0.0.1:{}", port), fmt::format("ws://127.0.0.1:{}", port), std::move(token),
          std::move(version)};
}

json::Json OpenclawEndpoint::to_json() const {
  return {{"base_url", base_url}, {"ws_url", ws_url}, {"token", token}, {"version", version}};
}

namespace {

struct Published {
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  bool proven = false;  // the gateway the pid file names holds the port
};

// Files left by an app that was killed outright name a port that anyone on the machine
// may have taken since: the token goes only to a listener proven to be this user's
// gateway, the very process the pid file names.
bool held_by_gateway(std::uint16_t port, std::optional<std::int32_t> pid) {
  if (!pid || *pid <= 1) return false;
  return is_gateway_process(*pid) && process::loopback_listener(port, *pid) == process::Listener::held_by_pid;
}

}  // namespace

asio::awaitable<RuntimeResult<OpenclawEndpoint>> try_attach_existing(runtime::RunTime rt, HealthLimits limits) {
  auto dir = vorlix_runtime_dir();
  if (!dir) co_return std::unexpected(dir.error());
  auto read = [dir = *dir] {
    Published out;
    if (auto port_text = read_runtime_file(dir / kPortFile)) out.port = text::parse_port(*port_text);
    if (auto text = read_runtime_file(dir / kTokenFile); text && !text->empty()) out.token = std::move(*text);
    if (!out.port || !out.token) return out;
    auto pid = read_runtime_file(dir / kPidFile);
    out.proven = held_by_gateway(*out.port, pid ? parse_pid(*pid) : std::nullopt);
    return out;
  };
  auto published = co_await runtime::on_blocking(rt.blocking, std::move(read));
  if (!published.port || !published.token) co_return runtime_error(RuntimeErrc::no_runtime_available);
  if (!published.proven) {
    log::warn("[openclaw] 127.0.0.1:{} is not held by the gateway the runtime files name; token not sent",
              *published.port);
    co_return runtime_error(RuntimeErrc::no_runtime_available);
  }
  auto outcome = co_await probe_gateway(rt.blocking, *published.port, *published.token, limits.probe);
  if (outcome != ProbeOutcome::healthy) co_return runtime_error(RuntimeErrc::no_runtime_available);
  co_return OpenclawEndpoint::make(*published.port, std::move(*published.token), "");
}

}  // namespace vorlix::agent_runtime
