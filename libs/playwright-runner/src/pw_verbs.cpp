#include "vorlix/playwright_runner/pw_verbs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vorlix/command_registry/sorted_object.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/ascii.h"
#include "vorlix/url/url.h"

namespace vorlix::playwright_runner::pw_verbs {
namespace {

namespace asio = boost::asio;
using command_registry::detail::sorted_object;
using json::Json;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// A text argument the command may leave out: absent or of another kind reads as "".
std::string text(const Json& args, const char* key) { return json::text_member(args, key).value_or(""); }

// The tool reads any word that begins with "-" as an option of its own ("--help" prints
// its help and succeeds, "-s=..." changes the session), wherever it stands. Every word
// after "--" is taken as a value, so a page's or a model's text reaches it as text.
Args tool_run(std::string command, Args values) {
  Args run{std::move(command), "--"};
  run.insert(run.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  return run;
}

// An absolute http or https URL with a host: what navigation may open. Local files,
// data, script and browser-internal pages are refused.
bool is_web_url(const std::string& target) {
  auto parsed = url::parse_absolute(target);
  if (!parsed) return false;
  return (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
}

std::string wait_statement(const Json& args) {
  if (auto ms = json::u64_member(args, "ms")) return fmt::format("await page.waitForTimeout({})", *ms);
  if (auto t = text(args, "text"); !t.empty()) {
    return fmt::format("await page.waitForFunction((t) => document.body.innerText.includes(t), {})", pw_cli::js_str(t));
  }
  return "await page.waitForLoadState()";
}

std::string upload_statement(const Json& args) {
  Json files = Json::array();
  if (const Json* given = json::member(args, "files"); given && given->is_array()) {
    for (const auto& file : *given) {
      if (file.is_string()) files.push_back(file);
    }
  }
  std::string list;
  try {
    list = files.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    list = "[]";
  }
  return fmt::format("await page.locator({}).setInputFiles({})", locator_text(text(args, "selector")), list);
}

std::string condition_statement(const Json& args) {
  const std::string kind = text(args, "kind");
  const std::string value = pw_cli::js_str(text(args, "value"));
  if (kind == "url") return fmt::format("await page.waitForURL(new RegExp({}))", value);
  if (kind == "hidden") return fmt::format("await page.waitForSelector({}, {{ state: 'hidden' }})", value);
  return fmt::format("await page.waitForSelector({})", value);
}

Args tab_run(const Json& args) {
  const std::string op = text(args, "op");
  const std::string target = text(args, "target");
  if (op == "new") return target.empty() ? Args{"tab-new"} : tool_run("tab-new", {target});
  if (op == "close") return target.empty() ? Args{"tab-close"} : tool_run("tab-close", {target});
  if (op == "switch") return tool_run("tab-select", {target});
  return Args{"tab-list"};
}

Json ok() { return sorted_object({{"ok", true}}); }

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Json result_of(std::string_view output) { return pw_cli::pw_value(pw_cli::parse_pw_result(output)); }

// The cookie listing's JSON form {"result": ...}: its result, read like any result.
Json cookies_of(std::string_view output) {
  auto parsed = pw_cli::pw_value(output);
  if (parsed.is_object() && parsed.contains("result")) {
    const Json& value = parsed["result"];
    return value.is_string() ? pw_cli::pw_value(value.get<std::string>()) : value;
  }
  return result_of(output);
}

// After a navigation: wait for the selector (8 s) or for the network to go quiet (3 s).
// Neither wait can fail the command.
asio::awaitable<void> settle_after_nav(const pw_cli::Runner& runner, const std::string& account_id,
                                       const std::string& selector) {
  const std::string body =
      selector.empty()
          ? std::string("await page.waitForLoadState('networkidle', { timeout: 3000 }).catch(() => {})")
          : fmt::format("await page.waitForSelector({}, {{ timeout: 8000 }}).catch(() => {{}})", pw_cli::js_str(selector));
  auto settling = pw_cli::pw_exec(runner, account_id, tool_run("run-code", {page_function(body)}));
  (void)co_await std::move(settling);
}

bool is_snapshot_ref(std::string_view target) {
  if (target.starts_with('f')) {
    target.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < target.size() && text::is_ascii_digit(target[digits])) ++digits;
    if (digits == 0) return false;
    target.remove_prefix(digits);
  }
  if (!target.starts_with('e') || target.size() < 2) return false;
  for (char c : target.substr(1)) {
    if (!text::is_ascii_digit(c)) return false;
  }
  return true;
}

// The arguments of each command that name a page element.
std::vector<const char*> element_keys(const std::string& name) {
  if (name == "browser.drag") return {"from", "to"};
  if (name == "browser.click" || name == "browser.fill" || name == "browser.hover" || name == "browser.select" ||
      name == "browser.get_text" || name == "browser.get_attr" || name == "browser.upload") {
    return {"selector"};
  }
  return {};
}

bool is_element_number(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) { return text::is_ascii_digit(c); });
}

// The most of the refs file read back: a large page's snapshot lists some ten thousand.
constexpr std::size_t kMaxReadRefs = 4u << 20;

// The ref a bare number stands for among the refs of the snapshot last read: the one ref
// of that number, whatever its frame; a number several frames hold is refused with the
// refs it could mean.
std::expected<std::string, std::string> ref_for_number(const std::vector<std::string>& refs, std::string_view number) {
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  const std::string element = "e" + std::string(number);
  std::vector<std::string> matches;
  for (const auto& ref : refs) {
    if (ref.ends_with(element) && is_snapshot_ref(ref.substr(0, ref.size() - element.size()) + "e0") &&
        std::find(matches.begin(), matches.end(), ref) == matches.end()) {
      matches.push_back(ref);
    }
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return std::unexpected(fmt::format(kNoSuchElementNumber, number));
  std::string listed;
  for (const auto& ref : matches) listed += (listed.empty() ? "" : ", ") + ref;
  return std::unexpected(fmt::format(kAmbiguousElementNumber, number, listed));
}

// Keeps the refs of a snapshot just read for the numbers given later. When they cannot be
// kept, the older list goes too: a number then is refused rather than read against a page
// that is gone.
void keep_read_refs(const fs::path& file, const std::vector<std::string>& refs) {
  std::string lines;
  for (const auto& ref : refs) lines += ref + "\n";
  const fs::path part = fs::path(file) += ".part";
  bool kept = false;
  if (std::ofstream out{part, std::ios::binary | std::ios::trunc}; out) {
    out << lines;
    out.close();
    std::error_code ec;
    if (out) fs::rename(part, file, ec);
    kept = out && !ec;
  }
  std::error_code ignored;
  if (!kept) {
    fs::remove(part, ignored);
    fs::remove(file, ignored);
  }
}

// The refs kept by the snapshot last read; nothing when none was read (or they could not
// be read back whole).
std::optional<std::vector<std::string>> read_back_refs(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxReadRefs) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> refs;
  for (std::string line; std::getline(in, line);) {
    if (is_snapshot_ref(line)) refs.push_back(std::move(line));
  }
  if (in.bad()) return std::nullopt;
  return refs;
}

asio::awaitable<void> remember_read_refs(const pw_cli::Runner& runner, const std::string& account_id,
                                         std::vector<std::string> refs) {
  auto attesting = pw_cli::attested_session(runner, account_id);
  auto session = co_await std::move(attesting);
  if (!session) co_return;  // the browser is no longer vouched for: its session is not used again
  auto keep = [file = read_refs_file(runner, *session), refs = std::move(refs)] { keep_read_refs(file, refs); };
  co_await runtime::on_blocking(runner.rt.blocking, std::move(keep));
}

// A bare number given for an element ("12") is the ref of that number in the snapshot
// last read from this browser ("e12", or "f1e12" inside a frame). The tool then judges
// that ref as it judges any: when the page has changed since, the ref is gone and the
// tool refuses it. Targets of every other form are left as they are.
asio::awaitable<command_registry::CommandResult> with_element_refs(const pw_cli::Runner& runner,
                                                                   const std::string& account_id,
                                                                   const std::string& name, Json args) {
  std::vector<const char*> numbered;
  for (const char* key : element_keys(name)) {
    if (is_element_number(text(args, key))) numbered.push_back(key);
  }
  if (numbered.empty()) co_return args;
  auto attesting = pw_cli::attested_session(runner, account_id);
  auto session = co_await std::move(attesting);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto read = [file = read_refs_file(runner, *session)] { return read_back_refs(file); };
  const auto refs = co_await runtime::on_blocking(runner.rt.blocking, std::move(read));
  using command_registry::CommandErrc;
  if (!refs) co_return command_registry::command_error(CommandErrc::not_found, fmt::format(kNoSnapshotRead, text(args, numbered.front())));
  for (const char* key : numbered) {
    auto ref = ref_for_number(*refs, text(args, key));
    if (!ref) co_return command_registry::command_error(CommandErrc::not_found, std::move(ref.error()));
    args[key] = std::move(*ref);
  }
  co_return args;
}

// Why a screenshot cannot be written to `file` (a whole path), found before the tool runs:
// the tool itself waits out its whole time limit on a folder it cannot write. The folder is
// made when missing, as the tool would; nothing is left behind.
std::optional<std::string> unusable_screenshot_file(const fs::path& file) {
  std::error_code ec;
  if (!file.has_filename()) return std::string("没有文件名");
  fs::create_directories(file.parent_path(), ec);
  if (ec) return ec.message();
  const auto status = fs::status(file, ec);
  if (fs::is_directory(status)) return std::string("这是一个目录");
  if (fs::exists(status)) {
    if (::access(file.c_str(), W_OK) != 0) return std::string("没有写入权限");
    return std::nullopt;
  }
  // A trial file, made only where none is, and removed at once.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  ::close(fd);
  ::unlink(file.c_str());
  return std::nullopt;
}

// The tool names the file it wrote relative to its own directory ("- [Screenshot of
// viewport](../../x.png)"): the message names the path the person asked for, whole.
std::string naming_file(std::string message, const std::string& file) {
  const auto open = message.find("](");
  const auto close = message.find(')', open == std::string::npos ? 0 : open);
  if (!message.starts_with("- [") || open == std::string::npos || close == std::string::npos) return message;
  const auto line_end = message.find('\n', open);
  const auto last = message.rfind(')', line_end == std::string::npos ? std::string::npos : line_end);
  message.replace(open + 2, last - open - 2, file);
  return message;
}

// A screenshot with no file named: the image comes back as base64, by way of a file in a
// directory private to this run, removed afterwards.
asio::awaitable<CommandResult> screenshot_as_base64(pw_cli::Runner runner, std::string account_id) {
  auto make_dir = [root = runner.temp_root]() -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path temp = root.empty() ? fs::temp_directory_path(ec) : root;
    std::string pattern = ((temp.empty() ? fs::path("/tmp") : temp) / "vorlix-shot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // made 0700
    return fs::path(pattern);
  };
  const auto dir = co_await runtime::on_blocking(runner.rt.blocking, std::move(make_dir));
  if (!dir) co_return command_registry::command_error(command_registry::CommandErrc::failed, kNoScreenshotDir);
  const fs::path file = *dir / "screenshot.png";
  auto running = pw_cli::pw_exec(runner, account_id, Args{"screenshot", "--filename=" + file.string()});
  auto ran = co_await std::move(running);
  auto read = [dir = *dir, file]() -> std::optional<std::string> {
    std::optional<std::string> image;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec && size <= kMaxScreenshotBytes) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes(size, '\0');
      if (in.read(bytes.data(), static_cast<std::streamsize>(size))) image = std::move(bytes);
    }
    (void)pw_cli::remove_owned_tree(dir);
    return image;
  };
  auto image = co_await runtime::on_blocking(runner.rt.blocking, std::move(read));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!image) co_return command_registry::command_error(command_registry::CommandErrc::tool, kNoScreenshotImage);
  co_return sorted_object({{"base64", base64(*image)}, {"mimeType", "image/png"}, {"ok", true}});
}

