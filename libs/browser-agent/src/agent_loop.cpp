#include "vorlix/browser_agent/agent_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlix/browser_registry/state.h"
#include "vorlix/command_registry/sorted_object.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/command_registry/api_http.h"
#include "vorlix/command_registry/browser_specs.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/http/client.h"
#include "vorlix/json/member.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/url/url.h"
#include "vorlix/uuid/uuid.h"

namespace vorlix::browser_agent::agent_loop {

namespace api_http = command_registry::api_http;
namespace browser_specs = command_registry::browser_specs;
namespace daemon = control_client::daemon;
namespace detail = command_registry::detail;
namespace pw_cli = playwright_runner::pw_cli;
namespace pw_verbs = playwright_runner::pw_verbs;
using command_registry::ArgType;
using command_registry::CommandCtx;

namespace {

namespace asio = boost::asio;
using detail::sorted_object;
using json::Json;

constexpr std::chrono::seconds kChatLimit{180};
constexpr std::chrono::seconds kModelLookupLimit{30};
constexpr std::size_t kChatReplyCap = 8u << 20;

const char* const kSystemPrompt[] = {
    "你是浏览器自动化 agent,通过 browser.* 工具操作一个已登录的真实浏览器完成任务。",
    "规则:",
    "1. 先调 browser.snapshot 观察页面,它返回带 [ref=eN] 编号的可交互元素;",
    "2. 用 eN 编号(不是 CSS)调 browser.click/fill/hover/select 操作;",
    "3. 已知站点直接 browser.goto 拼 URL,别先 snapshot 找搜索框;",
    "4. 每步操作后按需重新 snapshot 确认结果;",
    "5. 如果你修复了某个失效的选择器(失败步骤),在继续前调用 commit_fix_candidate(selector_key, new_selector)回写修复 —— "
    "selector_key 用失败的那个 key,new_selector 用你验证可用的 CSS,供 DSL 下次自动复用(自愈);",
    "6. 任务完成时不再调工具,直接用文字回答总结结果(含关键结论/失败原因)。",
    "节制回合:能一步到位就别多步。",
};

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::boolean: return "boolean";
    case ArgType::number: return "number";
    case ArgType::object: return "object";
    case ArgType::array: return "array";
  }
  return "string";
}

Json function_schema(std::string name, std::string description, Json properties, Json required) {
  Json parameters = sorted_object({{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}});
  Json function =
      sorted_object({{"description", std::move(description)}, {"name", std::move(name)}, {"parameters", std::move(parameters)}});
  return sorted_object({{"function", std::move(function)}, {"type", "function"}});
}

// Rust's debug form of a text: double quotes, backslash escapes for quotes, backslashes
// and control characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string non_blank(const std::optional<std::string>& text) {
  if (!text) return "";
  return daemon::trim_white_space(*text).empty() ? "" : *text;
}

// The bearer token goes over plain HTTP only to this machine.
bool plain_http_to_remote(const std::string& base) {
  auto parsed = url::parse_absolute(base);
  return parsed && parsed->scheme == "http" && !url::is_loopback(*parsed);
}

cloud_client::Call with_route(cloud_client::Call call, const std::string& base, const std::string& token) {
  call.bearer = token;
  call.proxy = url::is_loopback_url(base) ? cloud_client::ProxyRule::off : cloud_client::ProxyRule::system;
  return call;
}

std::string transport_text(const cloud_client::CloudError& error) {
  return error.detail.empty() ? cloud_client::describe(error) : error.detail;
}

bool is_status_error(const cloud_client::CloudError& error) {
  using cloud_client::CloudErrc;
  return error.status != 0 && (error.kind == CloudErrc::server || error.kind == CloudErrc::unauthorized ||
                               error.kind == CloudErrc::throttled || error.kind == CloudErrc::rejected);
}

