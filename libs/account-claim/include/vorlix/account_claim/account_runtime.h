#pragma once
// One seller account's runtime claim: the cloud's grant that the account runs here and
// nowhere else, and the client of its protocol (version 4, product "seller"):
//
//   POST {api}/seller/accounts/{accountId}/runtime/{acquire|bind|snapshot/read|heartbeat|snapshot|end}
//
// Every reply but that of `end` is a receipt, checked against the claim (ids, epoch,
// fence) before anything uses it. Errors are failures with a kind (failure.h) and the
// fixed texts below; callers decide on the kind.
//
//   auto device = device_id(app_data);                      // runtime_files.h
//   auto rt = co_await AccountRuntime::acquire(blocking, cloud, token, shop, profile, *device);
//   rt->directory = rt->make_directory(app_data);           // runtime_files.h
//   auto bound = co_await rt->bind(blocking, token, instance, pid, session_id);
//   auto receipt = co_await rt->heartbeat(blocking, token);
//
// The network calls are blocking libcurl exchanges run on the `blocking` executor the
// caller passes; a coroutine keeps `*this` in use until it finishes, so the caller owns
// the runtime for that long (the coordinator keeps it behind its mutex and works on
// clones). The local-file operations of the same runtime are declared in runtime_files.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/account_claim/failure.h"
#include "vorlix/cookie_sync/model.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::account_claim {

inline constexpr std::int64_t kRuntimeProtocol = 4;
inline constexpr std::string_view kRuntimeProduct = "seller";

class FileOps;
struct PendingPublication;

struct RuntimeClaimV4 {
  std::string runtime_id;
  std::string device_id;
  std::string environment_id;
  std::string exit_binding_id;
  std::uint64_t epoch = 0;
  std::uint64_t fence = 0;

  // {"deviceId","environmentId","epoch","exitBindingId","fence","runtimeId"}.
  json::Json to_value() const;
  // The object to_value writes; every member is needed, unknown ones are skipped. A bad
  // record is refused (kind invalid) with the member it stumbled on: "missing field
  // `fence`", "invalid type: string \"3\", expected u64".
  static Result<RuntimeClaimV4> from_value(const json::Json& value);
  bool operator==(const RuntimeClaimV4&) const = default;
};

struct RuntimeBinding {
  std::string browser_instance_id;
  std::uint32_t browser_pid = 0;

  // {"browserInstanceId","browserPid"}, as a kept record holds it.
  json::Json to_value() const;
  // Both members needed; any 32-bit pid, 0 included, reads as written.
  static Result<RuntimeBinding> from_value(const json::Json& value);
  bool operator==(const RuntimeBinding&) const = default;
};

class AccountRuntime {
 public:
  std::string account_id;
  std::string enterprise_id;
  std::string profile_id;
  cloud_client::Endpoint cloud;  // the API base and how it is reached
  RuntimeClaimV4 claim;
  std::optional<RuntimeBinding> binding;
  // The account directory (runtime_files.h); absent for a temporary launch, which
  // writes no local files.
  std::optional<std::filesystem::path> directory;
  std::uint64_t generation = 0;
  // The whole exchange of each action. The product's is 20 s; tests shorten it.
  std::chrono::milliseconds request_limit{std::chrono::seconds(20)};
  // The file operations of runtime_files.h; null: the system's own.
  std::shared_ptr<FileOps> file_ops;

  // Creates the runtime from a fresh claim; the reply is checked member by member
  // ("缺少成员栅栏", ...) and then as a receipt.
  static boost::asio::awaitable<SyncResult<AccountRuntime>> acquire(boost::asio::any_io_executor blocking,
                                                                cloud_client::Endpoint cloud, std::string token,
                                                                std::string account_id, std::string profile_id,
                                                                std::string device_id);

