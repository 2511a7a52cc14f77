/*
 * Drives one account's claim against the cloud: a request is sent on the blocking pool, and its
 * outcome comes back as JSON or as a SyncFailure whose kind later decides between retry and
 * revoke. The claim comes from acquire; bind then ties a verified browser to it, and publish
 * refuses to run before that. Heartbeats, snapshot reads, uploads and the final end carry the
 * claim in their bodies. Except for end, a reply must pass validate_receipt before its content is
 * handed on. The shared state is the claim and the binding held in the AccountRuntime.
 */
#include "vorlix/account_claim/account_runtime.h"

#include <array>

#include "vorlix/url/url.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/cookie_sync/delta.h"
#include "vorlix/json/member.h"
#include "vorlix/json/record.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::account_claim {

namespace {

namespace asio = boost::asio;

// The first text is for a reply about another account or protocol, the second for the right
// account under another claim; both are reported as claim_lost.
constexpr std::string_view kReceiptMismatch = "同步回执账号不匹配";
constexpr std::string_view kClaimChanged = "运行会话已变化，已停止同步";
// A snapshot read carries the account's whole cookie jar; thousands of cookies fit many
// times over.
constexpr std::size_t kMaxReceiptBytes = 32u << 20;

}  // namespace

json::Json RuntimeClaimV4::to_value() const {
  json::Json out = json::Json::object();
  out["deviceId"] = device_id;
  out["environmentId"] = environment_id;
  out["epoch"] = epoch;
  out["exitBindingId"] = exit_binding_id;
  out["fence"] = fence;
  out["runtimeId"] = runtime_id;
  return out;
}

namespace {

using C = RuntimeClaimV4;
// These keys must stay the same as those to_value writes, or a claim written by this code could no
// longer be read back.
constexpr std::array<json::FieldSpec<C>, 6> kClaimFields = {{
    {"deviceId", json::read_member<&C::device_id, C>, true},
    {"environmentId", json::read_member<&C::environment_id, C>, true},
    {"epoch", json::read_member<&C::epoch, C>, true},
    {"exitBindingId", json::read_member<&C::exit_binding_id, C>, true},
    {"fence", json::read_member<&C::fence, C>, true},
    {"runtimeId", json::read_member<&C::runtime_id, C>, true},
}};

using B = RuntimeBinding;
constexpr std::array<json::FieldSpec<B>, 2> kBindingFields = {{
    {"browserInstanceId", json::read_member<&B::browser_instance_id, B>, true},
    {"browserPid", json::read_member<&B::browser_pid, B>, true},
}};

// Both records are only ever written as objects; an array is not one of them.
template <class Record, std::size_t N>
Result<Record> read_object(const json::Json& value, std::string_view name,
                           const std::array<json::FieldSpec<Record>, N>& fields) {
  // A non-object never reaches read_record; it gets a type error naming the record instead.
  auto read = value.is_object() ? json::read_record(value, name, fields)
                                : Result<Record>(json::invalid_type(value, "struct " + std::string(name)));
  // The reader's own error kind is dropped and its message kept, so callers see one kind, invalid,
  // for any malformed record.
  if (!read) return fail(Errc::invalid, std::move(read.error().message));
  return read;
}

}  // namespace

Result<RuntimeClaimV4> RuntimeClaimV4::from_value(const json::Json& value) {
  return read_object(value, "RuntimeClaimV4", kClaimFields);
}

json::Json RuntimeBinding::to_value() const {
  json::Json out = json::Json::object();
  out["browserInstanceId"] = browser_instance_id;
  out["browserPid"] = browser_pid;
  return out;
}

Result<RuntimeBinding> RuntimeBinding::from_value(const json::Json& value) {
  return read_object(value, "RuntimeBinding", kBindingFields);
}

// The whole body of heartbeat and snapshot_read; bind, publish and end put the same claim beside
// members of their own.
json::Json AccountRuntime::claim_body() const {
  json::Json body = json::Json::object();
  body["claim"] = claim.to_value();
  return body;
}