// A path the model named, kept inside the task directory: a relative path without
// steps up, or an absolute one that already lies there.
std::expected<std::string, std::string> inside(const fs::path& task_dir, const std::string& given) {
  if (task_dir.empty()) return std::unexpected(fmt::format(kOutsideTaskDir, given));
  const fs::path path(given);
  fs::path resolved = path.is_absolute() ? path.lexically_normal() : (task_dir / path).lexically_normal();
  const fs::path relative = resolved.lexically_relative(task_dir);
  if (given.empty() || relative.empty() || *relative.begin() == ".." || relative == ".") {
    return std::unexpected(fmt::format(kOutsideTaskDir, given));
  }
  return resolved.string();
}

// The port a web address reaches, its scheme's default when none is written.
std::optional<std::uint16_t> effective_port(const url::Url& address) {
  if (address.port) return address.port;
  if (address.scheme == "http") return 80;
  if (address.scheme == "https") return 443;
  return std::nullopt;
}

// The download directory the model named, kept to the task directory: the directory
// itself when none is named.
std::expected<std::string, std::string> download_dir_inside(const fs::path& task_dir, const std::string& given) {
  if (!task_dir.empty() && (given.empty() || fs::path(given).lexically_normal() == "." ||
                            fs::path(given).lexically_normal() == task_dir.lexically_normal())) {
    return task_dir.string();
  }
  return inside(task_dir, given);
}

// Commands that only lead the browser somewhere (whatever they open is guarded as it
// loads) or manage its tabs; every other browser command reads or acts on the page
// the tool is on.
bool leaves_page_alone(const std::string& name) {
  static const std::set<std::string> commands = {"browser.navigate", "browser.goto",         "browser.back",
                                                 "browser.forward",  "browser.reload",       "browser.tab",
                                                 "browser.frame",    "browser.set_viewport", "browser.download",
                                                 "browser.cookies"};
  return commands.contains(name);
}

// The addresses of the frames the browser.frame command lists: [{"url": ..}, ..],
// also when the tool hands the list back as its JSON text.
std::vector<std::string> frame_urls(const Json& listed) {
  const Json* frames = json::member(listed, "frames");
  if (frames == nullptr) return {};
  Json parsed;
  if (frames->is_string()) {
    auto read = json::parse(frames->get<std::string>());
    if (!read) return {};
    parsed = std::move(*read);
    frames = &parsed;
  }
  std::vector<std::string> out;
  if (!frames->is_array()) return out;
  for (const auto& frame : *frames) {
    if (auto url = json::text_member(frame, "url")) out.push_back(std::move(*url));
  }
  return out;
}

// The cookie listing without the cookies of this machine's sites (a domain written as
// this machine or its local link): what a local service keeps in the browser stays there.
CommandResult without_local_cookies(CommandResult listed) {
  if (!listed) return listed;
  Json* cookies = listed->is_object() && listed->contains("cookies") ? &(*listed)["cookies"] : nullptr;
  if (cookies == nullptr || !cookies->is_array()) return listed;
  std::erase_if(cookies->get_ref<Json::array_t&>(), [](const Json& cookie) {
    std::string domain = json::text_member(cookie, "domain").value_or("");
    if (domain.starts_with('.')) domain.erase(0, 1);
    const auto site = url::parse_absolute("http://" + domain + "/");
    return site && url::is_local_host(*site);
  });
  return listed;
}

// Makes <root>/vorlix-pw-<uid>/tasks/<random> private to this user.
std::expected<fs::path, std::string> make_task_dir(const fs::path& temp_root) {
  std::error_code ec;
  const fs::path temp = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
  const fs::path user_root = temp / fmt::format("vorlix-pw-{}", ::geteuid());
  const fs::path tasks = user_root / "tasks";
  for (const auto& dir : {user_root, tasks}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fmt::format(pw_cli::kUnsafeSessionDir, dir.string()));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(fmt::format(pw_cli::kUnsafeSessionDir, dir.string()));
    }
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  }
  auto name = uuid::random_uuid();
  if (!name) return std::unexpected(std::string(kNoTaskDirName));
  const fs::path dir = tasks / *name;
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(fmt::format(pw_cli::kUnsafeSessionDir, dir.string()));
  return dir;
}

}  // namespace