// Downloads go into `dir` (made whole against the caller's directory, and made when
// missing) from now on; a directory that cannot be had is refused before the tool runs.
asio::awaitable<CommandResult> set_download_dir(pw_cli::Runner runner, std::string account_id, std::string dir) {
  using command_registry::CommandErrc;
  if (dir.empty()) co_return command_registry::command_error(CommandErrc::bad_args, fmt::format(kNoDownloadDir, "", "目录为空"));
  const std::string whole = caller_path(dir);
  auto make = [whole]() -> std::optional<std::string> {
    std::error_code ec;
    fs::create_directories(whole, ec);
    if (ec) return ec.message();
    if (!fs::is_directory(whole, ec)) return std::string("不是目录");
    if (::access(whole.c_str(), W_OK | X_OK) != 0) return std::string("没有写入权限");
    return std::nullopt;
  };
  if (auto failed = co_await runtime::on_blocking(runner.rt.blocking, std::move(make))) {
    co_return command_registry::command_error(CommandErrc::refused, fmt::format(kNoDownloadDir, whole, *failed));
  }
  auto running = pw_cli::pw_exec(runner, account_id, tool_run("run-code", {page_function(download_statement(whole))}));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return sorted_object({{"dir", whole}, {"note", fmt::format(kDownloadNote, whole)}, {"ok", true}});
}

}  // namespace

