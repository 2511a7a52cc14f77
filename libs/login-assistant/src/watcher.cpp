/*
 * Runs one account's assist as a single coroutine. Start-up binds and checks the browser, reads
 * the login package and signals the start; then cycles follow, about a second apart, until the
 * generation moves on, another browser answers or a counter can't be read. A cycle lists the
 * browser's targets, picks the sign-in pages and hands them one by one to the page step, which
 * fills a field, shows a banner or fetches a code. Because things can change during an await,
 * generation, browser, token and entitlement are checked again before a page is acted on.
 */
#include "vorlix/login_assistant/watcher.h"

#include <map>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/json/member.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/preflight_failure.h"
#include "vorlix/login_work/login_package.h"
#include "vorlix/log/log.h"
#include "vorlix/signin_page/assist_script.h"
#include "vorlix/login_work/email_otp.h"
#include "vorlix/signin_page/seller_driver.h"
#include "vorlix/signin_page/signin_probe.h"
#include "vorlix/login_work/assist_token.h"
#include "vorlix/login_assistant/failure_message.h"
#include "vorlix/login_assistant/host_port.h"
#include "vorlix/marketplace/origins.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/store.h"

namespace vorlix::login_assistant {

namespace {

using json::Json;
using std::chrono::milliseconds;

constexpr milliseconds kRequestLimit{5000};
constexpr milliseconds kTargetListLimit{2000};
// Counted from the end of one cycle to the start of the next, so a slow cycle delays the next one
// and two never overlap.
constexpr milliseconds kCycleGap{1000};
constexpr std::int64_t kPackageFreshMs = 10000;
constexpr std::int64_t kOtpPauseMs = 30000;
constexpr std::uint64_t kEmailWaitMs = 120000;
constexpr std::string_view kBrowserMarker = "/devtools/browser/";
// The first label of the seller-console hosts, which mark sign-in pages as well.
constexpr std::string_view kConsoleLabel = "sellercentral";

// dsl.selectors as a map of key → list of texts; anything of another shape is empty.
Json selectors_of(const Json& package) {
  Json out = Json::object();
  if (!package.is_object() || !package.contains("dsl") || !package["dsl"].is_object()) return out;
  const Json& dsl = package["dsl"];
  if (!dsl.contains("selectors") || !dsl["selectors"].is_object()) return out;
  for (const auto& item : dsl["selectors"].items()) {
    // One bad entry empties the whole map, not just its own key: {"a":["x"],"b":3} gives {}.
    if (!item.value().is_array()) return Json::object();
    for (const auto& s : item.value()) {
      if (!s.is_string()) return Json::object();
    }
    out[item.key()] = item.value();
  }
  return out;
}

// The id is pasted into a page endpoint's path, so only ASCII letters, digits and '-' pass; a '/'
// or '?' would change the address.
bool valid_target_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Both tests must hold: the marketplace check accepts the address, and one of the marks stands
// somewhere in it. The marks compare with case.
bool signin_url(const std::string& url) {
  if (!marketplace::amazon_login_url(url)) return false;
  for (std::string_view mark : {std::string_view("/ap/"), std::string_view("signin"), std::string_view("mfa"),
                                kConsoleLabel}) {
    if (url.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Exactly six ASCII digits: "012345" passes, "12345" and "12 456" don't. The code stays text, so a
// leading zero survives.
bool six_digits(const std::string& code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

using login_assistant::AssistErrc;
using login_assistant::AssistFailure;

// The shop's assist counters could not be read.
std::unexpected<AssistFailure> lock_unavailable(const Error& error) {
  // The counter's error text travels along, but the user's message is chosen by the kind alone.
  return std::unexpected(AssistFailure{AssistErrc::lock_unavailable, std::nullopt, error.message});
}

// Why the account's browser is not the assist's to use.
AssistFailure refused(const sync_engine::InstanceRefusal& refusal) {
  using Kind = sync_engine::InstanceRefusal::Kind;
  switch (refusal.kind) {
    case Kind::signed_out: return {AssistErrc::signed_out, std::nullopt, refusal.message};
    case Kind::no_instance:
    case Kind::unconfirmed: return {AssistErrc::browser_unconfirmed, std::nullopt, refusal.message};
    // A plain refusal leaves the switch and becomes `other`, which the user sees as the general
    // start failure.
    case Kind::refused: break;
  }
  return {AssistErrc::other, std::nullopt, refusal.message};
}

// A failed check of the bound browser: its instance or ownership could not be confirmed
// (the browser's own checks), or the check itself failed on the way.
AssistFailure unconfirmed(const cdp::CdpError& error) {
  switch (error.kind) {
    case cdp::CdpErrc::browser_not_ready:
    case cdp::CdpErrc::browser_reply_invalid:
    case cdp::CdpErrc::browser_reply_too_large:
    case cdp::CdpErrc::browser_id_missing:
    case cdp::CdpErrc::browser_id_invalid:
    case cdp::CdpErrc::browser_replaced:
    case cdp::CdpErrc::process_unknown:
    case cdp::CdpErrc::uuid_invalid: return {AssistErrc::browser_unconfirmed, std::nullopt, error.message()};
    default: return {AssistErrc::other, std::nullopt, error.message()};
  }
}

// One coroutine drives the whole object, so its fields need no lock. In its methods an error ends
// the run as a failure, success with done_ set ends it quietly, and success without done_ means
// carry on with the next cycle.
class Watcher {
 public:
  Watcher(WatcherEnv env, AssistArgs args, std::shared_ptr<StartSlot> start, std::uint64_t generation)
      : env_(std::move(env)),
        args_(std::move(args)),
        start_(std::move(start)),
        generation_(generation) {}

  asio::awaitable<AssistResult> run() {
    // A start-up that was cancelled returns success with done_ set, so both have to be tested
    // before the loop.
    if (auto started = co_await start_up(); !started || done_) co_return started;
    co_await env_.clock->sleep(kCycleGap);
    for (;;) {
      auto cycle_result = co_await cycle();
      if (!cycle_result || done_) co_return cycle_result;
      co_await env_.clock->sleep(kCycleGap);
    }
  }

 private:
  enum class Gen { same, changed };

  // Any difference counts as changed, not just a higher number. A counter that can't be read is an
  // error of its own, which callers turn into lock_unavailable.
  Result<Gen> generation_check() const {
    auto current = login_work::stop_generation(env_.generations, args_.shop_id);
    if (!current) return std::unexpected(current.error());
    return *current == generation_ ? Gen::same : Gen::changed;
  }

  void set_state(std::string_view state, std::optional<std::string_view> reason = std::nullopt) const {
    if (env_.host.assistance_state) env_.host.assistance_state(args_.shop_id, state, reason);
  }

  asio::awaitable<std::optional<session::Session>> read_session() const {
    // The reader is moved to the blocking pool, so a slow read does not hold up the coroutine's
    // executor.
    auto read = env_.read_session ? env_.read_session : [] { return session::store::read(); };
    co_return co_await runtime::on_blocking(env_.rt.blocking, std::move(read));
  }

  // Reads the stored session anew on each call, and passes on whether one existed at start-up, so
  // had_session_ must be set before the first call.
  asio::awaitable<Result<std::string>> token() const {
    auto stored = co_await read_session();
    co_return login_work::assist_token(args_.jwt, had_session_, stored);
  }

  // One call of the shop's resources on the production API (the start-up checked that
  // the assist's base is that one), with the cycle's token.
  asio::awaitable<cloud_client::CloudResult<cloud_client::Reply>> shop_call(std::string method,
                                                                            std::string_view leaf) const {
    auto call = cloud_client::Call::get({"seller", "shops", args_.shop_id, leaf})
                    .with_bearer(cycle_token_)
                    .with_limit(kRequestLimit);
    // The call is built as a GET and its method replaced afterwards, so one helper serves both the
    // GET of the login package and the POST for a totp code.
    call.method = std::move(method);
    co_return co_await cloud_client::async_send(env_.production, std::move(call));
  }

  // Needs bound_browser_ to be set, which start-up does before its first check.
  asio::awaitable<cdp::CdpStatus> verify_browser() const {
    co_return co_await bound_browser_->verify(env_.rt.blocking, cdp::HttpClient{kRequestLimit});
  }

  std::int64_t now() const { return env_.clock->now_ms(); }

  // --- Start-up ---

  asio::awaitable<AssistResult> start_up() {
    // bound_instance_for and verify_assistance are called without a test, so a host must provide
    // both; an empty std::function would throw. The other two callbacks may be empty.
    auto bound = env_.host.bound_instance_for(args_.shop_id, args_.jwt, true);
    if (!bound) co_return std::unexpected(refused(bound.error()));
    bound_browser_ = std::move(*bound);
    if (auto same = co_await verify_browser(); !same) co_return std::unexpected(unconfirmed(same.error()));
    devtools_host_ = login_assistant::host_port(bound_browser_->ws_endpoint());

    auto stored = co_await read_session();
    // Taken once here and not changed later: the token checks of all cycles compare against the
    // situation at start-up.
    had_session_ = stored.has_value();
    // Only whether a token can be had matters here; its value is dropped, and each cycle fetches
    // its own.
    if (auto t = login_work::assist_token(args_.jwt, had_session_, stored); !t) {
      co_return std::unexpected(AssistFailure{AssistErrc::signed_out, std::nullopt, std::move(t.error().message)});
    }

    // Named first: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    login_work::PackageClient client{milliseconds(3000), kRequestLimit};
    auto reading = login_work::read_login_package(env_.rt.blocking, env_.production, args_.base, args_.jwt,
                                                  args_.shop_id, std::move(client), had_session_);
    auto package = co_await std::move(reading);
    if (!package) {
      // The package error is reduced to a code and a message; the code is what picks the user's
      // text later.
      const auto failure = launch::preflight_failure::of(package.error());
      co_return std::unexpected(AssistFailure{AssistErrc::preflight, failure.code, failure.message});
    }
    username_ = json::text_member(*package, "username").value_or("");
    password_ = json::text_member(*package, "password").value_or("");
    selectors_ = selectors_of(*package);
    // Without a user name there is nothing to fill, so start-up fails, while a missing password is
    // let through as empty text.
    if (username_.empty()) co_return std::unexpected(AssistFailure{AssistErrc::other, std::nullopt, kUsernameMissing});
    otp_type_ = json::text_member(*package, "otpType").value_or("none");
    last_package_read_ = now();

    auto refresh = login_work::refresh_generation(env_.generations, args_.shop_id);
    if (!refresh) co_return lock_unavailable(refresh.error());
    refresh_snapshot_ = *refresh;
    package_loaded_ = true;

    // Checked last, so that a stop arriving during the requests above is noticed before the state
    // turns to running.
    auto gen = generation_check();
    if (!gen) co_return lock_unavailable(gen.error());
    if (*gen == Gen::changed) {
      done_ = true;  // cancelled while starting: no start signal
      co_return AssistResult{};
    }
    set_state("running");
    // The first send wins, so the text that watcher_task sends when the run ends is ignored once
    // this one went out.
    if (start_) start_->send(std::nullopt);
    log::info("[login_assist] watcher started shop={} username_present={} selectors={}", args_.shop_id,
              username_.empty() ? "false" : "true", selectors_.size());
    co_return AssistResult{};
  }

  // --- One cycle ---

  // Whether the bound browser is still the account's. Another browser at the port ends
  // the assist; a check that could not be made pauses it until the next cycle.
  asio::awaitable<bool> browser_still_bound() {
    // Both outcomes of a failed check return false and end the cycle; done_ tells the caller's
    // loop whether another one follows.
    auto same = co_await verify_browser();
    if (same) co_return true;
    if (cdp::names_another_browser(same.error().kind)) {
      done_ = true;
    } else {
      set_state("paused", kPausedConnection);
    }
    co_return false;
  }

  asio::awaitable<AssistResult> cycle() {
    auto gen = generation_check();
    if (!gen) co_return lock_unavailable(gen.error());
    if (*gen == Gen::changed) {
      done_ = true;
      co_return AssistResult{};
    }
    if (!co_await browser_still_bound()) co_return AssistResult{};
    auto cycle_token = co_await token();
    if (!cycle_token) {
      // Forces the package to be read again once a token is available, before anything is filled.
      package_loaded_ = false;
      set_state("paused", kPausedToken);
      co_return AssistResult{};
    }
    // Stays fixed for the whole cycle: requests carry it, and later checks compare a newly read
    // token with it.
    cycle_token_ = *cycle_token;

    auto targets = co_await cdp::list_targets(env_.rt.blocking, devtools_host_, kTargetListLimit);
    if (!targets) {
      const auto kind = targets.error().kind;
      // These kinds show the connection as paused; other listing errors end the cycle and leave
      // the reported state as it was.
      if (kind == cdp::CdpErrc::lookup || kind == cdp::CdpErrc::client_setup || kind == cdp::CdpErrc::bad_port) {
        set_state("paused", kPausedConnection);
      }
      co_return AssistResult{};
    }
    // The list came from an address, not from a proven browser. Checking again after it confirms
    // that the bound browser still answers there.
    if (!co_await browser_still_bound()) co_return AssistResult{};
    if (auto entitled = co_await env_.host.verify_assistance(args_.shop_id, cycle_token_); !entitled) {
      set_state("paused", kPausedEntitlement);
      co_return AssistResult{};
    }
    // Also lifts a pause reported by an earlier cycle, now that browser, token and entitlement are
    // confirmed.
    set_state("running");

    // Targets are taken in turn, so a long wait for an e-mail code on one page holds up the pages
    // behind it.
    for (const auto& target : *targets) {
      auto handled = co_await handle_target(target);
      if (!handled || done_) co_return handled;
    }
    co_return AssistResult{};
  }

  // The page endpoint of a sign-in page target, or nothing.
  std::optional<std::pair<std::string, std::string>> signin_target(const Json& target) const {
    if (!target.is_object() || json::text_member(target, "type").value_or("") != "page") return std::nullopt;
    if (!target.contains("url") || !target["url"].is_string() || !signin_url(target["url"].get<std::string>())) {
      return std::nullopt;
    }
    const auto id = json::text_member(target, "id").value_or("");
    if (!valid_target_id(id)) return std::nullopt;
    const auto& ws = bound_browser_->ws_endpoint();
    const auto cut = ws.find(kBrowserMarker);
    if (cut == std::string::npos) return std::nullopt;
    return std::pair{id, ws.substr(0, cut) + "/devtools/page/" + id};
  }

  // Credentials and entitlement confirmed again right before acting on a page.
  asio::awaitable<bool> still_entitled() {
    if (auto entitled = co_await env_.host.verify_assistance(args_.shop_id, cycle_token_); !entitled) co_return false;
    auto again = co_await token();
    // A token that is valid but differs from the cycle's also counts as no: the entitlement was
    // confirmed for the old one.
    co_return again && *again == cycle_token_;
  }

  asio::awaitable<bool> same_bound_browser() const {
    auto bound = env_.host.bound_instance_for(args_.shop_id, cycle_token_, true);
    // Asks the host anew instead of relying on the stored instance; a refusal counts as a
    // different browser.
    co_return bound && bound->ws_endpoint() == bound_browser_->ws_endpoint();
  }

  asio::awaitable<AssistResult> handle_target(const Json& target) {
    auto page = signin_target(target);
    if (!page) co_return AssistResult{};
    const auto& [id, endpoint] = *page;
    auto session = co_await cdp::cdp_connect(env_.rt.blocking, endpoint);
    // A page that can't be reached is skipped without an error; the next cycle lists it again if
    // it is still there.
    if (!session) co_return AssistResult{};
    auto result = co_await handle_page(*session, id);
    // handle_page only borrows the session, so this is the one place that closes it, whatever the
    // result was.
    co_await cdp::close(std::move(*session));
    co_return result;
  }

  asio::awaitable<void> reread_package() {
    // Cleared first, so each early return below leaves the package marked as not loaded, and the
    // next page step tries again. The old user name and password stay in their fields but aren't
    // used meanwhile.
    package_loaded_ = false;
    auto reply = co_await shop_call("GET", "launch-login-package");
    if (!reply) co_return;
    auto package = login_work::parse_login_package(reply->body);
    if (!package) co_return;
    const auto user = json::text_member(*package, "username").value_or("");
    if (user.empty()) co_return;
    // Replaces user name, password and code type; selectors_ keeps what start-up read.
    username_ = user;
    password_ = json::text_member(*package, "password").value_or("");
    otp_type_ = json::text_member(*package, "otpType").value_or("none");
    package_loaded_ = true;
  }

  // The password is handed over only on request: inspecting a page and filling a code get an empty
  // one.
  signin_page::AssistOptions page_options(bool with_password) const {
    return {.username = username_, .password = with_password ? password_ : std::string(), .otp_type = otp_type_};
  }

  // Goes through the page's stages in order and returns after the first that applies, leaving the
  // next stage to a later cycle. That cycle inspects the page afresh, so no step relies on what
  // the page looked like before the last one.
  asio::awaitable<AssistResult> handle_page(cdp::CdpSession& session, const std::string& id) {
    auto inspect_options = page_options(false);
    auto seen = co_await signin_page::cdp_assist_inspect(session, std::move(inspect_options));
    if (!seen || (*seen)["eligible"] != Json(true)) co_return AssistResult{};
    const auto document_id = json::text_member(*seen, "documentId").value_or("");

    auto refresh = login_work::refresh_generation(env_.generations, args_.shop_id);
    if (!refresh) co_return lock_unavailable(refresh.error());
    auto known = seen_documents_.find(id);
    // The package is reused only for a document already seen in this target, with the refresh
    // counter unmoved and the last read under 10000 ms old. A read at 50000 serves until 59999; at
    // 60000 it is due again. The first page after start-up always causes a read, as no document is
    // recorded yet.
    const bool fresh = package_loaded_ && *refresh == refresh_snapshot_ && known != seen_documents_.end() &&
                       known->second == document_id && now() - last_package_read_ < kPackageFreshMs;
    if (!fresh) {
      // Noted before the read is known to work. A failed read still gets repeated, because
      // package_loaded_ stays false and `fresh` needs it.
      seen_documents_[id] = document_id;
      refresh_snapshot_ = *refresh;
      last_package_read_ = now();
      co_await reread_package();
    }
    if (!package_loaded_) {
      set_state("paused", kPausedPackage);
      co_return AssistResult{};
    }

    if (!co_await still_entitled()) co_return AssistResult{};
    if (auto same = co_await verify_browser(); !same) co_return AssistResult{};
    auto gen = generation_check();
    if (!gen) co_return lock_unavailable(gen.error());
    // Returns without done_; the check at the start of the next cycle ends the run.
    if (*gen == Gen::changed) co_return AssistResult{};
    if (!co_await same_bound_browser()) co_return AssistResult{};

    auto options = page_options(true);
    // Only the presence of a warning counts here; its text is not used.
    options.credentials_only = env_.host.local_browser_warning && env_.host.local_browser_warning(args_.shop_id);
    auto reconciled = co_await signin_page::cdp_assist_reconcile(session, std::move(options));
    if (!reconciled) co_return AssistResult{};
    // Anything but an explicit false for `blocked` stops here. The other two flags mean that this
    // step already dealt with the page, so probing waits for a later cycle.
    if ((*reconciled)["blocked"] != Json(false) || (*reconciled)["credentialStage"] == Json(true) ||
        (*reconciled)["methodSelected"] == Json(true)) {
      co_return AssistResult{};
    }

    auto probed = co_await signin_page::cdp_amazon_probe(session, selectors_, username_);
    if (!probed) co_return AssistResult{};
    const auto probe = signin_page::probe_answer_of(*probed);
    // Reconciling and probing both waited on the page, so a stop may have come in since the last
    // check.
    gen = generation_check();
    if (!gen) co_return lock_unavailable(gen.error());
    if (*gen == Gen::changed) {
      done_ = true;
      co_return AssistResult{};
    }

    const auto challenge = probe.challenge.value_or("");
    if (!challenge.empty()) {
      auto shown = shown_challenges_.find(id);
      // The same challenge in the same target is not announced twice; a different one, such as
      // another kind after "captcha", gets its own banner.
      if (shown != shown_challenges_.end() && shown->second == challenge) co_return AssistResult{};
      co_await show_manual_banner(session, challenge);
      shown_challenges_[id] = challenge;
      co_return AssistResult{};
    }
    // erase() reports whether a banner was noted for this target, so the removal script runs once
    // after the challenge is gone, not in each cycle.
    if (shown_challenges_.erase(id) > 0) {
      (void)co_await cdp::cdp_eval(session, "document.getElementById('vorlix-login-banner')?.remove()");
    }

    const auto document_key = probe.document_key.value_or("");
    const std::optional<Json> selectors = selectors_;
    // User name goes before password. When a page shows both, only the first is filled now, and
    // the password follows once the probe no longer names the user name field.
    if (probe.username) {
      (void)co_await signin_page::cdp_fill_amazon_checked(session, *probe.username, username_, std::nullopt,
                                                          document_key, username_, selectors);
      co_return AssistResult{};
    }
    if (probe.password) {
      (void)co_await signin_page::cdp_fill_amazon_checked(session, *probe.password, password_, std::nullopt,
                                                          document_key, username_, selectors);
      co_return AssistResult{};
    }
    if (!probe.otp) co_return AssistResult{};
    // An "unknown" kind is passed on too, but fetch_code has no source for it, so nothing is
    // filled.
    const auto otp_kind = probe.otp_kind.value_or("unknown");
    co_return co_await one_time_code(session, id, otp_kind, document_key, document_id);
  }

  asio::awaitable<void> show_manual_banner(cdp::CdpSession& session, const std::string& challenge) {
    // "zh" and "zh-CN" select the Chinese text; another or an empty locale gets the English one.
    const bool chinese = args_.locale.size() > 1 && args_.locale.compare(0, 2, "zh") == 0;
    std::string text;
    if (challenge == "captcha") {
      text = chinese ? "请先手动完成图形验证码，完成后继续辅助填充"
                     : "Complete the CAPTCHA manually; autofill will resume afterwards";
    } else {
      text = chinese ? "此步骤需要手动验证；短信、Passkey 或来源不明的验证码不会自动填入"
                     : "Complete this verification manually; SMS, passkeys and unknown code sources are not autofilled";
    }
    // The driver owns the connection while it shows the banner, then hands it back.
    signin_page::SellerCdpExecutor driver(args_.locale, std::nullopt, Json::object(), std::move(session));
    (void)co_await driver.show_banner("manual", text);
    // The caller still closes this session after the page step, so it has to be moved back into
    // the borrowed reference.
    session = std::move(driver.session());
  }

  asio::awaitable<std::optional<std::string>> fetch_code(const std::string& kind, const std::string& key) {
    if (kind == "totp") {
      auto reply = co_await shop_call("POST", "totp");
      if (!reply) co_return std::nullopt;
      auto body = json::parse(reply->body);
      if (!body) co_return std::nullopt;
      const auto code = json::text_member(*body, "code").value_or("");
      // Anything but six digits is treated as no code, so a malformed reply never reaches the
      // page.
      if (!six_digits(code)) co_return std::nullopt;
      co_return code;
    }
    if (kind == "email") {
      // Made on first use and reused for later tries under the same key. The reference stays valid
      // across the wait because std::map doesn't move its nodes.
      auto& otp = email_sessions_.try_emplace(key, true).first->second;
      auto code = co_await otp.fetch_with_interval(env_.production, cycle_token_, args_.shop_id, kEmailWaitMs,
                                                   env_.email_interval);
      if (!code) co_return std::nullopt;
      co_return *code;
    }
    co_return std::nullopt;
  }

  asio::awaitable<AssistResult> one_time_code(cdp::CdpSession& session, const std::string& id, const std::string& kind,
                                        const std::string& document_key, const std::string& document_id) {
    // Target and document key together, so a new document in the same tab starts without the old
    // one's pause.
    const std::string key = id + "|" + document_key;
    if (auto not_before = otp_not_before_.find(key); not_before != otp_not_before_.end() && not_before->second > now()) {
      co_return AssistResult{};
    }
    // Set before fetching, so the pause also holds when the run of checks below gives up after a
    // code was fetched.
    otp_not_before_[key] = now() + kOtpPauseMs;
    auto code = co_await fetch_code(kind, key);
    if (!code) {
      // Counted anew because the fetch may outlast the first pause: begun at 0 and failed at
      // 40000, it would find the limit of 30000 already past, while this one runs to 70000.
      otp_not_before_[key] = now() + kOtpPauseMs;
      co_return AssistResult{};
    }

    // The wait may have been long: everything is confirmed again before the code goes in.
    auto gen = generation_check();
    if (!gen) co_return lock_unavailable(gen.error());
    if (*gen == Gen::changed) {
      done_ = true;
      co_return AssistResult{};
    }
    if (auto entitled = co_await env_.host.verify_assistance(args_.shop_id, cycle_token_); !entitled) {
      co_return AssistResult{};
    }
    if (auto same = co_await verify_browser(); !same) co_return AssistResult{};
    if (auto again = co_await token(); !again || *again != cycle_token_) co_return AssistResult{};
    // A second look at the counter, since the entitlement, browser and token checks above waited
    // too.
    gen = generation_check();
    if (!gen) co_return lock_unavailable(gen.error());
    if (*gen == Gen::changed) co_return AssistResult{};
    if (!co_await same_bound_browser()) co_return AssistResult{};

    auto options = page_options(false);
    options.otp_kind = kind;
    options.value = *code;
    // The document seen at inspection goes along with the code, as the page may have moved on
    // during the fetch.
    options.expected_document_id = document_id;
    (void)co_await signin_page::cdp_assist_fill_otp(session, std::move(options));
    // Set whether or not the fill worked; otherwise a later cycle could fetch and enter another
    // code as soon as the first pause was over.
    otp_not_before_[key] = now() + kOtpPauseMs;
    co_return AssistResult{};
  }

  WatcherEnv env_;
  AssistArgs args_;
  std::shared_ptr<StartSlot> start_;
  // The counter's value when the assist was started; the run lasts while the shop's current value
  // equals it.
  std::uint64_t generation_;
  // Ends the run as a success; nothing sets it back.
  bool done_ = false;

  std::optional<cdp::BrowserInstance> bound_browser_;
  std::string devtools_host_;
  bool had_session_ = false;
  std::string username_, password_, otp_type_ = "none";
  Json selectors_ = Json::object();
  // True only while the fields above come from the latest read and that read succeeded.
  bool package_loaded_ = false;
  std::uint64_t refresh_snapshot_ = 0;
  std::int64_t last_package_read_ = 0;
  // Target id to the document last seen there.
  std::map<std::string, std::string> seen_documents_;
  // Target id to the challenge whose banner was shown last; removed when a probe reports none.
  std::map<std::string, std::string> shown_challenges_;
  // "target|document key" to the clock time in ms before which no further code is tried.
  std::map<std::string, std::int64_t> otp_not_before_;
  std::map<std::string, login_work::EmailOtpSession> email_sessions_;
  std::string cycle_token_;
};

}  // namespace

AssistHost registry_host(const sync_engine::Registry& registry) {
  // The callbacks hold this bare pointer, so the registry must outlive the host and its copies,
  // including the one in a running watcher.
  const auto* reg = &registry;
  AssistHost host;
  host.bound_instance_for = [reg](std::string_view account, std::string_view token, bool allow_local) {
    return reg->bound_instance_for(account, token, allow_local);
  };
  host.verify_assistance = [reg](std::string account, std::string token) {
    return reg->verify_assistance(std::move(account), std::move(token));
  };
  host.assistance_state = [reg](std::string_view account, std::string_view state,
                                std::optional<std::string_view> reason) {
    reg->assistance_state(account, state, reason);
  };
  host.local_browser_warning = [reg](std::string_view account) { return reg->local_browser_warning(account); };
  return host;
}

// Room for one message lets send() succeed before the start command has begun to receive.
StartSlot::StartSlot(asio::any_io_executor executor) : channel_(std::make_shared<Channel>(std::move(executor), 1)) {}

StartSlot::~StartSlot() {
  std::lock_guard lock(mutex_);
  // After a send the channel stays open, so the message can still be received; closing it unsent
  // wakes the receiver with an error instead of leaving it waiting.
  if (!sent_) channel_->close();
}

bool StartSlot::send(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // sent_ changes under the mutex, so of two racing sends just one goes through, and the single
  // buffer place is free for it.
  if (sent_) return false;
  sent_ = true;
  channel_->try_send(boost::system::error_code{}, std::move(error));
  return true;
}

bool StartSlot::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

asio::awaitable<AssistResult> run_login_assist(WatcherEnv env, AssistArgs args, std::shared_ptr<StartSlot> start,
                                               std::uint64_t generation) {
  // The watcher lives in this coroutine's frame, and run() refers to it throughout, so it has to
  // be awaited here to the end.
  Watcher watcher(std::move(env), std::move(args), std::move(start), generation);
  co_return co_await watcher.run();
}

}  // namespace vorlix::login_assistant
