#include "vorlix/launch/session_restore.h"

#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlix/cookie_sync/restore.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
using cookie_sync::CookieRecord;
using Reason = std::optional<std::string>;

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

}  // namespace

asio::awaitable<std::optional<std::string>> prepare_browser_session(account_claim::AccountRuntime runtime,
                                                                   std::shared_ptr<sync_engine::Coordinator> co,
                                                                   cdp::BrowserInstance instance, bool temporary,
                                                                   bool jar_unopened) {
  const cookie_sync::SyncEnv env = co->env();
  const auto blocking = env.rt.blocking;

  // 1. Lease renewal.
  auto token = co->token();
  if (!token) co_return token.error().message;
  if (auto beat = co_await runtime.heartbeat(blocking, *token); !beat) co_return beat.error().message;

  // 2-3. Snapshot read (checked as a receipt) and decode.
  token = co->token();
  if (!token) co_return token.error().message;
  auto snapshot = co_await runtime.snapshot_read(blocking, *token);
  if (!snapshot) co_return snapshot.error().message;
  const json::Json cookies_value = snapshot->contains("cookies") ? (*snapshot)["cookies"] : json::Json();
  auto decoded = cookie_sync::decode_snapshot_cookies(cookies_value);
  if (!decoded) co_return decoded.error().message;
  const auto version = version_of(*snapshot);
  if (!version) co_return std::string(kNoVersion);
  std::vector<CookieRecord> cloud = std::move(*decoded);
  co->receipt(*snapshot);

  // 4. A temporary browser never receives the account's cloud cookies.
  if (temporary) cloud.clear();

  // 5. The browser's own jar. A browser started without a cookie database holds none,
  // and with nothing of the cloud's to put in, its cookie store is left alone: that
  // empty jar also serves the confirmation below.
  const bool untouched = jar_unopened && cookie_sync::restorable_cookies(cloud, env.clock->now_ms()).empty();
  std::pair<std::vector<CookieRecord>, std::size_t> jar;
  if (!untouched) {
    auto local_read = co_await cookie_sync::read_instance_cookies(env, instance);
    if (!local_read) co_return local_read.error().message;
    jar = std::move(*local_read);
  }
  if (jar.second > 0) co_return std::string(kPartitionedBefore);
  const std::vector<CookieRecord> local = std::move(jar.first);

  // 6. Facts.
  auto resume_check = [runtime, v = *version, cloud] { return runtime.can_resume_restore(v, cloud); };
  auto resume = co_await files(env, std::move(resume_check));
  if (!resume) co_return resume.error().message;
  std::optional<account_claim::AccountRuntime::LocalReceipt> receipt;
  if (!*resume) {
    auto receipt_read = [runtime, local] { return runtime.local_receipt(local); };
    auto read = co_await files(env, std::move(receipt_read));
    if (!read) co_return read.error().message;
    receipt = *read;
  }
  // Nothing has written to the browser since its jar was read: that read answers
  // whether it already holds the cloud's set (it holds no partitioned cookie).
  const bool match = cookie_sync::restored_matches(cookie_sync::restorable_cookies(cloud, env.clock->now_ms()), local);

  // 7. Decision.
  bool keep_local = false;
  if (temporary || *resume) {
    keep_local = false;
  } else if (match) {
    keep_local = true;
  } else if (!receipt && !local.empty()) {
    co_return std::string(kNoReceipt);
  } else {
    auto keep = account_claim::keep_owned_local(*version, receipt ? receipt->version : 0,
                                              receipt ? std::optional<bool>(receipt->dirty) : std::nullopt);
    if (!keep) co_return keep.error().message;
    keep_local = *keep;
  }

  // 8. Preparation: the receipt of a replacement is written before the browser is
  // touched, so a crash in the middle is recognised at the next start.
  const std::vector<CookieRecord> baseline = cloud;
  const std::vector<CookieRecord> target = keep_local ? local : cloud;
  if (keep_local) {
    if (!receipt) {
      auto record = [runtime, v = *version] { return runtime.record_local(v, false, nullptr); };
      if (auto done = co_await files(env, std::move(record)); !done) co_return done.error().message;
    }
  } else {
    auto record = [runtime, v = *version, cloud] { return runtime.record_local(v, true, &cloud); };
    if (auto done = co_await files(env, std::move(record)); !done) co_return done.error().message;
  }

  // 9. Replacement with a verified rollback. The jar read above is still the browser's
  // (only local files were written since): it decides whether anything is replaced and
  // is what a rollback puts back. After a replacement the jar is read once, and that one
  // read both checks the replacement and is what the confirmation proves.
  cookie_sync::SnapshotRestore undo;
  bool replaced = false;
  std::optional<std::pair<std::vector<CookieRecord>, std::size_t>> after;
  if (untouched) after.emplace();
  if (!cookie_sync::restored_matches(cookie_sync::restorable_cookies(target, env.clock->now_ms()), local)) {
    undo.previous = local;
    bool took = false;
    auto put = co_await cookie_sync::replace_cookie_jar(env, instance,
                                                        cookie_sync::restorable_cookies(target, env.clock->now_ms()));
    if (put) {
      auto check = co_await cookie_sync::read_instance_cookies(env, instance);
      // A mismatch is "Cookie 替换校验失败", never reported past the rollback.
      took = check && check->second == 0 &&
             cookie_sync::restored_matches(cookie_sync::restorable_cookies(target, env.clock->now_ms()), check->first);
      if (took) after = std::move(*check);
    }
    if (!took) {
      auto back = co_await undo.rollback(env, instance);
      co_return std::string(back ? kRolledBack : kRollbackUnconfirmed);
    }
    replaced = true;
  }

  // 10-11. Binding and confirmation.
  co->bind_instance(instance);
  if (auto confirmed = co_await co->confirm_snapshot(target, *version, replaced, std::move(after)); !confirmed) {
    auto back = co_await undo.rollback(env, instance);
    if (!back) co_return std::string(kConfirmRollbackUnconfirmed);
    co_return confirmed.error().message;
  }

  // 12. Receipt, or the cloud baseline the kept jar is published against.
  if (!keep_local || match) {
    auto record = [runtime, v = *version, target] { return runtime.record_local(v, false, &target); };
    if (auto done = co_await files(env, std::move(record)); !done) co_return done.error().message;
  } else {
    co_await co->retain_cloud_baseline(baseline);
    co->mark_local();
  }

  // 13. Final lease renewal.
  token = co->token();
  if (!token) co_return token.error().message;
  if (auto beat = co_await runtime.heartbeat(blocking, *token); !beat) co_return beat.error().message;
  co_return std::nullopt;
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

}  // namespace vorlix::launch