std::vector<std::string> snapshot_refs(std::string_view snapshot) {
  std::vector<std::string> out;
  constexpr std::string_view open = "[ref=";
  for (auto at = snapshot.find(open); at != std::string_view::npos; at = snapshot.find(open, at + 1)) {
    const auto start = at + open.size();
    const auto end = snapshot.find(']', start);
    if (end == std::string_view::npos) break;
    const auto ref = snapshot.substr(start, end - start);
    if (is_snapshot_ref(ref)) out.emplace_back(ref);
  }
  return out;
}

std::string caller_path(std::string_view path) {
  std::error_code ec;
  const fs::path whole = fs::absolute(fs::path(path), ec);
  return ec ? std::string(path) : whole.string();
}

std::string page_function(std::string_view body) { return fmt::format("async page => {{ {}; }}", body); }

std::string locator_text(std::string_view target) {
  return pw_cli::js_str(is_snapshot_ref(target) ? "aria-ref=" + std::string(target) : std::string(target));
}

std::optional<Args> first_run(const std::string& name, const Json& args) {
  if (name == "browser.snapshot") return Args{"snapshot"};
  if (name == "browser.click") {
    Args values{text(args, "selector")};
    if (json::true_member(args, "right")) values.push_back("right");
    return tool_run(json::true_member(args, "double") ? "dblclick" : "click", std::move(values));
  }
  if (name == "browser.fill") return tool_run("fill", {text(args, "selector"), text(args, "text")});
  if (name == "browser.navigate" || name == "browser.goto") return tool_run("goto", {text(args, "url")});
  if (name == "browser.press") return tool_run("press", {text(args, "key")});
  if (name == "browser.hover") return tool_run("hover", {text(args, "selector")});
  if (name == "browser.scroll") {
    std::int64_t amount = json::i64_member(args, "amount").value_or(500);
    // Negating the smallest value would overflow; it scrolls as far up as it can.
    if (text(args, "direction") == "up") amount = amount == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -amount;
    return tool_run("mousewheel", {"0", std::to_string(amount)});
  }
  if (name == "browser.screenshot") {
    // The value sits inside the option's own word: everything after "=" is the value. The
    // tool runs in its session's directory: a relative path is the caller's, made whole.
    Args run{"screenshot"};
    if (auto output = text(args, "output"); !output.empty()) run.push_back("--filename=" + caller_path(output));
    return run;
  }
  if (name == "browser.eval") return tool_run("eval", {text(args, "expr")});
  if (name == "browser.cookies") {
    Args run{"cookie-list"};
    if (auto domain = text(args, "domain"); !domain.empty()) run.push_back("--domain=" + domain);
    run.push_back("--json");
    return run;
  }
  if (name == "browser.wait") return tool_run("run-code", {page_function(wait_statement(args))});
  if (name == "browser.select") return tool_run("select", {text(args, "selector"), text(args, "value")});
  if (name == "browser.back") return Args{"go-back"};
  if (name == "browser.forward") return Args{"go-forward"};
  if (name == "browser.reload") return Args{"reload"};
  if (name == "browser.get_text") return tool_run("eval", {"el => el.textContent", text(args, "selector")});
  if (name == "browser.get_attr") {
    return tool_run("eval", {fmt::format("el => el.getAttribute({})", pw_cli::js_str(text(args, "attribute"))),
                             text(args, "selector")});
  }
  if (name == "browser.set_viewport") {
    const auto width = json::u64_member(args, "width").value_or(1280);
    const auto height = json::u64_member(args, "height").value_or(800);
    return tool_run("resize", {std::to_string(width), std::to_string(height)});
  }
  if (name == "browser.dialog") {
    const Json* accept = json::member(args, "accept");
    const bool dismiss = accept && accept->is_boolean() && !accept->get<bool>();
    return Args{dismiss ? "dialog-dismiss" : "dialog-accept"};
  }
  if (name == "browser.drag") return tool_run("drag", {text(args, "from"), text(args, "to")});
  if (name == "browser.upload") return tool_run("run-code", {page_function(upload_statement(args))});
  if (name == "browser.wait_for") return tool_run("run-code", {page_function(condition_statement(args))});
  if (name == "browser.tab") return tab_run(args);
  if (name == "browser.frame") {
    return tool_run("run-code", {"async page => JSON.stringify(page.frames().map(f => ({ url: f.url(), name: f.name() })))"});
  }
  if (name == "browser.key_combo") return tool_run("press", {text(args, "combo")});
  return std::nullopt;
}