// A known code wins over the HTTP status, because the code tells more exactly what happened to the
// claim. For example, 429 with ACCOUNT_SYNC_PAUSED is paused and not retried, while 429 without a
// code is network and is retried.
SyncFailure runtime_refusal(std::uint16_t status, std::optional<std::string_view> code) {
  struct Known {
    std::string_view code;
    SyncErrc kind;
    std::string_view text;
  };
  static constexpr Known kCodes[] = {
      {"RUNTIME_REVOKED", SyncErrc::lease_revoked, "账号运行租约已失效"},
      {"RECOVERY_CONFLICT", SyncErrc::claim_lost, "恢复状态已变化，请刷新后重新确认"},
      {"SNAPSHOT_CONFLICT", SyncErrc::claim_lost, "会话版本冲突，已停止同步"},
      {"ACCOUNT_SYNC_PAUSED", SyncErrc::paused, "管理员已暂停账号同步"},
      {"COOKIE_COMMIT_CONFLICT", SyncErrc::claim_lost, "Cookie 已被其他运行成员修改，本地会话已保留"},
      {"ACCOUNT_HANDOFF_PENDING", SyncErrc::claim_lost, "原设备会话尚未完成同步，请先在原设备完成移交"},
      {"BROWSER_BINDING_MISMATCH", SyncErrc::binding_lost, "浏览器进程或实例已更换，已停止操作"},
      {"RUNTIME_UPGRADE_REQUIRED", SyncErrc::claim_lost, "请升级客户端以使用浏览器归属协议"},
      {"BROWSER_SESSION_MISMATCH", SyncErrc::claim_lost, "浏览器会话与运行成员不匹配，已停止操作"},
  };
  // The status and code are stored before anything is matched, so an unknown code still reaches
  // the caller although the status then picks the kind and text.
  SyncFailure out{SyncErrc::failed, "", status, code ? std::string(*code) : std::string()};
  if (code) {
    for (const auto& known : kCodes) {
      if (known.code != *code) continue;
      out.kind = known.kind;
      out.message = known.text;
      return out;
    }
  }
  // Too many requests and 500 to 599 count as network: the claim is kept and a later heartbeat
  // tries again.
  if (status == 429) {
    out.kind = SyncErrc::network;
    out.message = "账号同步请求过于频繁，服务暂时不可用，请稍后重试";
  } else if (status >= 500 && status <= 599) {
    out.kind = SyncErrc::network;
    out.message = "账号同步服务器暂时不可用";
  } else if (status == 404) {
    // Unlike the other statuses without a known code, 404 ends the claim: route_sync_failure
    // answers claim_lost with revoke.
    out.kind = SyncErrc::claim_lost;
    out.message = "服务端尚不支持账号隔离协议";
  } else {
    // What is left, such as a 403 without a known code, keeps the kind failed and so stays
    // retryable.
    out.message = "账号运行会话请求被拒绝（HTTP " + std::to_string(status) + "）";
  }
  return out;
}

std::string runtime_request_error(std::uint16_t status, std::optional<std::string_view> code) {
  return runtime_refusal(status, code).message;
}

