#include <fmt/format.h>

#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/json/member.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"

namespace vorlix::passkeys {

namespace asio = boost::asio;
using json::Json;
using namespace std::chrono_literals;

namespace {

// Holds the slot while the operation runs.
class OperationPermit {
 public:
  static std::optional<OperationPermit> try_take(std::shared_ptr<OperationSlot> slot) {
    if (!slot || !slot->try_take()) return std::nullopt;
    return OperationPermit(std::move(slot));
  }
  OperationPermit(OperationPermit&& other) noexcept : slot_(std::move(other.slot_)) {}
  OperationPermit& operator=(OperationPermit&&) = delete;
  ~OperationPermit() {
    if (slot_) slot_->release();
  }

 private:
  explicit OperationPermit(std::shared_ptr<OperationSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<OperationSlot> slot_;
};

// The account's browser's passkey pages, in the browser's order.
asio::awaitable<Result<Json>> pages(const runtime::RunTime& rt, const browser_registry::BrowserState& entry,
                                    const Deps& deps) {
  // 0 stands for a port that is missing, out of range or not a whole number.
  if (entry.cdp_port == 0) co_return fail(kPortInvalid);
  auto listed = co_await cdp::list_targets(rt.blocking, "127.0.0.1:" + std::to_string(entry.cdp_port),
                                           deps.listing_limit);
  if (!listed) {
    switch (listed.error().kind) {
      case cdp::CdpErrc::bad_port: co_return fail(kPortInvalid);
      case cdp::CdpErrc::lookup:
      case cdp::CdpErrc::client_setup: co_return fail(kBrowserUnreachable);
      default: co_return fail(kTargetListInvalid);
    }
  }
  if (!listed->is_array()) co_return fail(kTargetListInvalid);
  Json out = Json::array();
  for (const auto& target : *listed) {
    if (is_passkey_page(target)) out.push_back(target);
  }
  co_return out;
}

asio::awaitable<Result<Json>> call(cdp::CdpSession& session, std::string method, Json params) {
  auto reply = co_await cdp::send_recv(session, std::move(method), std::move(params));
  if (!reply) co_return fail(reply.error().message());
  co_return std::move(*reply);
}

// The allowed origin of the page the connection is attached to.
asio::awaitable<Result<std::string>> current_origin(cdp::CdpSession& session) {
  auto tree = co_await call(session, "Page.getFrameTree", Json::object());
  if (!tree) co_return fail(tree.error().message);
  const Json url = json::member_or_null(json::member_or_null(json::member_or_null(*tree, "frameTree"), "frame"), "url");
  auto origin = allowed_origin(url.is_string() ? url.get<std::string>() : std::string());
  if (!origin) co_return fail(kSiteNotSupported);
  co_return *origin;
}

// One authenticated call below the account's passkey resource. The body may carry a
// private key: it is handed to the client only, never logged.
asio::awaitable<Result<Json>> post(const runtime::RunTime& rt, const Deps& deps, const cloud_client::Endpoint& passkeys,
                                   std::string leaf, Json body) {
  auto read = [] { return session::store::read(); };
  auto stored = co_await runtime::on_blocking(rt.blocking, std::move(read));
  if (!stored || !session::is_fresh(*stored)) co_return fail(kSignInExpired);
  auto request = cloud_client::Call::post({leaf})
                     .with_json_text(json::dump_sorted(body))
                     .with_bearer(stored->access_token)
                     .with_limit(deps.cloud_timeout);
  auto response = co_await cloud_client::async_send(passkeys, std::move(request));
  if (!response && response.error().status != 0) {
    co_return fail(fmt::format(kCloudRefused, cloud_client::status_text(response.error().status)));
  }
  if (!response) co_return fail(kCloudUnreachable);
  auto parsed = json::parse(response->body);
  if (!parsed) co_return fail(kCloudReplyInvalid);
  co_return std::move(*parsed);
}

Json ticket_body(const Json& ticket) {
  Json body = Json::object();
  body["ticket"] = ticket;
  return body;
}

struct Operation {
  const runtime::RunTime& rt;
  const Deps& deps;
  cdp::CdpSession& session;
  cloud_client::Endpoint passkeys;  // ".../seller/shops/<id>/passkeys"
  std::string origin;
  std::string purpose;
  Json ticket;
  Json rp_id;
  Json authenticator_id;
  std::optional<std::string> name;
};

asio::awaitable<Status> set_presence_simulation(Operation& op, bool enabled) {
  Json params = Json::object();
  params["authenticatorId"] = op.authenticator_id;
  params["enabled"] = enabled;
  auto set = co_await call(op.session, "WebAuthn.setAutomaticPresenceSimulation", std::move(params));
  if (!set) co_return fail(set.error().message);
  co_return Status{};
}

asio::awaitable<Result<Json>> finish_registration(Operation& op, Json credential) {
  if (auto off = co_await set_presence_simulation(op, false); !off) co_return fail(off.error().message);
  Json body = Json::object();
  body["credential"] = std::move(credential);
  body["name"] = op.name.value_or(kDefaultName);
  body["ticket"] = op.ticket;
  auto stored = co_await post(op.rt, op.deps, op.passkeys, "store", std::move(body));
  if (!stored) co_return fail(stored.error().message);
  Json out = Json::object();
  out["state"] = "stored";
  out["id"] = json::member_or_null(*stored, "id");
  out["message"] = kStoredMessage;
  co_return out;
}

asio::awaitable<Result<Json>> finish_use(Operation& op, Json sign_count) {
  if (auto off = co_await set_presence_simulation(op, false); !off) co_return fail(off.error().message);
  Json body = Json::object();
  body["signCount"] = std::move(sign_count);
  body["ticket"] = op.ticket;
  auto receipt = co_await post(op.rt, op.deps, op.passkeys, "receipt", std::move(body));
  if (!receipt) co_return fail(receipt.error().message);
  Json out = Json::object();
  out["state"] = "asserted";
  out["message"] = kAssertedMessage;
  co_return out;
}

// What a use starts from: the stored key's credential id and signature count, once the
// key is in the authenticator.
struct StoredKey {
  std::uint64_t old_count = 0;
  Json credential_id;
};

// A use: the cloud hands over the stored key for this site, and it goes into the
// authenticator only.
asio::awaitable<Result<StoredKey>> load_stored_key(Operation& op) {
  auto consumed = co_await post(op.rt, op.deps, op.passkeys, "consume", ticket_body(op.ticket));
  if (!consumed) co_return fail(consumed.error().message);
  Json credential = json::member_or_null(*consumed, "credential");
  if (json::text_member(*consumed, "origin") != op.origin ||
      json::member_or_null(credential, "rpId") != op.rp_id) {
    co_return fail(kSiteBindingInvalid);
  }
  const auto count = json::u64_member(credential, "signCount");
  if (!count) co_return fail(kSignCountInvalid);
  StoredKey key{*count, json::member_or_null(credential, "credentialId")};
  Json params = Json::object();
  params["authenticatorId"] = op.authenticator_id;
  params["credential"] = std::move(credential);
  *consumed = nullptr;  // the key lives on in the authenticator only
  if (auto added = co_await call(op.session, "WebAuthn.addCredential", std::move(params)); !added) {
    co_return fail(added.error().message);
  }
  co_return key;
}

// The page's pending WebAuthn request, let through once while the page is still on the
// operation's origin.
asio::awaitable<Status> let_request_through(Operation& op, const Json& request_id) {
  if (auto status = co_await post(op.rt, op.deps, op.passkeys, "status", ticket_body(op.ticket)); !status) {
    co_return fail(status.error().message);
  }
  auto still = co_await current_origin(op.session);
  if (!still) co_return fail(still.error().message);
  if (*still != op.origin) co_return fail(kOriginChanged);
  if (auto on = co_await set_presence_simulation(op, true); !on) co_return fail(on.error().message);
  Json resolve = Json::object();
  resolve["allow"] = true;
  resolve["requestId"] = request_id;
  if (auto resolved = co_await call(op.session, "WebAuthn.resolveManagedRequest", std::move(resolve)); !resolved) {
    co_return fail(resolved.error().message);
  }
  co_return Status{};
}

// The authenticator's credentials after a pass: the finished operation once a new key
// is there (register) or the stored key has signed (use); nothing while neither is.
asio::awaitable<Result<std::optional<Json>>> finished_by_credentials(Operation& op, const std::optional<StoredKey>& key) {
  Json which = Json::object();
  which["authenticatorId"] = op.authenticator_id;
  auto listed = co_await call(op.session, "WebAuthn.getCredentials", std::move(which));
  if (!listed) co_return fail(listed.error().message);
  const Json credentials = json::member_or_null(*listed, "credentials");
  if (!credentials.is_array()) co_return fail(kStateInvalid);
  for (const auto& credential : credentials) {
    if (json::member_or_null(credential, "rpId") != op.rp_id) co_return fail(kForeignCredential);
    if (!key) {
      auto stored = co_await finish_registration(op, credential);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      co_return std::optional<Json>(std::move(*stored));
    }
    const Json count = json::member_or_null(credential, "signCount");
    const auto sign_count = json::u64_member(credential, "signCount");
    if (json::member_or_null(credential, "credentialId") == key->credential_id && sign_count &&
        *sign_count > key->old_count) {
      auto used = co_await finish_use(op, count);
      if (!used) co_return std::unexpected(std::move(used.error()));
      co_return std::optional<Json>(std::move(*used));
    }
  }
  co_return std::optional<Json>();
}

// With the authenticator in place: binds the browser to this operation, lets the
// page's own WebAuthn request through once, and hands the outcome to the cloud.
asio::awaitable<Result<Json>> managed_operation(Operation& op) {
  Json bind = Json::object();
  bind["origin"] = op.origin;
  bind["purpose"] = op.purpose;
  bind["rpId"] = op.rp_id;
  if (auto set = co_await call(op.session, "WebAuthn.setManagedOperation", std::move(bind)); !set) {
    co_return fail(set.error().message);
  }
  std::optional<StoredKey> key;
  if (op.purpose == "use") {
    auto loaded = co_await load_stored_key(op);
    if (!loaded) co_return fail(loaded.error().message);
    key = *loaded;
  }

  for (int poll = 0; poll < kMaxPolls; ++poll) {
    auto now = co_await current_origin(op.session);
    if (!now) co_return fail(now.error().message);
    if (*now != op.origin) co_return fail(kOriginChangedPoll);
    if (poll % 4 == 0) {
      if (auto status = co_await post(op.rt, op.deps, op.passkeys, "status", ticket_body(op.ticket)); !status) {
        co_return fail(status.error().message);
      }
    }
    auto pending = co_await call(op.session, "WebAuthn.getManagedRequest", Json::object());
    if (!pending) co_return fail(pending.error().message);
    const Json request_id = json::member_or_null(*pending, "requestId");
    if (request_id.is_string() && !request_id.get<std::string>().empty()) {
      if (auto through = co_await let_request_through(op, request_id); !through) co_return fail(through.error().message);
    }
    auto finished = co_await finished_by_credentials(op, key);
    if (!finished) co_return fail(finished.error().message);
    if (*finished) co_return std::move(**finished);
    co_await op.deps.sleep(500ms);
  }
  co_return fail(kNoRequest);
}

asio::awaitable<void> cancel(const runtime::RunTime& rt, const Deps& deps, cloud_client::Endpoint passkeys,
                             Json ticket) {
  (void)co_await post(rt, deps, passkeys, "cancel", ticket_body(ticket));
}

Json authenticator_options() {
  Json options = Json::object();
  options["automaticPresenceSimulation"] = false;
  options["hasResidentKey"] = true;
  options["hasUserVerification"] = true;
  options["isUserVerified"] = true;
  options["protocol"] = "ctap2";
  options["transport"] = "internal";
  return Json{{"options", std::move(options)}};
}

// The account's browser and the passkey page the request names in it.
struct AccountPage {
  browser_registry::BrowserState entry;  // the account's local browser entry
  std::uint32_t pid = 0;
  std::string ws_url;
};

asio::awaitable<Result<AccountPage>> account_page(const runtime::RunTime& rt, const OperationRequest& request,
                                                  const Deps& deps) {
  auto read_entry = [id = request.account_id] { return local_account(id); };
  auto entry = co_await runtime::on_blocking(rt.blocking, std::move(read_entry));
  if (!entry) co_return fail(entry.error().message);
  // 0 stands for a pid that is missing, out of range or not a whole number.
  const std::uint32_t pid = entry->pid;
  if (pid == 0) co_return fail(kPidInvalid);

  auto listed = co_await pages(rt, *entry, deps);
  if (!listed) co_return fail(listed.error().message);
  const Json* page = nullptr;
  for (const auto& target : *listed) {
    const Json id = json::member_or_null(target, "id");
    if (id.is_string() && id.get<std::string>() == request.target_id) {
      page = &target;
      break;
    }
  }
  if (!page) co_return fail(kChooseMarketplaceTab);
  const Json ws_url = json::member_or_null(*page, "webSocketDebuggerUrl");
  if (!ws_url.is_string()) co_return fail(kNoDebugChannel);
  co_return AccountPage{std::move(*entry), pid, ws_url.get<std::string>()};
}

// The page's origin, once the browser is known to bind requests to an operation and the
// user has confirmed being present with the page still on that origin.
asio::awaitable<Result<std::string>> confirmed_origin(const runtime::RunTime& rt, const Deps& deps,
                                                      cdp::CdpSession& session) {
  auto origin = co_await current_origin(session);
  if (!origin) co_return fail(origin.error().message);

  auto policy = co_await cdp::send_recv(session, "WebAuthn.getManagedPolicy", Json::object());
  if (!policy) co_return fail(kBrowserUnsupported);
  const Json version = json::member_or_null(*policy, "managedRequestBindingVersion");
  if (!version.is_number_integer() || version != Json(1)) co_return fail(kBindingVersion);

  if (auto present = co_await verify_passkey_presence(rt, deps.confirm_presence); !present) {
    co_return fail(present.error().message);
  }
  auto after = co_await current_origin(session);
  if (!after) co_return fail(after.error().message);
  if (*after != *origin) co_return fail(kMovedDuringPresence);
  co_return *origin;
}

// The cloud's ticket for this operation; its reply must be for the account's profile.
asio::awaitable<Result<Json>> begin_ticket(const runtime::RunTime& rt, const Deps& deps,
                                           const cloud_client::Endpoint& base, const OperationRequest& request,
                                           const browser_registry::BrowserState& entry, const std::string& origin) {
  Json begin_body = Json::object();
  begin_body["origin"] = origin;
  begin_body["passkeyId"] = request.passkey_id ? Json(*request.passkey_id) : Json(nullptr);
  begin_body["purpose"] = request.purpose;
  begin_body["sessionId"] = entry.session_id ? Json(*entry.session_id) : Json(nullptr);
  auto begun = co_await post(rt, deps, base, "begin", std::move(begin_body));
  if (!begun) co_return fail(begun.error().message);
  if (!browser_registry::same_profile(entry, json::member_or_null(*begun, "profileId"))) co_return fail(kProfileMismatch);
  co_return std::move(*begun);
}

// A virtual authenticator in the browser; the reply of its creation. When none can be
// added, WebAuthn is switched off again (or the browser stopped) and the ticket closed.
asio::awaitable<Result<Json>> add_authenticator(const runtime::RunTime& rt, const Deps& deps,
                                                const OperationRequest& request, const AccountPage& account,
                                                cdp::CdpSession& session, const cloud_client::Endpoint& base,
                                                const Json& ticket) {
  Json enable = Json::object();
  enable["enableUI"] = false;
  if (auto enabled = co_await call(session, "WebAuthn.enable", std::move(enable)); !enabled) {
    co_return fail(enabled.error().message);
  }
  auto added = co_await call(session, "WebAuthn.addVirtualAuthenticator", authenticator_options());
  if (added) co_return std::move(*added);
  if (auto disabled = co_await call(session, "WebAuthn.disable", Json::object()); !disabled) {
    if (auto stopped = co_await stop_owned_browser(rt, request.account_id, account.pid, deps); !stopped) {
      co_return fail(stopped.error().message);
    }
  }
  co_await cancel(rt, deps, base, ticket);
  co_return fail(added.error().message);
}

asio::awaitable<Result<Json>> run_operation(const runtime::RunTime& rt, const OperationRequest& request,
                                            const Deps& deps) {
  if (request.purpose != "use" && request.purpose != "register") co_return fail(kPurposeInvalid);
  auto account = co_await account_page(rt, request, deps);
  if (!account) co_return fail(account.error().message);

  auto connected = co_await cdp::cdp_connect(rt.blocking, account->ws_url, deps.cdp_limits);
  if (!connected) co_return fail(connected.error().message());
  cdp::CdpSession& session = *connected;
  auto origin = co_await confirmed_origin(rt, deps, session);
  if (!origin) co_return fail(origin.error().message);

  // The account id stays one path segment, whatever it holds.
  const auto base = deps.cloud.below({"seller", "shops", request.account_id, "passkeys"});
  auto begun = co_await begin_ticket(rt, deps, base, request, account->entry, *origin);
  if (!begun) co_return fail(begun.error().message);
  const Json ticket = json::member_or_null(*begun, "ticket");
  auto added = co_await add_authenticator(rt, deps, request, *account, session, base, ticket);
  if (!added) co_return fail(added.error().message);

  Operation op{rt, deps, session, base, *origin, request.purpose, ticket, json::member_or_null(*begun, "rpId"),
               json::member_or_null(*added, "authenticatorId"), request.name};
  Result<Json> outcome = co_await managed_operation(op);

  // Whatever the operation gave: the authenticator (and with it any key) leaves the
  // browser, and the cloud's ticket is closed.
  Json remove = Json::object();
  remove["authenticatorId"] = op.authenticator_id;
  auto removed = co_await call(session, "WebAuthn.removeVirtualAuthenticator", std::move(remove));
  auto disabled = co_await call(session, "WebAuthn.disable", Json::object());
  co_await cdp::close(std::move(session));
  co_await cancel(rt, deps, base, ticket);
  if (removed && disabled) co_return outcome;

  // A browser that may still hold the temporary authenticator is not left running.
  if (auto stopped = co_await stop_owned_browser(rt, request.account_id, account->pid, deps); !stopped) {
    co_return fail(stopped.error().message);
  }
  co_return fail(kCleanupStopped);
}

}  // namespace

Deps default_deps() {
  Deps deps;
  deps.is_alive = [](std::uint32_t pid) { return browser_registry::is_pid_alive(pid); };
  deps.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> { co_await runtime::sleep_for(d); };
  return deps;
}

asio::awaitable<Result<Json>> account_passkey_targets(runtime::RunTime rt, std::string account_id, Deps deps) {
  auto read_entry = [id = std::move(account_id)] { return local_account(id); };
  auto entry = co_await runtime::on_blocking(rt.blocking, std::move(read_entry));
  if (!entry) co_return fail(entry.error().message);
  auto listed = co_await pages(rt, *entry, deps);
  if (!listed) co_return fail(listed.error().message);
  Json out = Json::array();
  for (const auto& target : *listed) out.push_back(target_summary(target));
  co_return out;
}

asio::awaitable<Result<Json>> manage_account_passkey(runtime::RunTime rt, OperationRequest request, Deps deps) {
  auto permit = OperationPermit::try_take(deps.slot);
  if (!permit) co_return fail(kBusy);
  co_return co_await run_operation(rt, request, deps);
}

asio::awaitable<Status> stop_owned_browser(runtime::RunTime rt, std::string account_id, std::uint32_t pid, Deps deps) {
  if (!deps.is_alive(pid)) co_return Status{};
  auto read_entry = [account_id] { return browser_registry::get_browser_state(account_id); };
  auto entry = co_await runtime::on_blocking(rt.blocking, std::move(read_entry));
  if (!entry) co_return fail(kStopOwnerChanged);
  if (entry->pid != pid) co_return fail(kStopProcessChanged);
  auto read_token = [] {
    auto stored = session::store::read();
    return stored ? stored->access_token : std::string();
  };
  std::string token = co_await runtime::on_blocking(rt.blocking, std::move(read_token));
  if (deps.close_browser) co_await deps.close_browser(account_id, pid, deps.cloud, std::move(token));
  for (int check = 0; check < 10; ++check) {
    if (!deps.is_alive(pid)) co_return Status{};
    co_await deps.sleep(100ms);
  }
  co_return fail(kStopUnconfirmed);
}

asio::awaitable<Status> verify_passkey_presence(runtime::RunTime rt, std::function<bool()> confirm) {
  bool confirmed = false;
  try {
    auto ask = [confirm = std::move(confirm)]() -> bool { return confirm && confirm(); };
    confirmed = co_await runtime::on_blocking(rt.waits, std::move(ask));
  } catch (...) {
    co_return fail(kPresenceIncomplete);
  }
  if (!confirmed) co_return fail(kPresenceDenied);
  co_return Status{};
}

}  // namespace vorlix::passkeys
