// How a failed sync step is routed: by its kind alone.

#include "vorlix/account_claim/failure.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vorlix::account_claim {
namespace {

// Each failure the sync meets, with the kind its source gives it: the kind alone decides.
TEST(Routing, EveryClaimClientTextIsRoutedDeliberately) {
  using K = SyncErrc;
  struct Case {
    std::string_view text;
    SyncErrc kind;
    bool revoke;
    bool retryable;
    std::string_view phase;  // of the failure recorded with that retryable value
  };
  const Case cases[] = {
      // transient: retried
      {"账号同步网络中断", K::network, false, true, "error"},
      {"账号同步服务器暂时不可用", K::network, false, true, "error"},
      {"账号同步请求过于频繁，服务暂时不可用，请稍后重试", K::network, false, true, "error"},
      {"账号运行响应无效", K::failed, false, true, "error"},
      {"读取浏览器会话超时", K::failed, false, true, "error"},
      {"同步回执版本异常", K::failed, false, true, "error"},
      {"无法记录上传意图", K::failed, false, true, "error"},
      // an administrator's pause: kept, not retried as an error, not revoked
      {"管理员已暂停账号同步", K::paused, false, false, "admin_paused"},
      {"管理员已暂停账号同步，本地变化已保留", K::paused, false, false, "admin_paused"},
      // refusals no retry can fix: revoked
      {"会话版本冲突，已停止同步", K::claim_lost, true, false, "blocked"},
      {"账号运行租约已失效", K::lease_revoked, true, false, "lease_lost"},
      {"浏览器进程或实例已更换，已停止操作", K::binding_lost, true, false, "binding_conflict"},
      {"账号目录归属已变化，已停止操作", K::binding_lost, true, false, "binding_conflict"},
      {"Cookie 已被其他运行成员修改，本地会话已保留", K::claim_lost, true, false, "blocked"},
      {"浏览器会话与运行成员不匹配，已停止操作", K::claim_lost, true, false, "blocked"},
      {"运行会话已变化，已停止同步", K::claim_lost, true, false, "blocked"},
      {"同步回执账号不匹配", K::claim_lost, true, false, "blocked"},
      {"请升级客户端以使用浏览器归属协议", K::claim_lost, true, false, "blocked"},
      {"服务端尚不支持账号隔离协议", K::claim_lost, true, false, "blocked"},
      {"原设备会话尚未完成同步，请先在原设备完成移交", K::claim_lost, true, false, "blocked"},
      {"恢复状态已变化，请刷新后重新确认", K::claim_lost, true, false, "blocked"},
      // not retried, nothing to revoke
      {"不支持丢弃分区 Cookie，已停止上传", K::blocked, false, false, "blocked"},
      {"登录身份已切换，会话同步已暂停", K::blocked, false, false, "blocked"},
      {"登录已过期，请重新登录客户端", K::blocked, false, false, "blocked"},
      {"请升级并重新启动账号浏览器，不支持旧会话协议", K::blocked, false, false, "blocked"},
  };
  for (const auto& c : cases) {
    auto route = route_sync_failure(c.kind);
    EXPECT_EQ(route.revoke, c.revoke) << c.text;
    EXPECT_EQ(route.retryable, c.retryable) << c.text;
    EXPECT_EQ(failure_phase(c.kind, route.retryable), c.phase) << c.text;
    EXPECT_EQ(network_failure(c.kind), c.kind == K::network) << c.text;
  }
}

// Only a DevTools error that says another browser (or another process) answers at the
// port is a lost binding; any other failure of the browser is a step to retry.
TEST(Routing, DevToolsErrorsLoseTheBindingOnlyWhenAnotherBrowserAnswers) {
  using C = cdp::CdpErrc;
  struct Case {
    cdp::CdpErrc kind;
    SyncErrc expected;
  };
  const Case cases[] = {
      {C::browser_replaced, SyncErrc::binding_lost}, {C::process_unknown, SyncErrc::binding_lost},
      {C::process_foreign, SyncErrc::binding_lost},  {C::browser_not_ready, SyncErrc::failed},
      {C::timeout, SyncErrc::failed},                {C::connect, SyncErrc::failed},
      {C::page_not_ready, SyncErrc::failed},         {C::uuid_invalid, SyncErrc::failed},
  };
  for (const auto& c : cases) {
    const cdp::CdpError error{c.kind, "", "", ""};
    const auto failure = failure_of(error);
    EXPECT_EQ(failure.kind, c.expected) << error.message();
    EXPECT_EQ(failure.message, error.message());
  }
}

}  // namespace
}  // namespace vorlix::account_claim
