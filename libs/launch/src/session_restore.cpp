#include "vorlix/launch/session_restore.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlix/cookie_sync/restore.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
using cookie_sync::CookieRecord;

constexpr char kNoVersion[] = "云端会话版本缺失";
constexpr char kPartitionedBefore[] = "本地包含未支持的分区 Cookie，已停止替换";
constexpr char kNoReceipt[] = "本地会话尚无同步确认记录，已保留本地登录状态并暂停云同步";
constexpr char kRolledBack[] = "云端会话恢复失败，已还原原本的本地 Cookie；请重试启动";
constexpr char kRollbackUnconfirmed[] = "云端会话恢复失败，本地回滚未确认；已停止启动和上传，请联系管理员";
constexpr char kConfirmRollbackUnconfirmed[] =
    "会话确认失败，本地回滚未确认；云同步及自动登录已暂停，请检查当前浏览器登录状态";

std::optional<std::int64_t> version_of(const json::Json& reply) {
  auto it = reply.find("version");
  if (it == reply.end()) return std::nullopt;
  // An unsigned number also counts as an integer: it is checked first, so a version
  // beyond the signed range is refused instead of wrapping to a negative one.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The runtime's file work is blocking; it runs on the blocking pool on a copy.
template <class F>
auto files(const cookie_sync::SyncEnv& env, F fn) {
  return runtime::on_blocking(env.rt.blocking, std::move(fn));
}

template <class T>
using Checked = std::expected<T, KeptLocal>;
using Done = std::expected<void, KeptLocal>;

std::unexpected<KeptLocal> stop(RestoreStep step, std::string message) {
  return std::unexpected(KeptLocal{step, std::move(message), std::nullopt});
}
std::unexpected<KeptLocal> stop(RestoreStep step, account_claim::SyncFailure failure) {
  auto message = failure.message;
  return std::unexpected(KeptLocal{step, std::move(message), std::move(failure)});
}

asio::awaitable<Done> renew_lease(const sync_engine::Coordinator& co, const account_claim::AccountRuntime& runtime,
                                  asio::any_io_executor blocking) {
  auto token = co.token();
  if (!token) co_return stop(RestoreStep::lease, std::move(token.error().message));
  if (auto beat = co_await runtime.heartbeat(blocking, *token); !beat) co_return stop(RestoreStep::lease, beat.error());
  co_return Done{};
}

struct CloudSnapshot {
  std::vector<CookieRecord> cookies;
  std::int64_t version = 0;
};

// The snapshot read (checked as a receipt) and decoded.
asio::awaitable<Checked<CloudSnapshot>> read_snapshot(sync_engine::Coordinator& co,
                                                   const account_claim::AccountRuntime& runtime,
                                                   asio::any_io_executor blocking) {
  auto token = co.token();
  if (!token) co_return stop(RestoreStep::lease, std::move(token.error().message));
  auto snapshot = co_await runtime.snapshot_read(blocking, *token);
  if (!snapshot) co_return stop(RestoreStep::snapshot, snapshot.error());
  const json::Json cookies_value = snapshot->contains("cookies") ? (*snapshot)["cookies"] : json::Json();
  auto decoded = cookie_sync::decode_snapshot_cookies(cookies_value);
  if (!decoded) co_return stop(RestoreStep::snapshot, decoded.error().message);
  const auto version = version_of(*snapshot);
  if (!version) co_return stop(RestoreStep::snapshot, kNoVersion);
  co.receipt(*snapshot);
  co_return CloudSnapshot{std::move(*decoded), *version};
}

// The browser's own jar. A browser known to hold none (`untouched`) is not asked.
asio::awaitable<Checked<std::vector<CookieRecord>>> read_jar(const cookie_sync::SyncEnv& env,
                                                          const cdp::BrowserInstance& instance, bool untouched) {
  std::pair<std::vector<CookieRecord>, std::size_t> jar;
  if (!untouched) {
    auto local_read = co_await cookie_sync::read_instance_cookies(env, instance);
    if (!local_read) co_return stop(RestoreStep::jar, local_read.error().message);
    jar = std::move(*local_read);
  }
  if (jar.second > 0) co_return stop(RestoreStep::jar, kPartitionedBefore);
  co_return std::move(jar.first);
}

// What the device's records say: a cut-off replacement to resume, or the receipt of the
// jar's last confirmed state.
struct DeviceFacts {
  bool resume = false;
  std::optional<account_claim::AccountRuntime::LocalReceipt> receipt;
};

asio::awaitable<Checked<DeviceFacts>> device_facts(const cookie_sync::SyncEnv& env,
                                                const account_claim::AccountRuntime& runtime,
                                                const CloudSnapshot& cloud, const std::vector<CookieRecord>& local) {
  auto resume_check = [runtime, v = cloud.version, cookies = cloud.cookies] {
    return runtime.can_resume_restore(v, cookies);
  };
  auto resume = co_await files(env, std::move(resume_check));
  if (!resume) co_return stop(RestoreStep::decision, resume.error().message);
  DeviceFacts facts{.resume = *resume};
  if (!*resume) {
    auto receipt_read = [runtime, local] { return runtime.local_receipt(local); };
    auto read = co_await files(env, std::move(receipt_read));
    if (!read) co_return stop(RestoreStep::decision, read.error().message);
    facts.receipt = *read;
  }
  co_return facts;
}

// Whether the browser keeps its own jar (true) or takes the cloud's set.
Checked<bool> keeps_local(bool temporary, const DeviceFacts& facts, bool match, const std::vector<CookieRecord>& local,
                       std::int64_t version) {
  if (temporary || facts.resume) return false;
  if (match) return true;
  if (!facts.receipt && !local.empty()) return stop(RestoreStep::decision, kNoReceipt);
  const auto& receipt = facts.receipt;
  auto keep = account_claim::keep_owned_local(version, receipt ? receipt->version : 0,
                                              receipt ? std::optional<bool>(receipt->dirty) : std::nullopt);
  if (!keep) return stop(RestoreStep::decision, keep.error().message);
  return *keep;
}

// The receipt of a replacement is written before the browser is touched, so a crash in
// the middle is recognised at the next start.
asio::awaitable<Done> record_before(const cookie_sync::SyncEnv& env, const account_claim::AccountRuntime& runtime,
                                    const CloudSnapshot& cloud, bool keep_local, bool has_receipt) {
  if (keep_local) {
    if (has_receipt) co_return Done{};
    auto record = [runtime, v = cloud.version] { return runtime.record_local(v, false, nullptr); };
    if (auto done = co_await files(env, std::move(record)); !done) {
      co_return stop(RestoreStep::preparation, done.error().message);
    }
    co_return Done{};
  }
  auto record = [runtime, v = cloud.version, cookies = cloud.cookies] { return runtime.record_local(v, true, &cookies); };
  if (auto done = co_await files(env, std::move(record)); !done) {
    co_return stop(RestoreStep::preparation, done.error().message);
  }
  co_return Done{};
}

struct Replacement {
  cookie_sync::SnapshotRestore undo;
  bool replaced = false;
  // The jar as read after the last write to it, for the confirmation to prove.
  std::optional<std::pair<std::vector<CookieRecord>, std::size_t>> after;
};

// Replacement with a verified rollback. The jar read before is still the browser's (only
// local files were written since): it decides whether anything is replaced and is what a
// rollback puts back. After a replacement the jar is read once, and that one read both
// checks the replacement and is what the confirmation proves.
asio::awaitable<Checked<Replacement>> replace_verified(const cookie_sync::SyncEnv& env,
                                                    const cdp::BrowserInstance& instance,
                                                    const std::vector<CookieRecord>& target,
                                                    const std::vector<CookieRecord>& local, bool untouched) {
  Replacement out;
  if (untouched) out.after.emplace();
  if (cookie_sync::restored_matches(cookie_sync::restorable_cookies(target, env.clock->now_ms()), local)) {
    co_return out;
  }
  out.undo.previous = local;
  bool took = false;
  auto put = co_await cookie_sync::replace_cookie_jar(env, instance,
                                                      cookie_sync::restorable_cookies(target, env.clock->now_ms()));
  if (put) {
    auto check = co_await cookie_sync::read_instance_cookies(env, instance);
    // A mismatch is "Cookie 替换校验失败", never reported past the rollback.
    took = check && check->second == 0 &&
           cookie_sync::restored_matches(cookie_sync::restorable_cookies(target, env.clock->now_ms()), check->first);
    if (took) out.after = std::move(*check);
  }
  if (!took) {
    auto back = co_await out.undo.rollback(env, instance);
    co_return stop(RestoreStep::replacement, back ? kRolledBack : kRollbackUnconfirmed);
  }
  out.replaced = true;
  co_return out;
}

// Binding and confirmation; a jar the cloud does not confirm is put back.
asio::awaitable<Done> confirm(sync_engine::Coordinator& co, const cookie_sync::SyncEnv& env,
                              const cdp::BrowserInstance& instance, const std::vector<CookieRecord>& target,
                              std::int64_t version, Replacement replacement) {
  co.bind_instance(instance);
  auto confirmed = co_await co.confirm_snapshot(target, version, replacement.replaced, std::move(replacement.after));
  if (confirmed) co_return Done{};
  auto back = co_await replacement.undo.rollback(env, instance);
  if (!back) co_return stop(RestoreStep::confirmation, kConfirmRollbackUnconfirmed);
  co_return stop(RestoreStep::confirmation, confirmed.error().message);
}

// The receipt of the confirmed jar, or the cloud baseline a kept jar is published against.
asio::awaitable<Done> record_after(sync_engine::Coordinator& co, const cookie_sync::SyncEnv& env,
                                   const account_claim::AccountRuntime& runtime, const CloudSnapshot& cloud,
                                   std::vector<CookieRecord> target, bool keep_local, bool match) {
  if (keep_local && !match) {
    co_await co.retain_cloud_baseline(cloud.cookies);
    co.mark_local();
    co_return Done{};
  }
  auto record = [runtime, v = cloud.version, target = std::move(target)] { return runtime.record_local(v, false, &target); };
  if (auto done = co_await files(env, std::move(record)); !done) co_return stop(RestoreStep::receipt, done.error().message);
  co_return Done{};
}

asio::awaitable<Done> restore_session(account_claim::AccountRuntime runtime, std::shared_ptr<sync_engine::Coordinator> co,
                                      cdp::BrowserInstance instance, bool temporary, bool jar_unopened) {
  const cookie_sync::SyncEnv env = co->env();
  const auto blocking = env.rt.blocking;
  if (auto renewed = co_await renew_lease(*co, runtime, blocking); !renewed) co_return renewed;
  auto cloud = co_await read_snapshot(*co, runtime, blocking);
  if (!cloud) co_return std::unexpected(std::move(cloud.error()));
  // A temporary browser never receives the account's cloud cookies.
  if (temporary) cloud->cookies.clear();

  // A browser started without a cookie database holds none, and with nothing of the
  // cloud's to put in, its cookie store is left alone: that empty jar also serves the
  // confirmation below.
  const bool untouched = jar_unopened && cookie_sync::restorable_cookies(cloud->cookies, env.clock->now_ms()).empty();
  auto local = co_await read_jar(env, instance, untouched);
  if (!local) co_return std::unexpected(std::move(local.error()));
  auto facts = co_await device_facts(env, runtime, *cloud, *local);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  // Nothing has written to the browser since its jar was read: that read answers
  // whether it already holds the cloud's set (it holds no partitioned cookie).
  const bool match =
      cookie_sync::restored_matches(cookie_sync::restorable_cookies(cloud->cookies, env.clock->now_ms()), *local);
  auto keep_local = keeps_local(temporary, *facts, match, *local, cloud->version);
  if (!keep_local) co_return std::unexpected(std::move(keep_local.error()));

  const std::vector<CookieRecord> target = *keep_local ? *local : cloud->cookies;
  if (auto ready = co_await record_before(env, runtime, *cloud, *keep_local, facts->receipt.has_value()); !ready) {
    co_return ready;
  }
  auto replacement = co_await replace_verified(env, instance, target, *local, untouched);
  if (!replacement) co_return std::unexpected(std::move(replacement.error()));
  if (auto confirmed = co_await confirm(*co, env, instance, target, cloud->version, std::move(*replacement));
      !confirmed) {
    co_return confirmed;
  }
  if (auto recorded = co_await record_after(*co, env, runtime, *cloud, target, *keep_local, match); !recorded) {
    co_return recorded;
  }
  co_return co_await renew_lease(*co, runtime, blocking);
}

}  // namespace