std::optional<std::string> navigation_target(const std::string& name, const Json& args) {
  if (name == "browser.navigate" || name == "browser.goto") return text(args, "url");
  if (name == "browser.tab" && text(args, "op") == "new") {
    std::string target = text(args, "target");
    if (!target.empty()) return target;  // else a blank tab
  }
  return std::nullopt;
}

std::optional<std::string> navigation_refusal(const std::string& name, const Json& args) {
  auto target = navigation_target(name, args);
  if (!target || is_web_url(*target)) return std::nullopt;
  return fmt::format(kNotWebUrl, *target);
}

// Runs in the tool's process, where the session's page lives on between runs. The browser
// saves each download under its id (it never replaces a file by that name); once whole the
// file takes its own name, or "name (1).ext", "name (2).ext", ... when that is taken: a
// hard link never replaces a file, and a copy is made only where none is. The listener
// lives as long as the DevTools session that set the folder, which is as long as the
// folder holds; a later folder replaces this session. The folder is kept beside the
// session, for kDownloadsAgain.
constexpr char kDownloadPlacer[] = R"js(
const host = page.constructor.constructor('return process')();
const load = (name) => (host.getBuiltinModule ? host.getBuiltinModule(name) : host.mainModule.require(name));
const fs = load('fs');
const path = load('path');
const place = (from, suggested) => {
  let name = path.basename(String(suggested || '')).replace(/[\x00-\x1f\x7f]/g, '_');
  if (!name || name === '.' || name === '..') name = 'download';
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 0; n < 10000; n++) {
    const to = path.join(dir, n ? `${stem} (${n})${ext}` : name);
    try {
      fs.linkSync(from, to);
    } catch (e) {
      if (e.code === 'EEXIST') continue;
      if (e.code === 'ENOENT') return;
      try { fs.copyFileSync(from, to, fs.constants.COPYFILE_EXCL); } catch (c) { if (c.code === 'EEXIST') continue; return; }
    }
    try { fs.unlinkSync(from); } catch (e) {}
    return;
  }
};
const context = page.context();
const cdp = await context.browser().newBrowserCDPSession();
const names = new Map();
cdp.on('Browser.downloadWillBegin', (e) => names.set(e.guid, e.suggestedFilename));
cdp.on('Browser.downloadProgress', (e) => {
  if (e.state === 'inProgress') return;
  const suggested = names.get(e.guid);
  names.delete(e.guid);
  if (e.state === 'completed') place(path.join(dir, e.guid), suggested);
});
const earlier = context.__vorlixDownloads;
context.__vorlixDownloads = cdp;
context.__vorlixDownloadDir = dir;
if (earlier) await earlier.detach().catch(() => {});
await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: dir, eventsEnabled: true }))js";

