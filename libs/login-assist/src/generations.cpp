#include "vorlix/login_assist/generations.h"

#include "counter_map.h"

namespace vorlix::login_assist {
namespace {

static_assert(std::string_view(kAssistLockUnavailable) == detail::kLockUnavailable);

// Created on first use and kept until exit.
detail::CounterMap& generations() {
  static auto* instance = new detail::CounterMap();
  return *instance;
}

detail::CounterMap& refresh_generations() {
  static auto* instance = new detail::CounterMap();
  return *instance;
}

Status done(const Result<std::uint64_t>& value) {
  if (!value) return std::unexpected(value.error());
  return {};
}

}  // namespace

Status cancel_login_assist(std::string_view shop_id, const AssistanceState& set_state) {
  // Before the counter lock and whatever happens to it: the front end must see the stop.
  if (set_state) set_state(shop_id, "stopped", std::nullopt);
  return done(generations().increment(shop_id));
}

Status refresh_login_assist_cmd(std::string_view shop_id) { return done(refresh_generations().increment(shop_id)); }

Result<std::uint64_t> stop_generation(std::string_view shop_id) { return generations().read(shop_id); }

Result<std::uint64_t> refresh_generation(std::string_view shop_id) { return refresh_generations().read(shop_id); }

}  // namespace vorlix::login_assist
