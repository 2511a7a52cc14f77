/*
 * Declares the browser commands as a table of name, summary, arguments and one sample command
 * line. Each row goes through browser(), which adds the name prefix, the namespace and one shared
 * handler. Nothing here drives a page: dispatch first offers a browser command to the BrowserVerbs
 * translation in Engines, and the shared handler only answers when that is empty or declines. The
 * argument declarations still matter, because validation checks and defaults against them before
 * the translation sees the JSON.
 */
#include "vorlix/command_registry/browser_specs.h"

#include <utility>

#include "vorlix/command_registry/engines.h"

namespace vorlix::command_registry::browser_specs {
namespace {

// The fallback for a command no translation took: it ignores its input and always returns the same
// failure.
asio::awaitable<CommandResult> unhandled(json::Json, CommandCtx, Engines) {
  co_return command_error(CommandErrc::failed, std::string(kUnhandledBrowserCommand));
}

// "click" becomes "browser.click". Lookup is by that exact text, so changing a row's name breaks
// the callers that use it.
CommandSpec browser(std::string name, std::string summary, std::vector<ArgSpec> args, std::string example) {
  return CommandSpec{"browser." + std::move(name), Namespace::browser, std::move(summary), std::move(args),
                     {std::move(example)}, FnHandler{unhandled}};
}

ArgSpec req(std::string name, ArgType type, std::string desc) { return required_arg(std::move(name), type, std::move(desc)); }
// A nullptr default becomes JSON null in the validated object, so whoever carries out the command
// must read null as "not given".
ArgSpec opt(std::string name, ArgType type, json::Json def, std::string desc) {
  return optional_arg(std::move(name), type, std::move(def), std::move(desc));
}

}  // namespace

std::vector<CommandSpec> specs() {
  using T = ArgType;
  std::vector<CommandSpec> out;
  // Equals the number of rows below. It only sizes the allocation, so a stale figure would cost a
  // reallocation, not a row.
  out.reserve(27);
  // With no declared arguments, validation drops whatever keys the caller sends and passes on an
  // empty object.
  out.push_back(browser("snapshot", "获取页面可交互元素快照(含 [ref] 编号),决定下一步操作前先调它", {},
                        "vorlix seller browser snapshot <acct>"));
  // {"selector": "12"} is validated to {"double": false, "right": false, "selector": "12"}. The
  // ref number must be a JSON string; the number 12 is a type error.
  out.push_back(browser("click", "点击元素(ref 编号或 CSS 选择器)",
                        {req("selector", T::string, "ref 编号或 CSS"), opt("double", T::boolean, false, "双击"),
                         opt("right", T::boolean, false, "右键")},
                        "vorlix seller browser click <acct> 12"));
  out.push_back(browser("fill", "清空并填入文本(ref 或 CSS)",
                        {req("selector", T::string, "ref 或 CSS"), req("text", T::string, "要填入的文本")},
                        "vorlix seller browser fill <acct> 3 hello"));
  out.push_back(browser("navigate", "导航到 URL", {req("url", T::string, "目标 URL")},
                        "vorlix seller browser navigate <acct> https://www.amazon.com"));
  out.push_back(browser("goto", "⭐复合命令:导航到 URL + 等加载完成 + (可选)执行一段 JS",
                        {req("url", T::string, "目标 URL(已知站点直接拼搜索/详情 URL,别先 snapshot 找搜索框)"),
                         opt("wait_selector", T::string, nullptr, "等待出现的 CSS 选择器;留空则只等加载完成"),
                         opt("then", T::string, nullptr, "加载后执行的一段 JS,返回值即命令结果")},
                        "vorlix seller browser goto <acct> 'https://www.amazon.com/s?k=wireless+earbuds' --then "
                        "'document.title'"));
  out.push_back(browser("press", "按键(支持组合键如 Control+a)", {req("key", T::string, "键名或组合键")},
                        "vorlix seller browser press <acct> Enter"));
  out.push_back(browser("hover", "悬停元素(ref 或 CSS)", {req("selector", T::string, "ref 或 CSS")},
                        "vorlix seller browser hover <acct> 5"));
  // An empty call becomes {"amount": 500, "direction": "down"}. Only the JSON kind is checked, so
  // a direction other than up or down still passes validation.
  out.push_back(browser("scroll", "滚动页面",
                        {opt("direction", T::string, "down", "up 或 down"), opt("amount", T::number, 500, "像素")},
                        "vorlix seller browser scroll <acct> --direction down"));
  out.push_back(browser("screenshot", "截图(返回 base64 或写文件)",
                        {opt("output", T::string, nullptr, "落地文件路径,空则返 base64")},
                        "vorlix seller browser screenshot <acct>"));
  out.push_back(browser("eval", "执行 JS 表达式", {req("expr", T::string, "JS 表达式")},
                        "vorlix seller browser eval <acct> 'location.href'"));
  out.push_back(browser("cookies", "获取 Cookie(可按域名过滤)", {opt("domain", T::string, "", "域名过滤")},
                        "vorlix seller browser cookies <acct> --domain amazon.com"));
  // Both arguments are optional, so a call with neither, or with both, passes validation. The
  // declarations cannot say "exactly one"; that choice falls to the code that carries out the
  // wait.
  out.push_back(browser("wait", "等待(毫秒或文本出现)",
                        {opt("ms", T::number, nullptr, "毫秒"), opt("text", T::string, nullptr, "等待出现的文本")},
                        "vorlix seller browser wait <acct> --ms 1000"));
  out.push_back(browser("select", "下拉框选值(option 的 value 或显示文本)",
                        {req("selector", T::string, "ref 或 CSS"), req("value", T::string, "option 的 value 或显示文本")},
                        "vorlix seller browser select <acct> 4 US"));
  out.push_back(browser("back", "浏览器后退", {}, "vorlix seller browser back <acct>"));
  out.push_back(browser("forward", "浏览器前进", {}, "vorlix seller browser forward <acct>"));
  out.push_back(browser("reload", "刷新当前页", {}, "vorlix seller browser reload <acct>"));
  // The sample line spells the verb with a hyphen, but the registered name has an underscore and
  // lookup knows no aliases.
  out.push_back(browser("get_text", "提取元素文本(ref 或 CSS)", {req("selector", T::string, "ref 或 CSS")},
                        "vorlix seller browser get-text <acct> 7"));
  out.push_back(browser("get_attr", "提取元素属性",
                        {req("selector", T::string, "ref 或 CSS"), req("attribute", T::string, "属性名")},
                        "vorlix seller browser get-attr <acct> 7 href"));
  // Neither size has a default: giving only width fails on the missing height.
  out.push_back(browser("set_viewport", "设置视口尺寸",
                        {req("width", T::number, "宽"), req("height", T::number, "高")},
                        "vorlix seller browser set-viewport <acct> 1280 800"));
  // The default is true, so a call without arguments asks to accept the dialog, not to dismiss it.
  out.push_back(browser("dialog", "处理 JS 对话框(accept=true 接受 / false 取消)",
                        {opt("accept", T::boolean, true, "是否接受")}, "vorlix seller browser dialog <acct> --accept true"));
  out.push_back(browser("drag", "拖拽(从 from 元素到 to 元素)",
                        {req("from", T::string, "起点 ref 或 CSS"), req("to", T::string, "终点 ref 或 CSS")},
                        "vorlix seller browser drag <acct> 3 8"));
  // files must be an array even for a single path, and a bare string is a type error. The kind of
  // its elements is not declared.
  out.push_back(browser("upload", "给 file input 设置文件路径(可多个)",
                        {req("selector", T::string, "file input 的 ref 或 CSS"),
                         req("files", T::array, "本地文件路径数组")},
                        "vorlix seller browser upload <acct> 5 --files '[\"/tmp/a.png\"]'"));
  // kind decides how value is read: a CSS selector for selector and hidden, a substring for url.
  // The three words appear only in the description, so validation lets other strings through.
  out.push_back(browser("wait_for", "等待条件(selector 出现 / hidden 消失 / url 含子串)",
                        {req("kind", T::string, "selector | hidden | url"),
                         req("value", T::string, "CSS 选择器或 url 子串")},
                        "vorlix seller browser wait-for <acct> selector '#done'"));
  // target is optional because list has no use for it. Its meaning depends on op, so validation
  // cannot report a switch or close that lacks one.
  out.push_back(browser("tab", "标签页操作(list / new / switch / close)",
                        {req("op", T::string, "list | new | switch | close"),
                         opt("target", T::string, nullptr, "targetId(switch/close)或 url(new)")},
                        "vorlix seller browser tab <acct> list"));
  out.push_back(browser("frame", "列出当前页 frame 树(iframe 枚举)", {}, "vorlix seller browser frame <acct>"));
  out.push_back(browser("download", "设置下载落地目录(后续点击下载即落此目录)",
                        {req("dir", T::string, "下载目录绝对路径")}, "vorlix seller browser download <acct> /tmp/downloads"));
  // The argument is combo here but key in press. Sending key drops it as undeclared, then fails
  // because combo is missing.
  out.push_back(browser("key_combo", "组合键(等价 press,如 Control+a / Meta+c)",
                        {req("combo", T::string, "组合键,如 Control+a")}, "vorlix seller browser key-combo <acct> Control+a"));
  return out;
}

}  // namespace vorlix::command_registry::browser_specs