// Blocks its thread until the reply is in, so coroutines reach it through on_blocking. It judges
// transport, status and JSON shape only; whether the reply belongs to this claim is left to
// validate_receipt.
SyncResult<json::Json> AccountRuntime::request_blocking(std::string_view token, std::string_view action,
                                                        const json::Json& body) const {
  // The account id is one path segment whatever it holds (the client encodes it), so it
  // cannot name another account's or another resource's URL.
  if (!url::is_resource_id(account_id)) return sync_fail(SyncErrc::failed, "账号环境标识无效");
  cloud_client::Call call = cloud_client::Call::post({"seller", "accounts", account_id, "runtime"});
  // Each part between slashes becomes its own path segment, as a slash inside one segment would be
  // encoded. For "snapshot/read" the first slash is at 8, giving "snapshot"; from 9 none is found,
  // so the end at 13 gives "read", and from becomes 14, which stops the loop.
  for (std::size_t from = 0; from <= action.size();) {
    const auto slash = std::min(action.find('/', from), action.size());
    call.path.emplace_back(action.substr(from, slash - from));
    from = slash + 1;
  }
  call.with_json_text(cookie_sync::canonical(body)).with_bearer(std::string(token)).with_limit(request_limit);
  call.max_body = kMaxReceiptBytes;

  auto reply = cloud_client::send(cloud, call);
  // A non-zero status means the cloud did answer, so this is a refusal to classify and not a
  // broken connection. An empty code is passed as none, which leaves the choice to the status.
  if (!reply && reply.error().status != 0) {
    const auto& refused = reply.error();
    std::optional<std::string_view> code;
    if (!refused.code.empty()) code = refused.code;
    return std::unexpected(runtime_refusal(static_cast<std::uint16_t>(refused.status), code));
  }
  // A reply past the cap is no answer either.
  if (!reply && reply.error().kind != cloud_client::CloudErrc::too_large) {
    // Without a status nothing was answered, so the kind is network and the claim is kept.
    return sync_fail(SyncErrc::network, "账号同步网络中断");
  }
  // A 2xx that is no JSON object is never taken for an answer.
  auto parsed = reply ? reply->json_object() : std::unexpected(reply.error());
  // An oversized reply also arrives here, as the error carried into parsed, and becomes failed
  // instead of network.
  if (!parsed) return sync_fail(SyncErrc::failed, "账号运行响应无效");
  return std::move(*parsed);
}

asio::awaitable<SyncResult<json::Json>> AccountRuntime::request(asio::any_io_executor blocking, std::string token,
                                                                std::string action, json::Json body) const {
  // The work owns a copy of the runtime as well as its arguments, so it does not depend on this
  // object while on the pool and sees the claim as it was when the request was made.
  auto work = [self = *this, token = std::move(token), action = std::move(action), body = std::move(body)] {
    return self.request_blocking(token, action, body);
  };
  co_return co_await runtime::on_blocking(blocking, std::move(work));
}

// Members are read as optionals, so an absent or unreadable one compares unequal and fails like a
// wrong one. The version needs only to be present as an unsigned integer; its value is not
// compared here.
SyncOutcome AccountRuntime::validate_receipt(const json::Json& reply) const {
  if (!reply.is_object()) return sync_fail(SyncErrc::claim_lost, std::string(kReceiptMismatch));
  const bool protocol_ok = json::i64_member(reply, "protocol") == kRuntimeProtocol;
  if (!protocol_ok || json::text_member(reply, "product") != kRuntimeProduct ||
      json::text_member(reply, "accountId") != account_id ||
      json::text_member(reply, "enterpriseId") != enterprise_id ||
      json::text_member(reply, "profileId") != profile_id || json::u64_member(reply, "generation") != generation ||
      !json::u64_member(reply, "version")) {
    return sync_fail(SyncErrc::claim_lost, std::string(kReceiptMismatch));
  }
  // Checked after the account members, so this text means the account is right but the claim moved
  // on. With a held fence of 3, a reply carrying 4 ends here even if the epoch is the same.
  if (json::text_member(reply, "runtimeId") != claim.runtime_id ||
      json::text_member(reply, "environmentId") != claim.environment_id ||
      json::text_member(reply, "exitBindingId") != claim.exit_binding_id ||
      json::u64_member(reply, "epoch") != claim.epoch || json::u64_member(reply, "fence") != claim.fence) {
    return sync_fail(SyncErrc::claim_lost, std::string(kClaimChanged));
  }
  return {};
}

