/*
 * Starts a WebKitWebDriver process and drives a browser through it with WebDriver's JSON over
 * HTTP. Each command goes through call(), which turns transport failures, unparsable bodies and
 * non-success statuses into errors and otherwise hands back the reply's "value" member. start()
 * has to succeed before the page commands, since it stores the session path they put before their
 * own. The server object and the client share nothing but the port number.
 */
#include "vorlix/testsupport/webdriver.h"

#include <openssl/evp.h>

#include <csignal>
#include <thread>

#include "vorlix/http/client.h"
#include "vorlix/testsupport/chromium.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string base64_decode(const std::string& text) {
  // Three bytes come out for every four characters; the spare three keep the buffer non-empty for
  // empty text.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // For "TQ==" the decoder reports 3 bytes, and the two '=' bring that down to 1, leaving "M".
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;  // padding decodes to zeros
  out.resize(size);
  return out;
}

}  // namespace

// The port is picked first because the command line has to name it. A failed spawn leaves child_
// empty and the reason in error_, so the other methods test child_ before using it.
WebDriverServer::WebDriverServer(const std::vector<std::pair<std::string, std::string>>& env) : port_(free_port()) {
  auto command = process::command("WebKitWebDriver").arg("--port=" + std::to_string(port_)).new_process_group();
  for (const auto& [key, value] : env) command.env(key, value);
  auto child = command.spawn();
  if (child) {
    child_.emplace(std::move(*child));
  } else {
    error_ = child.error().message;
  }
}

WebDriverServer::~WebDriverServer() {
  if (!child_) return;
  (void)child_->kill(SIGTERM, true);
  (void)child_->wait();
}

// A successful spawn doesn't mean the driver is listening yet, so this polls its status. Without a
// child it returns at once and keeps the spawn error.
bool WebDriverServer::ready() {
  if (!child_) return false;
  WebDriver probe(port_);
  if (eventually([&] { return probe.answers(); })) return true;
  error_ = "WebKitWebDriver did not answer on port " + std::to_string(port_);
  return false;
}

WebDriver::WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

Result<Json> WebDriver::call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                             std::chrono::seconds limit) {
  // Screenshots and page sources come back whole.
  const http::BodyCap cap{64 << 20};
  http::Request request = body ? http::Request::json(method, base_ + path, *body, cap, limit)
                               : http::Request{.method = method, .url = base_ + path, .timeout = limit, .max_body = cap};
  auto reply = http::send(request);
  if (!reply) return std::unexpected(reply.error());
  auto parsed = json::parse(reply->body, {json::Duplicates::last_wins});
  // Parsing comes before the status check, so a body that isn't JSON is an error even with status
  // 200; it is reported raw, with the status to explain it.
  if (!parsed) return fail("webdriver " + path + ": " + std::to_string(reply->status) + " " + reply->body);
  if (!reply->ok()) return fail("webdriver " + path + ": " + parsed->dump());
  return (*parsed)["value"];
}

// A successful reply is enough; the value inside it isn't looked at. The limit is short because
// ready() calls this repeatedly.
bool WebDriver::answers() { return call("GET", "/status", std::nullopt, 5s).has_value(); }

Status WebDriver::start(const std::string& program, const Json& args, bool insecure_certs) {
  Json match{{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}};
  if (insecure_certs) match["acceptInsecureCerts"] = true;
  const Json caps{{"capabilities", {{"alwaysMatch", match}}}};
  // The reply comes only once the browser has been launched, hence the long limit. On failure
  // session_ keeps its former value.
  auto session = call("POST", "/session", caps, 120s);
  if (!session) return std::unexpected(session.error());
  session_ = "/session/" + (*session)["sessionId"].get<std::string>();
  return {};
}

void WebDriver::stop() {
  if (!session_.empty()) (void)call("DELETE", session_, std::nullopt, 30s);
  // Cleared whatever the DELETE returned, so a second stop() sends nothing.
  session_.clear();
}

// The text runs as a function body: it needs its own "return" to give a value back, and reads args
// as arguments[0] and so on.
Result<Json> WebDriver::script(const std::string& body, Json args) {
  return call("POST", session_ + "/execute/sync", Json{{"script", body}, {"args", std::move(args)}});
}