asio::awaitable<std::optional<KeptLocal>> prepare_browser_session(account_claim::AccountRuntime runtime,
                                                                 std::shared_ptr<sync_engine::Coordinator> co,
                                                                 cdp::BrowserInstance instance, bool temporary,
                                                                 bool jar_unopened) {
  auto restored = co_await restore_session(std::move(runtime), std::move(co), std::move(instance), temporary,
                                           jar_unopened);
  if (restored) co_return std::nullopt;
  co_return std::move(restored.error());
}

bool cookie_store_absent(const std::filesystem::path& user_data_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(user_data_dir, ec)) return !ec;
  fs::directory_iterator it(user_data_dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (!it->is_directory(ec)) continue;
    for (const fs::path& db : {it->path() / "Cookies", it->path() / "Network" / "Cookies"}) {
      const bool there = fs::exists(db, ec);
      if (ec || there) return false;
    }
  }
  return !ec;
}

std::string kept_local_sentence(const KeptLocal& kept) {
  std::string_view step = "云端会话恢复";
  switch (kept.step) {
    case RestoreStep::lease: step = "续期账号运行租约"; break;
    case RestoreStep::snapshot: step = "读取云端会话"; break;
    case RestoreStep::jar: step = "读取浏览器 Cookie"; break;
    case RestoreStep::decision: step = "核对本机同步记录"; break;
    case RestoreStep::preparation: step = "写入恢复前记录"; break;
    case RestoreStep::replacement: step = "替换浏览器 Cookie"; break;
    case RestoreStep::confirmation: step = "确认云端会话"; break;
    case RestoreStep::receipt: step = "写入会话回执"; break;
  }
  std::string out = fmt::format("云端会话未恢复（{}）：{}", step, kept.message);
  if (kept.cloud && kept.cloud->status != 0) {
    out += fmt::format("（云端答复 HTTP {}{}{}）", kept.cloud->status, kept.cloud->code.empty() ? "" : " ",
                       kept.cloud->code);
  }
  return out;
}

}  // namespace vorlix::launch