namespace {

// The runtime an acquire reply grants, checked member by member and then as a receipt.
SyncResult<AccountRuntime> granted(AccountRuntime rt, const json::Json& r, std::string device_id) {
  // Compared before anything is copied, so a wrong profile in a grant is failed and retryable;
  // validate_receipt would make it claim_lost.
  if (json::text_member(r, "profileId") != rt.profile_id) {
    return sync_fail(SyncErrc::failed, "服务端账号环境与启动配置不匹配");
  }
  auto enterprise = json::text_member(r, "enterpriseId");
  if (!enterprise) return sync_fail(SyncErrc::failed, "缺少组织归属");
  auto runtime_id = json::text_member(r, "runtimeId");
  if (!runtime_id) return sync_fail(SyncErrc::failed, "缺少运行成员");
  auto environment = json::text_member(r, "environmentId");
  if (!environment) return sync_fail(SyncErrc::failed, "缺少环境归属");
  auto exit_binding = json::text_member(r, "exitBindingId");
  if (!exit_binding) return sync_fail(SyncErrc::failed, "缺少出口归属");
  auto epoch = json::u64_member(r, "epoch");
  if (!epoch) return sync_fail(SyncErrc::failed, "缺少会话代次");
  auto fence = json::u64_member(r, "fence");
  if (!fence) return sync_fail(SyncErrc::failed, "缺少成员栅栏");
  auto generation = json::u64_member(r, "generation");
  if (!generation) return sync_fail(SyncErrc::failed, "缺少环境代次");

  // These fields must be filled before validate_receipt, which compares the reply with them. As
  // they come from that same reply they match; what the call adds is the check of protocol,
  // product, account id and version.
  rt.enterprise_id = std::string(*enterprise);
  rt.generation = *generation;
  // The device id is the one the caller sent, not one read from the reply.
  rt.claim = RuntimeClaimV4{std::string(*runtime_id), std::move(device_id), std::string(*environment),
                            std::string(*exit_binding), *epoch, *fence};
  if (auto valid = rt.validate_receipt(r); !valid) return std::unexpected(valid.error());
  return rt;
}

}  // namespace

asio::awaitable<SyncResult<AccountRuntime>> AccountRuntime::acquire(asio::any_io_executor blocking,
                                                                cloud_client::Endpoint cloud, std::string token,
                                                                std::string account_id, std::string profile_id,
                                                                std::string device_id) {
  AccountRuntime rt;
  rt.cloud = std::move(cloud);
  rt.account_id = std::move(account_id);
  rt.profile_id = std::move(profile_id);
  json::Json body = json::Json::object();
  body["deviceId"] = device_id;
  body["protocol"] = kRuntimeProtocol;
  // Built after the device id was copied into the body, since the capture moves it away. The reply
  // is checked on the pool too, so the coroutine receives a complete runtime or a failure.
  auto work = [rt, token = std::move(token), body = std::move(body), device_id = std::move(device_id)] {
    auto reply = rt.request_blocking(token, "acquire", body);
    if (!reply) return SyncResult<AccountRuntime>(std::unexpected(reply.error()));
    return granted(rt, *reply, device_id);
  };
  co_return co_await runtime::on_blocking(blocking, std::move(work));
}

asio::awaitable<SyncResult<json::Json>> AccountRuntime::bind(asio::any_io_executor blocking, std::string token,
                                                             cdp::BrowserInstance instance, std::uint32_t browser_pid,
                                                             std::string browser_session_id) {
  if (browser_session_id.empty()) co_return sync_fail(SyncErrc::failed, "浏览器会话标识缺失");
  // The process is verified before anything is sent, so the cloud never hears of a browser that
  // failed the check. If another browser answers, failure_of turns that into binding_lost.
  auto proof = instance.verify_process(blocking, browser_pid);
  if (auto proven = co_await std::move(proof); !proven) co_return std::unexpected(failure_of(proven.error()));
  auto instance_id = instance.instance_id();
  if (!instance_id) co_return std::unexpected(failure_of(instance_id.error()));
  const std::string id(*instance_id);

  json::Json body = json::Json::object();
  body["browserInstanceId"] = id;
  body["browserPid"] = browser_pid;
  body["browserSessionId"] = browser_session_id;
  body["claim"] = claim.to_value();
  auto sent = request(blocking, std::move(token), "bind", std::move(body));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto valid = validate_receipt(*reply); !valid) co_return std::unexpected(valid.error());
  // A matching receipt shows only that the claim is current; the browser counts as bound when
  // browserBound is true as well.
  if (!json::true_member(*reply, "browserBound")) {
    co_return sync_fail(SyncErrc::failed, "服务器未确认浏览器归属");
  }
  // Set last, so a bind that fails at any step leaves the earlier binding, or none, in place. The
  // object must outlive the coroutine, which writes to it after its waits.
  binding = RuntimeBinding{id, browser_pid};
  co_return std::move(*reply);
}

