#include "program.h"

#include <exception>
#include <future>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "grammar.h"
#include "output.h"
#include "verbs.h"
#include "vorlix/command_registry/api_http.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/command_registry/registry.h"

namespace vorlix::cli {

const char kUsage[] =
    "用法:\n"
    "  vorlix <app> browser <verb> <account_id> [args] [--flags]\n"
    "  vorlix <app> browser list|status [account_id]\n"
    "  vorlix <app> api <METHOD> <path> [--body '<json>']\n"
    "  vorlix <app> app <verb> [args] [--flags]\n"
    "  vorlix spec [--format json]";

namespace {

namespace asio = boost::asio;
namespace reg = command_registry;
using reg::CommandResult;

// What one command line asks for, past the app, namespace and verb.
struct Request {
  std::string app;
  std::string ns;
  std::string verb;
  std::vector<std::string> rest;
  std::string core_base;
  // VORLIX_CORE_BASE when it is set.
  std::optional<std::string> named_core_base;
};

Outcome success(const json::Json& value) { return Outcome{0, pretty_json(value) + "\n", {}}; }

// Every failure is one line and status 1. Its words may come from a page or an app, so
// their control characters are shown, not sent: nothing in them acts on the terminal or
// starts a line of its own.
Outcome failure(std::string_view text) { return Outcome{1, {}, fmt::format("错误: {}\n", visible_text(text))}; }

// The usage is the program's own text, printed with its lines as written.
Outcome usage_failure() { return Outcome{1, {}, fmt::format("错误: {}\n", kUsage)}; }

// The registry holds browser verbs under "browser." and the launch, close, list and
// status verbs under "lifecycle.": both are asked for as "browser <verb>".
const reg::CommandSpec* find_command(const reg::Registry& registry, const std::string& ns, const std::string& verb) {
  for (const auto& name : candidate_names(ns, verb)) {
    if (const auto* spec = registry.find(name)) return spec;
  }
  return nullptr;
}

// An option the command does not take, and the ones it does.
std::string unknown_option_text(const reg::CommandSpec& spec, const std::string& ns, const std::string& verb,
                                const std::string& option) {
  if (spec.args.empty()) return fmt::format("未知选项 --{}:{} {} 不接受任何选项", option, ns, verb);
  std::vector<std::string> known;
  for (const auto& arg : spec.args) known.push_back("--" + arg.name);
  return fmt::format("未知选项 --{}:{} {} 可用的选项是 {}", option, ns, verb, fmt::join(known, " "));
}

std::string unknown_command_text(const reg::Registry& registry, const std::string& ns, const std::string& verb) {
  const auto nearest = nearest_verbs(registry, ns, verb);
  if (nearest.empty()) return fmt::format("未知命令: {} {}", ns, verb);
  return fmt::format("未知命令: {} {}(最接近的命令: {})", ns, verb, fmt::join(nearest, ", "));
}

asio::awaitable<CommandResult> registry_path(Request request, runtime::RunTime rt,
                                             control_client::app_client::Options control, reg::api_http::Settings cloud) {
  const reg::Registry registry = reg::Registry::builtin();
  const reg::CommandSpec* spec = find_command(registry, request.ns, request.verb);
  if (!spec) {
    co_return reg::command_error(reg::CommandErrc::unknown_command, unknown_command_text(registry, request.ns, request.verb));
  }

  ParsedArgs parsed = parse_args(request.rest);
  if (auto unknown = undeclared_flags(spec->args, parsed); !unknown.empty()) {
    co_return reg::command_error(reg::CommandErrc::bad_args, unknown_option_text(*spec, request.ns, request.verb, unknown.front()));
  }
  std::vector<std::string> positionals = std::move(parsed.positionals);
  std::string account_id;
  if (spec->ns == reg::Namespace::browser && !positionals.empty()) {
    account_id = std::move(positionals.front());
    positionals.erase(positionals.begin());
  }
  json::Json args = map_positionals_to_spec(spec->args, positionals, parsed);

  reg::CommandCtx ctx{std::move(account_id), std::move(request.core_base), {}, std::move(request.app)};
  reg::Engines engines;
  engines.rt = rt;
  engines.cloud = std::move(cloud);
  engines.app = control_client::app_client::app_call(rt, control);
  // Browser commands run through the Playwright tool on the account's running browser,
  // once the app that owns it has vouched for it, as they do in the desktop program.
  namespace pw_cli = playwright_runner::pw_cli;
  pw_cli::Runner runner{rt, pw_cli::attest_over_control(rt, control), {}, {}};
  // An account with no recorded browser: the words say why (the app is closed, there is
  // no such account, or its browser is not running) and what to do.
  runner.locate = pw_cli::locate_over_control(rt, ctx.app, std::move(request.named_core_base), engines.cloud, control);
  engines.browser = playwright_runner::pw_verbs::browser_verbs(std::move(runner));
  auto dispatched = registry.dispatch(spec->name, std::move(args), std::move(ctx), std::move(engines));
  co_return co_await std::move(dispatched);
}

asio::awaitable<CommandResult> app_path(Request request, runtime::RunTime rt, control_client::app_client::Options control) {
  const ParsedArgs parsed = parse_args(request.rest);
  json::Json args = flags_object(parsed);
  if (!parsed.positionals.empty()) {
    json::Json words = json::Json::array();
    for (const auto& word : parsed.positionals) words.push_back(word);
    args["_args"] = std::move(words);
  }
  std::string target = request.verb;
  for (char& c : target) {
    if (c == '-') c = '_';
  }
  auto sent = control_client::app_client::call(std::move(rt), std::move(request.app), "invoke", std::move(target),
                                    std::move(args), std::move(control));
  co_return co_await std::move(sent);
}

// The body is the JSON text given after --body, sent as the value it holds; a bare
// --body is true, no --body is no body.
CommandResult api_body(const ParsedArgs& parsed) {
  auto word = parsed.flag_words.find("body");
  if (word == parsed.flag_words.end()) return nullptr;
  if (!word->second) return true;
  auto value = json::parse(*word->second, {.duplicates = json::Duplicates::last_wins});
  if (!value) return reg::command_error(reg::CommandErrc::bad_args, fmt::format("--body 不是有效的 JSON: {}", value.error().message));
  return std::move(*value);
}

asio::awaitable<CommandResult> api_path(Request request, runtime::RunTime rt, control_client::app_client::Options control) {
  if (request.rest.empty()) co_return reg::command_error(reg::CommandErrc::bad_args, "api 需要 path:vorlix <app> api GET <path>");
  const std::string path = request.rest.front();
  const ParsedArgs parsed = parse_args(std::span(request.rest).subspan(1));
  for (const auto& [name, value] : parsed.flags) {
    if (name != "body") co_return reg::command_error(reg::CommandErrc::bad_args, fmt::format("未知选项 --{}:api 只接受 --body", name));
  }
  auto body = api_body(parsed);
  if (!body) co_return std::unexpected(std::move(body.error()));

  auto call = control_client::app_client::api_request(std::move(request.verb), path, std::move(*body));
  auto sent = control_client::app_client::post(std::move(rt), std::move(request.app), std::move(call), std::move(control));
  co_return co_await std::move(sent);
}

}  // namespace

Outcome run(std::span<const std::string> args, Settings settings) {
  if (args.empty()) return usage_failure();
  if (args[0] == "spec") return success(reg::Registry::builtin().listing());
  if (args[0] == "--help" || args[0] == "-h") {
    // Scripts and the agent gateway read the usage, as every answer, as one JSON value.
    json::Json usage = json::Json::object();
    usage["usage"] = kUsage;
    return success(usage);
  }
  if (args.size() < 3) return usage_failure();

  Request request{args[0], args[1], args[2], {args.begin() + 3, args.end()},
                  settings.core_base.value_or(reg::api_http::kDefaultCoreBase), settings.core_base};
  std::optional<runtime::Pools> pools;
  try {
    pools.emplace(settings.pools);
  } catch (const std::exception& e) {
    return failure(fmt::format("异步运行时无法启动: {}", e.what()));
  }
  const runtime::RunTime rt = pools->executors();

  CommandResult result;
  try {
    // The command's coroutine runs on one strand: the I/O pool has several threads, and
    // the waits it races against each other (a child's output, its exit, a time limit)
    // cancel one another only safely from one thread at a time.
    const auto strand = asio::make_strand(rt.io);
    std::future<CommandResult> done;
    if (request.ns == "browser" || request.ns == "lifecycle" || request.ns == "account") {
      done = asio::co_spawn(
          strand, registry_path(std::move(request), rt, std::move(settings.control), std::move(settings.cloud)),
          asio::use_future);
    } else if (request.ns == "app") {
      done = asio::co_spawn(strand, app_path(std::move(request), rt, std::move(settings.control)), asio::use_future);
    } else if (request.ns == "api") {
      done = asio::co_spawn(strand, api_path(std::move(request), rt, std::move(settings.control)), asio::use_future);
    } else {
      return failure(fmt::format("未知命名空间: {}(应为 browser/lifecycle/account/api/app)", request.ns));
    }
    result = done.get();
  } catch (const std::exception& e) {
    result = reg::command_error(reg::CommandErrc::failed, e.what());
  }
  pools->stop();
  return result ? success(*result) : failure(result.error().message);
}

}  // namespace vorlix::cli