std::string StopReason::text() const {
  switch (kind) {
    case Kind::answered: return "Answered";
    case Kind::max_steps: return "MaxSteps";
    case Kind::llm_error: return "LlmError(" + debug_quoted(error) + ")";
  }
  return "MaxSteps";
}

Json msg_system(std::string content) { return sorted_object({{"content", std::move(content)}, {"role", "system"}}); }
Json msg_user(std::string content) { return sorted_object({{"content", std::move(content)}, {"role", "user"}}); }
Json msg_tool_result(std::string id, std::string content) {
  return sorted_object({{"content", std::move(content)}, {"role", "tool"}, {"tool_call_id", std::move(id)}});
}

std::string system_prompt() {
  std::string out;
  for (const char* line : kSystemPrompt) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

Json browser_tool_schemas() {
  Json tools = Json::array();
  for (const auto& spec : browser_specs::specs()) {
    detail::SortedMembers properties;
    Json required = Json::array();
    for (const auto& arg : spec.args) {
      detail::SortedMembers property{{"description", arg.desc}, {"type", std::string(type_name(arg.type))}};
      if (arg.type == ArgType::array) property["items"] = sorted_object({{"type", "string"}});
      properties[arg.name] = sorted_object(std::move(property));
      if (arg.required) required.push_back(arg.name);
    }
    tools.push_back(function_schema(spec.name, spec.summary, sorted_object(std::move(properties)), std::move(required)));
  }
  return tools;
}

Json commit_fix_tool_schema() {
  Json properties = sorted_object({
      {"new_selector", sorted_object({{"description", "你已验证可用的 CSS 选择器"}, {"type", "string"}})},
      {"selector_key", sorted_object({{"description", "失败的 selector key,如 login.signInButton"}, {"type", "string"}})},
  });
  return function_schema(kCommitFixTool,
                         "当你确认了失败步骤的正确选择器后调用,回写 selector 修复供 DSL 下次自动复用(自愈)。",
                         std::move(properties), Json::array({"selector_key", "new_selector"}));
}

namespace {

ToolCall read_tool_call(const Json& call) {
  ToolCall parsed;
  if (!call.is_object()) {
    parsed.arguments = nullptr;
    return parsed;
  }
  if (auto id = json::text_member(call, "id")) parsed.id = std::move(*id);
  const Json* function = nullptr;
  if (auto f = call.find("function"); f != call.end() && f->is_object()) function = &*f;
  if (!function) {
    parsed.arguments = nullptr;
    return parsed;
  }
  if (auto name = json::text_member(*function, "name")) parsed.name = std::move(*name);
  auto arguments = function->find("arguments");
  if (arguments == function->end()) {
    parsed.arguments = nullptr;
  } else if (arguments->is_string()) {
    json::ParseOptions lenient;
    lenient.duplicates = json::Duplicates::last_wins;
    auto read = json::parse(arguments->get<std::string>(), lenient);
    parsed.arguments = read ? std::move(*read) : Json::object();
  } else {
    parsed.arguments = *arguments;
  }
  return parsed;
}

}  // namespace

AssistantTurn parse_openai_message(Json message) {
  AssistantTurn turn;
  if (message.is_object()) {
    if (auto content = json::text_member(message, "content")) turn.content = std::move(*content);
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      turn.tool_calls.reserve(calls->size());
      for (const auto& call : *calls) turn.tool_calls.push_back(read_tool_call(call));
    }
  }
  // Kept as received, without a second copy of a reply that may be megabytes long.
  turn.message = std::move(message);
  return turn;
}

std::string bounded(std::string text) {
  if (text.size() <= kToolResultLimit) return text;
  std::size_t end = kToolResultLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const std::size_t total = text.size();
  text.resize(end);
  text += fmt::format("…(已截断,共 {} 字节)", total);
  return text;
}

ProxyLlmChat::ProxyLlmChat(cloud_client::Endpoint endpoint, std::string token, std::string model)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), model_(std::move(model)) {}

