#pragma once
// The 27 browser commands as runs of the Playwright command-line tool (pw_cli.h): each
// becomes one tool invocation, or a short fixed sequence, and the tool's output is
// shaped into the command's JSON value.
//
//   engines.browser = pw_verbs::browser_verbs(runner);   // dispatch offers every browser command

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/command_registry/command.h"
#include "vorlix/command_registry/engines.h"
#include "vorlix/playwright_runner/pw_cli.h"

namespace vorlix::playwright_runner::pw_verbs {

using command_registry::BrowserVerbs;
using command_registry::CommandCtx;
using command_registry::CommandResult;

// Navigation (navigate, goto, a new tab with an address) opens only http and https pages.
inline constexpr char kNotWebUrl[] = "只能打开 http:// 或 https:// 网址,已拒绝: {}(请给出完整的网页地址)";

inline constexpr char kNoScreenshotDir[] = "无法为截图创建临时目录,请检查系统临时目录的空间和权限";
inline constexpr char kNoScreenshotImage[] = "截图没有生成图片文件,请重试";
// The largest image a screenshot hands back as base64.
inline constexpr std::size_t kMaxScreenshotBytes = 64u << 20;

// An element given as a bare number stands for the ref of that number in the snapshot
// last read from this browser: refused when no snapshot was read yet, when that snapshot
// holds no such number, or when it holds the number in several frames.
inline constexpr char kNoSnapshotRead[] =
    "元素编号 {0} 指最近一次 snapshot 列出的元素,但这个浏览器还没有运行过 snapshot:请先运行 snapshot 查看元素的 ref "
    "编号,再用其中的 ref 或编号";
inline constexpr char kNoSuchElementNumber[] =
    "最近一次 snapshot 中没有编号为 {0} 的元素(e{0}):请重新运行 snapshot 查看元素的 ref 编号,再用其中的 ref 或编号";
inline constexpr char kAmbiguousElementNumber[] =
    "最近一次 snapshot 中编号 {0} 对应多个 frame 里的元素({1}):请写出完整的 ref";
// A screenshot file that cannot be written, refused before the tool runs.
inline constexpr char kNoScreenshotFile[] = "截图文件无法写入: {}({}):请给出一个可以写入的文件路径";

// Where the browser saves what it downloads from then on, for as long as the tool's
// session stays attached to it.
inline constexpr char kDownloadNote[] = "此后这个浏览器下载的文件保存到 {}(浏览器关闭或 playwright 会话重新连接后恢复浏览器自己的下载位置)";
inline constexpr char kNoDownloadDir[] = "下载目录不可用: {}({}):请给出一个可以写入的目录";

// Nothing when `name` is none of the 27 browser commands; else the command's value or
// the error text of the run that failed. `args` are the validated arguments.
boost::asio::awaitable<std::optional<CommandResult>> pw_try(pw_cli::Runner runner, std::string name, CommandCtx ctx,
                                                            json::Json args);

// The registry's browser engine over `runner`.
BrowserVerbs browser_verbs(pw_cli::Runner runner);

// The tool arguments of the command's first run (tests and the benchmark read them);
// nothing for a command that runs nothing or is not a browser command.
std::optional<std::vector<std::string>> first_run(const std::string& name, const json::Json& args);

// The address a navigation command opens (navigate and goto: "url"; tab with op "new":
// "target" when not empty); nothing for every other command.
std::optional<std::string> navigation_target(const std::string& name, const json::Json& args);

// The refusal of a navigation to anything but an http or https address (navigate, goto,
// tab with op "new" and a target); nothing for every other command and address.
std::optional<std::string> navigation_refusal(const std::string& name, const json::Json& args);

// A path the caller gave, made whole against the caller's working directory (the tool
// itself runs elsewhere); as given when that fails.
std::string caller_path(std::string_view path);

// The refs a snapshot's YAML lists ("[ref=e12]", "[ref=f1e3]"), in the order they appear.
std::vector<std::string> snapshot_refs(std::string_view snapshot);

// The run-code statement that has the browser save downloads into `dir` (an absolute path)
// without replacing a file: a name already there gets " (1)", " (2)", ... before its
// extension, as the browser does on its own.
std::string download_statement(std::string_view dir);

// The folder a person had the browser save into, put back, or nothing when none was set;
// else why not.
using KeptDownloadDir = std::expected<std::optional<std::string>, command_registry::CommandError>;

// The run-code statement that has the session `download_statement` left listening ask the
// browser again to save into its folder (with the same names, never replacing a file):
// for after another DevTools connection that set a download behaviour has gone, which
// returns the browser to its own. Its result is the folder, or null when none was set.
std::string downloads_again_statement();

// Runs downloads_again_statement in the tool's session on the browser at `browser_ws` (its
// DevTools browser URL, as attested): the folder put back; nothing when the tool holds no
// session there, or one in which no folder was set; else the run's failure.
boost::asio::awaitable<KeptDownloadDir> downloads_again(pw_cli::Runner runner, std::string browser_ws);

// The file in a tool session's private directory that keeps the refs of the snapshot last
// read from that browser, one a line.
std::filesystem::path read_refs_file(const pw_cli::Runner& runner, std::string_view session);

// A Playwright function for the tool's run-code: `async page => { <body> }`.
std::string page_function(std::string_view body);
// A Playwright selector for a target: a snapshot reference ("e5", "f1e5") as an
// aria-ref selector, anything else as the CSS selector it is; as a JavaScript string.
std::string locator_text(std::string_view target);

}  // namespace vorlix::playwright_runner::pw_verbs