asio::awaitable<SyncResult<json::Json>> AccountRuntime::heartbeat(asio::any_io_executor blocking,
                                                              std::string token) const {
  auto reply = co_await request(blocking, std::move(token), "heartbeat", claim_body());
  if (!reply) co_return std::unexpected(reply.error());
  // A reply for another claim becomes claim_lost here, which withdraws the automation instead of
  // retrying.
  if (auto valid = validate_receipt(*reply); !valid) co_return std::unexpected(valid.error());
  co_return std::move(*reply);
}

asio::awaitable<SyncResult<json::Json>> AccountRuntime::snapshot_read(asio::any_io_executor blocking,
                                                                  std::string token) const {
  auto reply = co_await request(blocking, std::move(token), "snapshot/read", claim_body());
  if (!reply) co_return std::unexpected(reply.error());
  if (auto valid = validate_receipt(*reply); !valid) co_return std::unexpected(valid.error());
  co_return std::move(*reply);
}

asio::awaitable<SyncResult<json::Json>> AccountRuntime::publish(asio::any_io_executor blocking, std::string token,
                                                            std::int64_t expected_version, std::string request_id,
                                                            std::vector<cookie_sync::CookieRecord> before,
                                                            std::vector<cookie_sync::CookieRecord> after) const {
  // The body names the bound browser, so bind must have succeeded on this runtime first.
  if (!binding) co_return sync_fail(SyncErrc::failed, "浏览器尚未绑定，已停止上传");
  // Only the difference between the two jars is uploaded. An empty difference is still sent, as an
  // empty array.
  auto delta = cookie_sync::between(before, after);
  if (!delta) co_return sync_fail(SyncErrc::failed, std::move(delta.error().message));
  json::Json entries = json::Json::array();
  for (const auto& entry : *delta) entries.push_back(to_value(entry));
  json::Json body = json::Json::object();
  body["browserInstanceId"] = binding->browser_instance_id;
  body["browserPid"] = binding->browser_pid;
  body["claim"] = claim.to_value();
  body["delta"] = std::move(entries);
  // Names the cloud version the difference was made against; a conflict code in the answer becomes
  // claim_lost, so the upload is not simply repeated.
  body["expectedVersion"] = expected_version;
  body["requestId"] = std::move(request_id);
  auto reply = co_await request(blocking, std::move(token), "snapshot", std::move(body));
  if (!reply) co_return std::unexpected(reply.error());
  if (auto valid = validate_receipt(*reply); !valid) co_return std::unexpected(valid.error());
  co_return std::move(*reply);
}

asio::awaitable<SyncOutcome> AccountRuntime::end(asio::any_io_executor blocking, std::string token,
                                            std::optional<std::int64_t> confirmed_version) const {
  json::Json body = json::Json::object();
  // A claim can be ended before any browser was bound; the two browser members are then left out.
  if (binding) {
    body["browserInstanceId"] = binding->browser_instance_id;
    body["browserPid"] = binding->browser_pid;
  }
  body["claim"] = claim.to_value();
  if (confirmed_version) body["confirmedVersion"] = *confirmed_version;
  auto reply = co_await request(blocking, std::move(token), "end", std::move(body));
  if (!reply) co_return std::unexpected(reply.error());
  // With a confirmed version, even 0, success needs handoffReady to be true. Without one, any JSON
  // object in a successful reply is enough.
  if (confirmed_version) {
    if (!json::true_member(*reply, "handoffReady")) {
      co_return sync_fail(SyncErrc::failed, "服务器尚未确认安全移交");
    }
  }
  co_return SyncOutcome{};
}

}  // namespace vorlix::account_claim
