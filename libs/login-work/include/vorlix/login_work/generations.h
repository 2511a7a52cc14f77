#pragma once
// The login assistant's two per-shop counters. The stop generation is bumped by
// everything that must stop a shop's running assistant; an assistant records the value
// when it starts and ends quietly once it differs. The refresh generation is bumped by
// the front end to make a running assistant fetch its login package again.
// Both only count up; a shop without an entry counts 0.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::login_work {

// The one failure of the counter operations: a holder of the counter's lock failed
// while holding it.
inline constexpr char kAssistLockUnavailable[] = "登录辅助锁不可用";

// Records an account's assistance state (the sync status the front end shows). The
// app passes the sync coordinators' registry here; the assistant's own code sits below
// that registry, so it is handed in rather than linked.
using AssistanceState =
    std::function<void(std::string_view account_id, std::string_view state, std::optional<std::string_view> reason)>;

namespace detail {
class CounterMap;
}

// The two counters of every shop, owned by the app. A handle: copies share the same
// counters, so a running assistant keeps a copy of its own.
class AssistGenerations {
 public:
  AssistGenerations();

 private:
  friend Status cancel_login_assist(const AssistGenerations&, std::string_view, const AssistanceState&);
  friend Status refresh_login_assist_cmd(const AssistGenerations&, std::string_view);
  friend Result<std::uint64_t> stop_generation(const AssistGenerations&, std::string_view);
  friend Result<std::uint64_t> refresh_generation(const AssistGenerations&, std::string_view);
  std::shared_ptr<detail::CounterMap> stops_;
  std::shared_ptr<detail::CounterMap> refreshes_;
};

// Sets the shop's assistance state "stopped" (no reason) first and in every case,
// then bumps its stop generation, stopping every assistant of the shop started before.
Status cancel_login_assist(const AssistGenerations& generations, std::string_view shop_id,
                           const AssistanceState& set_state);

// Bumps the shop's refresh generation; the assistance state is left alone.
Status refresh_login_assist_cmd(const AssistGenerations& generations, std::string_view shop_id);

// The current counters, entering the shop at 0 when absent.
Result<std::uint64_t> stop_generation(const AssistGenerations& generations, std::string_view shop_id);
Result<std::uint64_t> refresh_generation(const AssistGenerations& generations, std::string_view shop_id);

}  // namespace vorlix::login_work