std::string download_statement(std::string_view dir) { return "const dir = " + pw_cli::js_str(dir) + ";" + kDownloadPlacer; }

// The browser forgets the folder when any other DevTools connection that set a download
// behaviour goes (it returns to its own behaviour then): the session kDownloadPlacer
// left listening asks for the same folder again. Null when no folder was set.
constexpr char kDownloadsAgain[] = R"js(
const context = page.context();
const cdp = context.__vorlixDownloads;
if (!cdp) return null;
const dir = context.__vorlixDownloadDir;
await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: dir, eventsEnabled: true });
return dir)js";

std::string downloads_again_statement() { return kDownloadsAgain; }

asio::awaitable<KeptDownloadDir> downloads_again(pw_cli::Runner runner, std::string browser_ws) {
  auto session = pw_cli::runtime_session(browser_ws);
  if (!session) co_return command_registry::command_error(command_registry::CommandErrc::failed, session.error().message);
  // A session the tool never held set no folder; one it no longer holds took its
  // listener with it, and the browser its folder.
  auto look = [runner, name = *session] { return pw_cli::session_may_exist(runner, name); };
  if (!co_await runtime::on_blocking(runner.rt.blocking, std::move(look))) co_return std::nullopt;
  auto running = pw_cli::run_pw(runner, *session,
                                pw_cli::build_cmd_args(tool_run("run-code", {page_function(kDownloadsAgain)}), *session));
  auto ran = co_await std::move(running);
  if (pw_cli::run_needs_attach(ran)) co_return std::nullopt;
  if (!ran) co_return std::unexpected(pw_cli::command_error_of(std::move(ran.error())));
  Json dir = result_of(*ran);
  if (dir.is_string()) co_return dir.get<std::string>();
  co_return std::nullopt;
}

