#include "vorlix/signin_page/seller_driver.h"

#include <algorithm>
#include <array>
#include <utility>

#include "vorlix/signin_page/key_codes.h"
#include "vorlix/signin_page/signin_probe.h"
#include "vorlix/json/member.h"
#include "vorlix/login_dsl/ops.h"
#include "vorlix/marketplace/origins.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/text/ascii.h"

#include "cdp_failure.h"

namespace vorlix::signin_page {
namespace {

using detail::failed;
using json::Json;

// The driver's in-page scripts. Each is a function called with one JSON argument, so
// selectors and texts from the playbook reach the page as data, never as code.

// Whether any element behind the selector is visible and usable; an invalid selector
// counts as not found.
constexpr std::string_view kVisibleScript = R"JS(/* vorlix:visible */ ((selector) => {
  try {
    for (const el of document.querySelectorAll(selector)) {
      if (el.getClientRects().length === 0) continue;
      if (getComputedStyle(el).visibility === 'hidden') continue;
      if (el.disabled) continue;
      if (el.closest('[hidden],[inert],[aria-hidden=true]')) continue;
      if (el.id === 'ap-credential-autofill-hint') continue;
      return true;
    }
    return false;
  } catch (e) {
    return false;
  }
}))JS";

// Marks the first visible, enabled element behind the selector with a fresh UUID and
// answers it; null outside the origin list or when there is none.
constexpr std::string_view kMarkScript = R"JS(/* vorlix:mark */ ((arg) => {
  if (!arg.origins.includes(location.origin)) return null;
  for (const el of document.querySelectorAll(arg.selector)) {
    if (el.getClientRects().length === 0) continue;
    if (getComputedStyle(el).visibility === 'hidden') continue;
    if (el.disabled) continue;
    if (el.closest('[hidden],[inert],[aria-hidden=true]')) continue;
    const id = crypto.randomUUID();
    el.setAttribute('data-vorlix-login-action', id);
    return id;
  }
  return null;
}))JS";

// The centre of the target after scrolling it into view.
constexpr std::string_view kClickPointScript = R"JS(/* vorlix:click */ ((target) => {
  try {
    const el = document.querySelector(target);
    if (!el) return { ok: false, error: 'selector/ref 未找到元素: ' + target };
    el.scrollIntoView({ block: 'center', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    return { ok: true, x: r.left + r.width / 2, y: r.top + r.height / 2 };
  } catch (e) {
    return { ok: false, error: 'click 异常: ' + ((e && e.message) || String(e)) };
  }
}))JS";

// The rendered text of the first element with a layout box; exceptions are not caught.
constexpr std::string_view kTextScript = R"JS(/* vorlix:text */ ((selector) => {
  for (const el of document.querySelectorAll(selector)) {
    if (el.getClientRects().length === 0) continue;
    return el.innerText || el.textContent || '';
  }
  return null;
}))JS";

// The progress banner: one host element with a shadow root, its text set as text.
constexpr std::string_view kBannerScript = R"JS(/* vorlix:banner */ ((label) => {
  try {
    let host = document.getElementById('vorlix-login-banner');
    if (!host) {
      host = document.createElement('div');
      host.id = 'vorlix-login-banner';
      host.style.cssText = 'position:fixed;top:16px;right:16px;z-index:2147483647;';
      const root = host.attachShadow({ mode: 'open' });
      const box = document.createElement('div');
      box.id = 'box';
      box.style.cssText = 'font:13px -apple-system,Segoe UI,Roboto,sans-serif;color:#fff;background:#0EA5A4;' +
        'padding:10px 14px;border-radius:8px;box-shadow:0 4px 16px rgba(0,0,0,.25);max-width:320px;' +
        'line-height:1.4;display:flex;align-items:center;gap:8px;';
      const dot = document.createElement('span');
      dot.style.cssText = 'width:8px;height:8px;border-radius:50%;background:#fff;opacity:.9;flex-shrink:0;';
      const txt = document.createElement('span');
      txt.id = 'txt';
      box.append(dot, txt);
      root.append(box);
      (document.body || document.documentElement).appendChild(host);
    }
    host.shadowRoot.getElementById('txt').textContent = label;
    return true;
  } catch (e) {
    return false;
  }
}))JS";

std::string call(std::string_view script, const Json& argument) {
  std::string expression(script);
  expression += "(";
  expression += json::dump_compact(argument);
  expression += ")";
  return expression;
}

asio::awaitable<Status> pause(std::chrono::milliseconds d) {
  co_await runtime::sleep_for(d);
  co_return Status{};
}

std::string label_for(std::string_view phase, const std::string& text, bool chinese) {
  struct Label {
    std::string_view phase, zh, en;
  };
  static constexpr std::array<Label, 5> kLabels = {{
      {"done", "✅ 登录成功", "✅ Signed in"},
      {"submitting", "正在提交…", "Submitting…"},
      {"waiting-otp", "正在获取验证码(可能需数十秒)…", "Fetching verification code (may take a moment)…"},
      {"filling-email", "正在填入账号…", "Filling in account…"},
      {"filling-password", "正在填入密码…", "Filling in password…"},
  }};
  for (const auto& label : kLabels) {
    if (label.phase == phase) return std::string(chinese ? label.zh : label.en);
  }
  if (!text.empty()) return text;
  return chinese ? "出错" : "Error";
}