asio::awaitable<Result<AssistantTurn>> ProxyLlmChat::complete(const std::vector<Json>& messages,
                                                                                  const Json& tools) {
  if (plain_http_to_remote(endpoint_.base())) {
    co_return fail(Errc::denied,
                   fmt::format("llm proxy 请求失败: 拒绝经明文 HTTP 向非本机地址发送登录凭证: {}", endpoint_.base()));
  }
  Json body = sorted_object({
      {"messages", Json(messages)},
      {"model", model_},
      {"tool_choice", "auto"},
      {"tools", tools},
  });
  auto call = with_route(cloud_client::Call::post_json({"platform", "llm", "openai", "v1", "chat", "completions"}, body),
                         endpoint_.base(), token_)
                  .with_limit(kChatLimit)
                  .with_max_body(kChatReplyCap);
  auto sending = cloud_client::async_send(endpoint_, std::move(call));
  auto reply = co_await std::move(sending);
  if (!reply) {
    const auto kind = cloud_client::error_kind(reply.error());
    if (is_status_error(reply.error())) co_return fail(kind, "llm proxy HTTP " + http::status_text(reply.error().status));
    co_return fail(kind, "llm proxy 请求失败: " + transport_text(reply.error()));
  }
  json::ParseOptions lenient;
  lenient.duplicates = json::Duplicates::last_wins;
  auto parsed = json::parse(reply->body, lenient);
  if (!parsed) co_return fail(Errc::unavailable, "llm proxy 解析失败: " + parsed.error().message);
  Json message = nullptr;
  if (parsed->is_object()) {
    if (auto choices = parsed->find("choices"); choices != parsed->end() && choices->is_array() && !choices->empty()) {
      Json& first = (*choices)[0];
      if (first.is_object()) {
        if (auto m = first.find("message"); m != first.end()) message = std::move(*m);
      }
    }
  }
  co_return parse_openai_message(std::move(message));
}

RegistryToolExec::RegistryToolExec(const Registry& registry, Engines engines, std::string account_id,
                                   std::set<std::string> offered, fs::path task_dir, BrowserEndpoint browser_endpoint,
                                   DownloadsBack downloads_back)
    : registry_(registry),
      engines_(std::move(engines)),
      account_id_(std::move(account_id)),
      offered_(std::move(offered)),
      task_dir_(std::move(task_dir)),
      browser_endpoint_(std::move(browser_endpoint)),
      downloads_back_(std::move(downloads_back)) {}

RegistryToolExec::~RegistryToolExec() = default;

// Addresses that are no web address are left to the browser commands, which refuse them.
asio::awaitable<std::optional<std::string>> RegistryToolExec::local_page_refusal(std::string target) const {
  const auto address = url::parse_absolute(target);
  if (!address) co_return std::nullopt;
  if (url::is_local_host(*address)) co_return fmt::format(kLocalPageRefused, target);
  // A name or address of this machine; and a name that may reach it some other way
  // (through the browser's own resolver) still meets the DevTools port.
  const auto port = effective_port(*address);
  if (!port) co_return std::nullopt;
  auto read = [](const std::string& account, const url::Url& given) {
    const auto entry = browser_registry::get_browser_state(account);
    return page_guard::reaches_this_machine(given) || (entry && entry->cdp_port != 0 && entry->cdp_port == effective_port(given));
  };
  if (co_await runtime::on_blocking(engines_.rt.blocking, read, account_id_, *address)) {
    co_return fmt::format(kLocalPageRefused, target);
  }
  co_return std::nullopt;
}

// The account's browser held by a guard of its own: the guard open on the browser the
// account's record names is kept; otherwise the desktop program is asked which browser
// it vouches for, and a guard is opened there.
asio::awaitable<std::optional<command_registry::CommandError>> RegistryToolExec::hold_pages() {
  auto read = [](const std::string& account) {
    const auto entry = browser_registry::get_browser_state(account);
    return entry ? entry->cdp_url : std::string();
  };
  const std::string recorded = co_await runtime::on_blocking(engines_.rt.blocking, read, account_id_);
  if (guard_ && guard_->holding() && !recorded.empty() && guard_->browser_ws() == recorded) co_return std::nullopt;

  auto asking = browser_endpoint_(account_id_);
  auto endpoint = co_await std::move(asking);
  if (!endpoint) co_return std::move(endpoint.error());
  if (guard_ && guard_->holding() && guard_->browser_ws() == *endpoint) co_return std::nullopt;
  if (guard_) {
    auto letting_go = let_go(std::exchange(guard_, {}));
    co_await std::move(letting_go);
  }
  auto opening = page_guard::PageGuard::open(engines_.rt, *endpoint, task_dir_);
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return command_registry::CommandError{command_registry::CommandErrc::refused,
                                             fmt::format(kPagesUnguarded, opened.error().message())};
  }
  guard_ = std::move(*opened);
  co_return std::nullopt;
}