  // One action; the 2xx reply when it is a JSON object, unchecked. "账号同步网络中断"
  // (network), "账号运行响应无效", or the refusal of runtime_refusal.
  boost::asio::awaitable<SyncResult<json::Json>> request(boost::asio::any_io_executor blocking, std::string token,
                                                         std::string action, json::Json body) const;
  SyncResult<json::Json> request_blocking(std::string_view token, std::string_view action,
                                          const json::Json& body) const;

  // "同步回执账号不匹配" (protocol, product, account, enterprise, profile, generation,
  // version) or "运行会话已变化，已停止同步" (runtime, environment, exit binding, epoch, fence).
  // Both mean the claim moved on (claim_lost).
  SyncOutcome validate_receipt(const json::Json& reply) const;

  // Proves that the instance's DevTools endpoint belongs to `browser_pid`, binds it to the
  // claim and records the binding; the receipt must say browserBound true.
  boost::asio::awaitable<SyncResult<json::Json>> bind(boost::asio::any_io_executor blocking, std::string token,
                                                  cdp::BrowserInstance instance, std::uint32_t browser_pid,
                                                  std::string browser_session_id);

  boost::asio::awaitable<SyncResult<json::Json>> heartbeat(boost::asio::any_io_executor blocking,
                                                       std::string token) const;

  // The cloud's snapshot (receipt members `version` and `cookies`), checked as a receipt.
  boost::asio::awaitable<SyncResult<json::Json>> snapshot_read(boost::asio::any_io_executor blocking,
                                                           std::string token) const;

  // The action `snapshot`: the delta from `before` to `after` on `expected_version`.
  // The caller records the pending publication first (runtime_files.h).
  boost::asio::awaitable<SyncResult<json::Json>> publish(boost::asio::any_io_executor blocking, std::string token,
                                                     std::int64_t expected_version, std::string request_id,
                                                     std::vector<cookie_sync::CookieRecord> before,
                                                     std::vector<cookie_sync::CookieRecord> after) const;

  // Gives the claim back. With a confirmed version the cloud must answer handoffReady
  // true ("服务器尚未确认安全移交").
  boost::asio::awaitable<SyncOutcome> end(boost::asio::any_io_executor blocking, std::string token,
                                     std::optional<std::int64_t> confirmed_version) const;

  // {"claim": claim}, the body of heartbeat and snapshot/read.
  json::Json claim_body() const;

  // --- Local files (runtime_files.cpp) ---
  Result<std::filesystem::path> make_directory(const std::filesystem::path& root) const;
  Status verify_local_owner() const;
  Result<std::filesystem::path> member_file(std::string_view name) const;
  Status record_local(std::int64_t version, bool restoring, const std::vector<cookie_sync::CookieRecord>* cookies) const;
  struct LocalReceipt {
    std::int64_t version = 0;
    bool dirty = false;
  };
  Result<std::optional<LocalReceipt>> local_receipt(const std::vector<cookie_sync::CookieRecord>& cookies) const;
  Status record_pending(std::int64_t expected_version, std::string_view request_id,
                        const std::vector<cookie_sync::CookieRecord>& cookies) const;
  Status clear_pending() const;
  bool pending_scope_matches(const PendingPublication& pending) const;
  bool pending_snapshot_matches(const PendingPublication& pending, std::int64_t cloud_version,
                                const std::vector<cookie_sync::CookieRecord>& cloud_cookies) const;
  Result<bool> recover_pending_receipt(std::int64_t cloud_version,
                                       const std::vector<cookie_sync::CookieRecord>& cloud_cookies) const;
  Result<bool> can_resume_restore(std::int64_t cloud_version, const std::vector<cookie_sync::CookieRecord>& cloud_cookies) const;

  // The expected owner file object of the account directory.
  json::Json owner_value() const;
};

// A refused action: its kind and text, the cloud's code deciding first, then the status.
SyncFailure runtime_refusal(std::uint16_t status, std::optional<std::string_view> code);
// Its text alone.
std::string runtime_request_error(std::uint16_t status, std::optional<std::string_view> code);

}  // namespace vorlix::account_claim