fs::path read_refs_file(const pw_cli::Runner& runner, std::string_view session) {
  return pw_cli::session_dir(runner, session) / "snapshot-refs";
}

asio::awaitable<std::optional<CommandResult>> pw_try(pw_cli::Runner runner, std::string name, CommandCtx ctx, Json args) {
  if (name == "browser.download") {
    auto set = set_download_dir(runner, ctx.account_id, text(args, "dir"));
    co_return co_await std::move(set);
  }
  if (!first_run(name, args)) co_return std::nullopt;
  auto resolving = with_element_refs(runner, ctx.account_id, name, std::move(args));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return CommandResult(std::unexpected(std::move(resolved.error())));
  args = std::move(*resolved);
  auto run = first_run(name, args);
  if (!run) co_return std::nullopt;
  if (name == "browser.screenshot" && text(args, "output").empty()) {
    auto shot = screenshot_as_base64(runner, ctx.account_id);
    co_return co_await std::move(shot);
  }
  if (name == "browser.screenshot") {
    auto check = [file = caller_path(text(args, "output"))] { return unusable_screenshot_file(file); };
    if (auto unusable = co_await runtime::on_blocking(runner.rt.blocking, std::move(check))) {
      co_return CommandResult(command_registry::command_error(
          command_registry::CommandErrc::refused, fmt::format(kNoScreenshotFile, caller_path(text(args, "output")), *unusable)));
    }
  }
  if (auto refused = navigation_refusal(name, args)) {
    co_return CommandResult(command_registry::command_error(command_registry::CommandErrc::refused, std::move(*refused)));
  }

  const std::string& account = ctx.account_id;
  auto first_exec = pw_cli::pw_exec(runner, account, std::move(*run));
  auto first = co_await std::move(first_exec);
  if (!first) co_return CommandResult(std::unexpected(std::move(first.error())));
  const std::string& output = *first;

  if (name == "browser.snapshot") {
    std::string snapshot = pw_cli::parse_pw_snapshot(output);
    co_await remember_read_refs(runner, account, snapshot_refs(snapshot));
    co_return CommandResult(sorted_object({{"snapshot", std::move(snapshot)}}));
  }
  if (name == "browser.navigate" || name == "browser.goto") {
    co_await settle_after_nav(runner, account, text(args, "wait_selector"));
    const std::string url = text(args, "url");
    const std::string then = text(args, "then");
    if (name == "browser.navigate" || then.empty()) co_return CommandResult(sorted_object({{"ok", true}, {"url", url}}));
    auto second_exec = pw_cli::pw_exec(runner, account, tool_run("eval", {then}));
    auto second = co_await std::move(second_exec);
    if (!second) co_return CommandResult(std::unexpected(std::move(second.error())));
    co_return CommandResult(sorted_object({{"ok", true}, {"result", result_of(*second)}, {"url", url}}));
  }
  if (name == "browser.screenshot") {
    const std::string message = naming_file(pw_cli::parse_pw_result(output), caller_path(text(args, "output")));
    co_return CommandResult(sorted_object({{"message", message}, {"ok", true}}));
  }
  if (name == "browser.eval") co_return CommandResult(result_of(output));
  if (name == "browser.cookies") co_return CommandResult(sorted_object({{"cookies", cookies_of(output)}}));
  if (name == "browser.get_text" || name == "browser.get_attr") {
    co_return CommandResult(sorted_object({{"result", result_of(output)}}));
  }
  if (name == "browser.tab") {
    Json result = result_of(output);
    if (text(args, "op") == "new" && !text(args, "target").empty()) co_await settle_after_nav(runner, account, "");
    co_return CommandResult(sorted_object({{"result", std::move(result)}}));
  }
  if (name == "browser.frame") co_return CommandResult(sorted_object({{"frames", result_of(output)}}));
  co_return CommandResult(ok());
}

BrowserVerbs browser_verbs(pw_cli::Runner runner) {
  return [runner = std::move(runner)](std::string name, CommandCtx ctx, Json args) {
    return pw_try(runner, std::move(name), std::move(ctx), std::move(args));
  };
}

}  // namespace vorlix::playwright_runner::pw_verbs