// One event of a left click; the move carries no button.
Json mouse_event(std::string_view type, double x, double y) {
  Json event = Json::object();
  event["type"] = type;
  event["x"] = x;
  event["y"] = y;
  if (type == "mouseMoved") {
    event["button"] = "none";
  } else {
    event["button"] = "left";
    event["clickCount"] = 1;
  }
  return event;
}

bool starts_chinese(std::string_view locale) {
  while (!locale.empty() && text::is_ascii_space(locale.front())) locale.remove_prefix(1);
  return text::starts_with_ascii_ci(locale, "zh");
}

}  // namespace

std::string dom_key_code(std::string_view key) {
  if (key.size() == 1 && text::is_ascii_alpha(key[0])) {
    return std::string("Key") + static_cast<char>(key[0] >= 'a' ? key[0] - 'a' + 'A' : key[0]);
  }
  if (key.size() == 1 && text::is_ascii_digit(key[0])) return std::string("Digit") + key[0];
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNamed = {{
      {"Enter", "Enter"},       {"Tab", "Tab"},           {"Esc", "Escape"},          {"Escape", "Escape"},
      {"Backspace", "Backspace"}, {"Delete", "Delete"},   {"Home", "Home"},           {"End", "End"},
      {"PageUp", "PageUp"},     {"PageDown", "PageDown"}, {"ArrowLeft", "ArrowLeft"}, {"ArrowUp", "ArrowUp"},
      {"ArrowRight", "ArrowRight"}, {"ArrowDown", "ArrowDown"}, {" ", "Space"},       {"Space", "Space"},
  }};
  for (const auto& [name, code] : kNamed) {
    if (name == key) return std::string(code);
  }
  return {};
}

SellerCdpExecutor::SellerCdpExecutor(std::string locale, std::optional<std::string> expected_username,
                                     Json selectors, cdp::CdpSession session, Timing timing)
    : locale_(std::move(locale)),
      chinese_(starts_chinese(locale_)),
      expected_username_(std::move(expected_username)),
      selectors_(std::move(selectors)),
      session_(std::move(session)),
      timing_(timing) {}