// Whether the page the tool is on (any of its frames) shows this machine's content: a
// tab the person left open on one, or one the browser restored from its history without
// loading it again. The listing's own failure is the answer when it fails.
asio::awaitable<std::optional<command_registry::CommandError>> RegistryToolExec::local_page_shown() {
  auto listing = registry_.dispatch("browser.frame", Json::object(), CommandCtx{account_id_, "", "", ""}, engines_);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::move(listed.error());
  for (auto& page : frame_urls(*listed)) {
    auto judging = page_guard::shows_local_page(engines_.rt, page);
    if (co_await std::move(judging)) {
      co_return command_registry::CommandError{command_registry::CommandErrc::refused,
                                               fmt::format(kLocalPageShown, page)};
    }
  }
  co_return std::nullopt;
}

// Downloads of a guarded run all go into the task directory (the guard has the browser
// save them there); without a guard the browser command sets the directory, held there.
asio::awaitable<CommandResult> RegistryToolExec::download_into_task_dir(Json args) {
  using command_registry::CommandErrc;
  auto dir = download_dir_inside(task_dir_, json::text_member(args, "dir").value_or(""));
  if (!dir) co_return command_registry::command_error(CommandErrc::refused, dir.error());
  if (!browser_endpoint_) {
    args["dir"] = *dir;
    auto dispatch = registry_.dispatch("browser.download", std::move(args), CommandCtx{account_id_, "", "", ""}, engines_);
    co_return co_await std::move(dispatch);
  }
  auto holding = hold_pages();
  if (auto unheld = co_await std::move(holding)) co_return std::unexpected(std::move(*unheld));
  const std::string saved = task_dir_.string();
  co_return sorted_object({{"dir", saved}, {"note", fmt::format(kRunDownloads, saved)}, {"ok", true}});
}

// The guard's connection is gone once it is closed, and with it the download behaviour
// it set: the browser goes back to its own, which forgets a folder the person had set.
// The tool's session that set that folder asks for it again. A folder that cannot be put
// back fails nothing: the log says so, and how to set it again.
asio::awaitable<void> RegistryToolExec::let_go(std::shared_ptr<page_guard::PageGuard> guard) {
  auto closing = guard->close();
  co_await std::move(closing);
  if (!downloads_back_) co_return;
  auto asking = downloads_back_(guard->browser_ws());
  auto back = co_await std::move(asking);
  if (!back) {
    log::warn("[browser-agent] account={} 浏览器没能恢复任务前设置的下载目录({}): {};此后下载的文件保存到浏览器自己的下载位置,"
              "可再次运行 browser download 设置下载目录",
              account_id_, command_registry::command_errc_text(back.error().kind), back.error().message);
  } else if (*back) {
    log::info("[browser-agent] account={} 浏览器下载的文件重新保存到 {}", account_id_, **back);
  }
}

asio::awaitable<void> RegistryToolExec::release() {
  if (!guard_) co_return;
  auto letting_go = let_go(std::exchange(guard_, {}));
  co_await std::move(letting_go);
}

