/*
 * Counts stops and refreshes of the login assistant per shop, in two separate maps. A reader who
 * keeps a value and later finds a different one knows that a stop or refresh came in between. A
 * map broken by an earlier exception refuses both reads and increments, and that failure is passed
 * on.
 */
#include "vorlix/login_work/generations.h"

#include "counter_map.h"

namespace vorlix::login_work {
namespace {

// The map's refusal text reaches callers unchanged, so it must equal the public constant.
static_assert(std::string_view(kAssistLockUnavailable) == detail::kLockUnavailable);

Status done(const Result<std::uint64_t>& value) {
  if (!value) return std::unexpected(value.error());
  return {};
}

}  // namespace

AssistGenerations::AssistGenerations()
    : stops_(std::make_shared<detail::CounterMap>()), refreshes_(std::make_shared<detail::CounterMap>()) {}

Status cancel_login_assist(const AssistGenerations& generations, std::string_view shop_id,
                           const AssistanceState& set_state) {
  // Before the counter lock and whatever happens to it: the front end must see the stop.
  if (set_state) set_state(shop_id, "stopped", std::nullopt);
  return done(generations.stops_->increment(shop_id));
}

Status refresh_login_assist_cmd(const AssistGenerations& generations, std::string_view shop_id) {
  return done(generations.refreshes_->increment(shop_id));
}

// A shop not counted yet reads as 0.
Result<std::uint64_t> stop_generation(const AssistGenerations& generations, std::string_view shop_id) {
  return generations.stops_->read(shop_id);
}

Result<std::uint64_t> refresh_generation(const AssistGenerations& generations, std::string_view shop_id) {
  return generations.refreshes_->read(shop_id);
}

}  // namespace vorlix::login_work