std::string WebDriver::url() {
  auto u = call("GET", session_ + "/url");
  return u && u->is_string() ? u->get<std::string>() : std::string();
}

std::string WebDriver::path() {
  auto p = script("return location.pathname;");
  return p && p->is_string() ? p->get<std::string>() : std::string();
}

std::optional<std::string> WebDriver::element(const std::string& css) {
  auto found = call("POST", session_ + "/element", Json{{"using", "css selector"}, {"value", css}}, 10s);
  if (!found || !found->is_object() || found->empty()) return std::nullopt;
  // The object's single key is a fixed identifier from the WebDriver standard and its value is the
  // element's id, so the first value is taken without naming the key.
  return found->begin().value().get<std::string>();
}

// An element with display: none has no client rects, so being in the document isn't enough. A
// failed script also counts as not shown.
bool WebDriver::shown(const std::string& css) {
  auto visible = script("const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;",
                        Json::array({css}));
  return visible && visible->is_boolean() && visible->get<bool>();
}

Status WebDriver::password_sign_in(const std::string& company, const std::string& username,
                                   const std::string& password) {
  if (!eventually([&] { return shown("input[name=company]"); })) return fail("no sign-in form at " + url());
  for (const auto& [css, text] : {std::pair{"input[name=company]", company}, std::pair{"input[name=username]", username},
                                  std::pair{"input[name=password]", password}}) {
    // The first field that fails ends the sign-in before the click. Success means the button was
    // clicked, not that the login was accepted.
    if (auto typed = type(css, text); !typed) return typed;
  }
  return click("[data-testid=login-submit]");
}

Status WebDriver::type(const std::string& css, const std::string& text) {
  auto id = element(css);
  if (!id) return fail("no element " + css);
  // A framework such as React puts its own value setter on the element and would see no change
  // after a plain assignment; the prototype's setter goes past it, so the input event registers as
  // an edit.
  auto emptied = script(
      "const e = document.querySelector(arguments[0]);"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, '');"
      "e.dispatchEvent(new Event('input', {bubbles: true}));",
      Json::array({css}));
  if (!emptied) return std::unexpected(emptied.error());
  auto typed = call("POST", session_ + "/element/" + *id + "/value", Json{{"text", text}});
  if (!typed) return std::unexpected(typed.error());
  return {};
}

// Unlike type(), this keeps what the element already holds.
Status WebDriver::send_keys(const std::string& css, const std::string& text) {
  auto id = element(css);
  if (!id) return fail("no element " + css);
  auto typed = call("POST", session_ + "/element/" + *id + "/value", Json{{"text", text}});
  if (!typed) return std::unexpected(typed.error());
  return {};
}

Status WebDriver::keys(const std::string& text) {
  Json presses = Json::array();
  // One action per code point, so characters of several bytes stay whole.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. The text has
    // to be valid UTF-8.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string key = text.substr(i, length);
    presses.push_back(Json{{"type", "keyDown"}, {"value", key}});
    presses.push_back(Json{{"type", "keyUp"}, {"value", key}});
    i += length;
  }
  auto sent = call("POST", session_ + "/actions",
                   Json{{"actions", Json::array({Json{{"type", "key"}, {"id", "keyboard"}, {"actions", presses}}})}});
  if (!sent) return std::unexpected(sent.error());
  (void)call("DELETE", session_ + "/actions");
  return {};
}

Status WebDriver::click(const std::string& css) {
  auto id = element(css);
  if (!id) return fail("no element " + css);
  auto clicked = call("POST", session_ + "/element/" + *id + "/click", Json::object());
  if (!clicked) return std::unexpected(clicked.error());
  return {};
}

Result<std::string> WebDriver::screenshot() {
  // A frame callback runs before its frame is painted, so the second one, a frame later, knows the
  // first was. The last argument is the driver's callback, and the reply waits for it.
  auto painted = call("POST", session_ + "/execute/async",
                      Json{{"script", "const done = arguments[arguments.length - 1];"
                                      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"},
                           {"args", Json::array()}});
  if (!painted) return std::unexpected(painted.error());
  auto shot = call("GET", session_ + "/screenshot");
  if (!shot) return std::unexpected(shot.error());
  if (!shot->is_string()) return fail("webdriver screenshot: no image");
  return base64_decode(shot->get<std::string>());
}

}  // namespace vorlix::testsupport