asio::awaitable<CommandResult> RegistryToolExec::exec(std::string name, Json args) {
  // Page text can ask for anything; only what was offered to the model runs.
  if (!offered_.contains(name)) co_return command_registry::command_error(command_registry::CommandErrc::unknown_command, fmt::format("未知命令: {}", name));
  if (name == "browser.screenshot" && args.is_object()) {
    if (auto output = args.find("output"); output != args.end() && output->is_string() && !output->get<std::string>().empty()) {
      auto kept = inside(task_dir_, output->get<std::string>());
      if (!kept) co_return command_registry::command_error(command_registry::CommandErrc::refused, kept.error());
      *output = *kept;
    }
  }
  if (name == "browser.upload" && args.is_object()) {
    if (auto files = args.find("files"); files != args.end() && files->is_array()) {
      for (auto& file : *files) {
        if (!file.is_string()) continue;
        auto kept = inside(task_dir_, file.get<std::string>());
        if (!kept) co_return command_registry::command_error(command_registry::CommandErrc::refused, kept.error());
        file = *kept;
      }
    }
  }
  if (name == "browser.download") {
    auto downloading = download_into_task_dir(args.is_object() ? std::move(args) : Json::object());
    co_return co_await std::move(downloading);
  }
  if (auto target = pw_verbs::navigation_target(name, args)) {
    auto checking = local_page_refusal(*target);
    if (auto refused = co_await std::move(checking)) {
      co_return command_registry::command_error(command_registry::CommandErrc::refused, std::move(*refused));
    }
  }
  const bool drives_browser = name.starts_with("browser.");
  if (drives_browser && browser_endpoint_) {
    auto holding = hold_pages();
    if (auto unheld = co_await std::move(holding)) co_return std::unexpected(std::move(*unheld));
    if (!leaves_page_alone(name)) {
      auto checking = local_page_shown();
      if (auto shown = co_await std::move(checking)) co_return std::unexpected(std::move(*shown));
    }
  }
  CommandCtx ctx{account_id_, "", "", ""};
  const bool lists_cookies = name == "browser.cookies";
  auto dispatch = registry_.dispatch(std::move(name), std::move(args), std::move(ctx), engines_);
  auto result = co_await std::move(dispatch);
  if (lists_cookies) result = without_local_cookies(std::move(result));
  // Pages refused while the command ran (or since the last one: a page's script may lead
  // the browser on by itself) are what the model is told, whatever the command gave.
  if (drives_browser && guard_) {
    if (auto refused = guard_->take_refused(); refused.count > 0) {
      std::string pages = fmt::format("{}", fmt::join(refused.pages, ", "));
      if (refused.count > refused.pages.size()) pages += fmt::format(" 等 {} 个地址", refused.count);
      co_return command_registry::command_error(command_registry::CommandErrc::refused,
                                                fmt::format(kLocalPageRefused, pages));
    }
  }
  co_return result;
}