asio::awaitable<Result<ProbeAnswer>> SellerCdpExecutor::probe() {
  auto answer = co_await cdp_amazon_probe(session_, selectors_, expected_username_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return probe_answer_of(*answer);
}

asio::awaitable<Status> SellerCdpExecutor::goto_(std::string url) {
  // A playbook may only lead the account's browser to the sign-in origins.
  if (!marketplace::amazon_login_url(url)) co_return fail(std::string(kOutsideSigninOrigins));
  Json params = Json::object();
  params["url"] = std::move(url);
  auto sent = co_await cdp::send_recv(session_, "Page.navigate", std::move(params));
  if (!sent && sent.error().kind != cdp::CdpErrc::remote) co_return failed(sent.error());
  co_await pause(timing_.after_navigate);
  co_return Status{};
}

asio::awaitable<Result<std::optional<std::string>>> SellerCdpExecutor::wait_for(std::vector<std::string> selectors,
                                                                                std::uint64_t timeout_ms) {
  // Bounded as the playbook reader bounds it: a larger limit would overflow the clock.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, login_dsl::ops::kMaxDurationMs));
  for (;;) {
    auto page = co_await probe();
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (page->allowed) {
      for (const auto& selector : selectors) {
        auto visible = co_await eval_on_signin_page(session_, call(kVisibleScript, selector));
        if (!visible) co_return std::unexpected(std::move(visible.error()));
        if (*visible && **visible == Json(true)) co_return std::optional<std::string>(selector);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<std::string>();
    co_await pause(timing_.wait_round);
  }
}

asio::awaitable<Status> SellerCdpExecutor::fill(std::string element, std::string value) {
  auto challenge = std::exchange(otp_challenge_, std::nullopt);
  if (challenge) {
    co_return co_await cdp_fill_amazon_checked(session_, challenge->otp_selector, std::move(value),
                                               challenge->otp_kind, challenge->document_key, expected_username_,
                                               selectors_);
  }
  co_return co_await cdp_fill_amazon_checked(session_, std::move(element), std::move(value), std::nullopt,
                                             std::nullopt, expected_username_, selectors_);
}

asio::awaitable<Status> SellerCdpExecutor::click(std::string element) {
  auto page = co_await probe();
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (!page->allowed || page->challenge != "") {
    co_return fail(std::string(kClickPageChanged));
  }
  Json mark = Json::object();
  mark["origins"] = marketplace::amazon_origins();
  mark["selector"] = std::move(element);
  auto marked = co_await eval_on_signin_page(session_, call(kMarkScript, mark));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  if (!*marked || !(*marked)->is_string()) co_return fail(std::string(kClickTargetGone));

  const std::string target = "[data-vorlix-login-action=\"" + (*marked)->get<std::string>() + "\"]";
  auto point = co_await eval_on_signin_page(session_, call(kClickPointScript, target));
  if (!point) co_return std::unexpected(std::move(point.error()));
  if (!*point) co_return fail(std::string(kClickPageChanged));
  const Json& answer = **point;
  if (!json::true_member(answer, "ok")) co_return fail(json::text_member(answer, "error").value_or("click 失败"));
  const double x = answer.contains("x") && answer["x"].is_number() ? answer["x"].get<double>() : 0.0;
  const double y = answer.contains("y") && answer["y"].is_number() ? answer["y"].get<double>() : 0.0;

  const std::array<std::pair<std::string_view, std::chrono::milliseconds>, 3> sequence = {{
      {"mouseMoved", timing_.before_press},
      {"mousePressed", timing_.before_release},
      {"mouseReleased", std::chrono::milliseconds(0)},
  }};
  for (const auto& [type, pause_after] : sequence) {
    auto event = mouse_event(type, x, y);
    auto sent = co_await cdp::send_recv(session_, "Input.dispatchMouseEvent", std::move(event));
    if (!sent) co_return failed(sent.error());
    if (pause_after.count() > 0) co_await pause(pause_after);
  }
  co_return Status{};
}

asio::awaitable<Status> SellerCdpExecutor::press(std::string key) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto plus = key.find('+', start);
    parts.push_back(key.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  const std::string name = parts.back();
  int modifiers = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& m = parts[i];
    if (m == "Alt") modifiers |= 1;
    if (m == "Ctrl" || m == "Control") modifiers |= 2;
    if (m == "Meta" || m == "Command") modifiers |= 4;
    if (m == "Shift") modifiers |= 8;
  }

  // Keys go to whatever document has focus, so the page is checked first.
  auto here = co_await eval_on_signin_page(session_, "true");
  if (!here) co_return std::unexpected(std::move(here.error()));
  if (!*here) co_return fail(std::string(kOutsideSigninOrigins));

  const std::array<std::string_view, 2> types = {"keyDown", "keyUp"};
  for (const auto type : types) {
    const bool types_text = type == "keyDown" && modifiers == 0 && name.size() == 1;
    Json event = Json::object();
    event["type"] = type;
    event["modifiers"] = modifiers;
    event["key"] = name;
    event["code"] = dom_key_code(name);
    event["windowsVirtualKeyCode"] = map_key_to_windows(name);
    event["text"] = types_text ? name : std::string();
    auto sent = co_await cdp::send_recv(session_, "Input.dispatchKeyEvent", std::move(event));
    if (!sent) co_return failed(sent.error());
  }
  co_return Status{};
}

asio::awaitable<Result<std::string>> SellerCdpExecutor::text_content(std::string element) {
  auto text = co_await eval_on_signin_page(session_, call(kTextScript, element));
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text || !(*text)->is_string()) co_return fail(std::string(kTextElementGone));
  co_return (*text)->get<std::string>();
}

asio::awaitable<Status> SellerCdpExecutor::bind_otp_challenge(std::string kind) {
  otp_challenge_.reset();
  auto page = co_await probe();
  if (!page) co_return std::unexpected(std::move(page.error()));
  // A probe answer without one of these fields reads as a changed page.
  if (!page->allowed || page->otp_kind != kind || page->challenge != "") co_return fail(std::string(kOtpSourceChanged));
  if (!page->otp) co_return fail(std::string(kOtpFieldUnfillable));
  if (!page->document_key) co_return fail(std::string(kOtpPageUnknown));
  otp_challenge_ = OtpChallenge{std::move(*page->otp), std::move(*page->document_key), std::move(kind)};
  co_return Status{};
}

asio::awaitable<Status> SellerCdpExecutor::show_banner(std::string phase, std::string text) {
  if (phase == "start") co_return Status{};
  // Outside the sign-in origins the banner is not shown; it is no reason to stop a login.
  auto shown = co_await eval_on_signin_page(session_, call(kBannerScript, label_for(phase, text, chinese_)));
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  co_return Status{};
}

asio::awaitable<Result<std::string>> SellerCdpExecutor::dump_cookies() {
  // Only a sign-in page's cookies are handed to the cloud.
  auto here = co_await eval_on_signin_page(session_, "true");
  if (!here) co_return std::unexpected(std::move(here.error()));
  if (!*here) co_return fail(std::string(kOutsideSigninOrigins));
  auto reply = co_await cdp::send_recv(session_, "Network.getCookies", Json::object());
  if (!reply) co_return failed(reply.error());
  Json cookies = Json::array();
  if (reply->is_object() && reply->contains("cookies") && (*reply)["cookies"].is_array()) {
    cookies = (*reply)["cookies"];
  }
  co_return json::dump_pretty(cookies);
}

}  // namespace vorlix::signin_page