namespace {

// One tool call: the repair tool is answered here, every other runs through `tools`.
asio::awaitable<std::string> run_tool_call(const ToolCall& call, ToolExec& tools, AgentOutcome& outcome) {
  if (call.name == kCommitFixTool) {
    const Json& a = call.arguments;
    if (a.is_object() && a.contains("selector_key") && a["selector_key"].is_string() &&
        !a["selector_key"].get<std::string>().empty() && a.contains("new_selector") &&
        a["new_selector"].is_string() && !a["new_selector"].get<std::string>().empty()) {
      outcome.fix_candidate = FixCandidate{a["selector_key"].get<std::string>(), a["new_selector"].get<std::string>()};
    }
    co_return "{\"ok\":true}";
  }
  auto running = tools.exec(call.name, call.arguments);
  auto result = co_await std::move(running);
  co_return result ? json::Json(*result).dump(-1, ' ', false, Json::error_handler_t::replace)
                   : sorted_object({{"error", result.error().message}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

namespace {

// A text of the conversation longer than its note, replaced by the note.
void leave_out_text(Json& value) {
  if (!value.is_string()) return;
  const std::size_t size = value.get_ref<const std::string&>().size();
  std::string note = fmt::format(kLeftOut, size);
  if (note.size() < size) value = std::move(note);
}

// Ids and names are short; one that is not says nothing the model needs.
Json short_text(const Json& value) {
  constexpr std::size_t kLongest = 256;
  return value.is_string() && value.get_ref<const std::string&>().size() <= kLongest ? value : Json("");
}

// An earlier message with its bulk left out: a tool result keeps its call's id, a reply
// its calls' ids and names (their arguments become {}); anything else it carried goes.
Json left_out(const Json& message) {
  if (!message.is_object()) return message;
  Json role = message.value("role", Json(nullptr));
  if (role == "tool") {
    Json out = message;
    if (auto content = out.find("content"); content != out.end()) leave_out_text(*content);
    if (auto id = out.find("tool_call_id"); id != out.end()) *id = short_text(*id);
    return out;
  }
  if (role != "assistant") return message;
  Json content = message.value("content", Json(nullptr));
  leave_out_text(content);
  Json out = sorted_object({{"content", std::move(content)}, {"role", "assistant"}});
  if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
    Json kept = Json::array();
    for (const auto& call : *calls) {
      Json id = call.is_object() ? short_text(call.value("id", Json(""))) : Json("");
      Json name("");
      if (call.is_object()) {
        if (auto f = call.find("function"); f != call.end() && f->is_object()) name = short_text(f->value("name", Json("")));
      }
      kept.push_back(sorted_object({{"function", sorted_object({{"arguments", "{}"}, {"name", std::move(name)}})},
                                    {"id", std::move(id)},
                                    {"type", "function"}}));
    }
    out["tool_calls"] = std::move(kept);
  }
  return out;
}

std::size_t bytes_of(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// Keeps what goes back to the model within `limit` bytes after the system prompt and the
// task: the oldest messages lose their bulk first, the latest keep it as long as they fit.
void fit_history(std::vector<Json>& messages, std::size_t limit) {
  constexpr std::size_t kKept = 2;  // the system prompt and the task
  std::vector<std::size_t> sizes(messages.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = kKept; i < messages.size(); ++i) total += sizes[i] = bytes_of(messages[i]);
  for (std::size_t i = kKept; i < messages.size() && total > limit; ++i) {
    messages[i] = left_out(messages[i]);
    const std::size_t now = bytes_of(messages[i]);
    total = total - sizes[i] + std::min(now, sizes[i]);
  }
}

// The reply as the conversation keeps it: of its calls only the first `kept`.
Json kept_reply(AssistantTurn& turn, std::size_t kept) {
  if (!turn.message.is_object()) {
    return sorted_object({{"content", turn.content ? Json(*turn.content) : Json(nullptr)}, {"role", "assistant"}});
  }
  Json message = std::move(turn.message);
  if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array() && calls->size() > kept) {
    calls->erase(calls->begin() + static_cast<std::ptrdiff_t>(kept), calls->end());
  }
  return message;
}

}  // namespace

asio::awaitable<AgentOutcome> run_agent_loop(LlmChat& chat, ToolExec& tools, Json tool_schemas, std::string task,
                                             std::uint32_t max_steps, ToolCallLimits limits) {
  AgentOutcome outcome;
  std::uint64_t run_calls = 0;
  outcome.messages.push_back(msg_system(system_prompt()));
  outcome.messages.push_back(msg_user(std::move(task)));
  while (outcome.steps < max_steps) {
    ++outcome.steps;
    auto completing = chat.complete(outcome.messages, tool_schemas);
    auto turn = co_await std::move(completing);
    if (!turn) {
      outcome.stop = StopReason{StopReason::Kind::llm_error, std::move(turn.error().message)};
      co_return outcome;
    }
    // The calls that may run now: within the reply's bound and what is left of the run's.
    // Calls beyond them are not run; the first of those is kept and answered for them all.
    const std::size_t asked = turn->tool_calls.size();
    const std::uint64_t allowed = std::min<std::uint64_t>(limits.per_reply, limits.per_run - std::min<std::uint64_t>(run_calls, limits.per_run));
    const std::size_t to_run = static_cast<std::size_t>(std::min<std::uint64_t>(asked, allowed));
    const std::size_t kept = asked > to_run ? to_run + 1 : to_run;
    outcome.messages.push_back(kept_reply(*turn, kept));
    if (turn->tool_calls.empty()) {
      outcome.stop = StopReason{StopReason::Kind::answered, {}};
      outcome.final_text = turn->content;
      co_return outcome;
    }
    for (std::size_t i = 0; i < kept; ++i) {
      const ToolCall& call = turn->tool_calls[i];
      std::string content;
      if (i < to_run) {
        ++run_calls;
        auto running = run_tool_call(call, tools, outcome);
        content = co_await std::move(running);
      } else if (to_run + 1 > limits.per_reply) {
        content = sorted_object({{"error", fmt::format(kReplyCallsRefused, limits.per_reply, asked - to_run)}}).dump();
      } else {
        content = sorted_object({{"error", fmt::format(kRunCallsRefused, limits.per_run, asked - to_run)}}).dump();
      }
      outcome.messages.push_back(msg_tool_result(call.id, bounded(std::move(content))));
    }
    *turn = AssistantTurn{};
    fit_history(outcome.messages, kHistoryLimit);
  }
  outcome.stop = StopReason{StopReason::Kind::max_steps, {}};
  co_return outcome;
}

asio::awaitable<std::string> resolve_default_model(AgentEnv env, std::string core_base, std::string token,
                                                   std::optional<std::string> model) {
  if (auto given = non_blank(model); !given.empty()) co_return given;
  if (const char* configured = std::getenv("VORLIX_AGENT_MODEL")) {
    if (auto value = non_blank(std::string(configured)); !value.empty()) co_return value;
  }
  const std::string base = api_http::normalize_base(core_base);
  if (!plain_http_to_remote(base)) {
    auto call = with_route(cloud_client::Call::get({"platform", "openclaw", "llm-config", "default"}), base, token)
                    .with_limit(kModelLookupLimit);
    auto asking = cloud_client::async_send(env.cloud.at(base), std::move(call));
    auto reply = co_await std::move(asking);
    if (reply) {
      auto body = reply->json_object();
      if (body && body->contains("model") && (*body)["model"].is_string() && !(*body)["model"].get<std::string>().empty()) {
        co_return (*body)["model"].get<std::string>();
      }
    }
  }
  co_return kDefaultModel;
}

asio::awaitable<AgentOutcome> run_browser_agent_task(AgentEnv env, std::string core_base, std::string token,
                                                     std::string account_id, std::string task,
                                                     std::optional<std::string> model, std::uint32_t max_steps) {
  auto resolving = resolve_default_model(env, core_base, token, std::move(model));
  const std::string chosen = co_await std::move(resolving);
  const std::string base = api_http::normalize_base(core_base);
  ProxyLlmChat chat(env.cloud.at(base), std::move(token), chosen);

  std::set<std::string> offered;
  for (const auto& spec : browser_specs::specs()) offered.insert(spec.name);
  Json schemas = browser_tool_schemas();
  schemas.push_back(commit_fix_tool_schema());

  // Screenshots and uploads of this run live in a directory of its own, removed at the
  // end (also when the run is abandoned). Without one, every path is refused.
  auto make = [root = env.temp_root] { return make_task_dir(root); };
  auto made = co_await runtime::on_blocking(env.engines.rt.blocking, std::move(make));
  struct TaskDirGuard {
    fs::path dir;
    asio::any_io_executor blocking;
    ~TaskDirGuard() {
      if (!dir.empty()) asio::post(blocking, [dir = dir] { (void)pw_cli::remove_owned_tree(dir); });
    }
  } guard{made ? *made : fs::path(), env.engines.rt.blocking};

  const Registry none;
  RegistryToolExec tools(env.registry ? *env.registry : none, env.engines, std::move(account_id), std::move(offered),
                         guard.dir, env.browser_endpoint, env.downloads_back);
  auto looping = run_agent_loop(chat, tools, std::move(schemas), std::move(task), max_steps);
  AgentOutcome outcome = co_await std::move(looping);
  // The browser opens local pages again once the agent no longer drives it.
  auto releasing = tools.release();
  co_await std::move(releasing);
  if (!guard.dir.empty()) {
    auto clean = [dir = std::exchange(guard.dir, {})] { (void)pw_cli::remove_owned_tree(dir); };
    co_await runtime::on_blocking(env.engines.rt.blocking, std::move(clean));
  }
  co_return outcome;
}

}  // namespace vorlix::browser_agent::agent_loop
