#include "account_services.h"

#include <algorithm>

#include "vorlix/log/log.h"

namespace vorlix::desktop {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::shared_ptr<AccountServices> AccountServices::create(runtime::RunTime rt, AccountServicesOptions options) {
  return std::shared_ptr<AccountServices>(new AccountServices(std::move(rt), std::move(options)));
}

AccountServices::AccountServices(runtime::RunTime run_time, AccountServicesOptions options)
    : rt(std::move(run_time)),
      sync(sync_engine::RegistryOptions{
          .revoked = [this](std::string_view account_id) { cancel_login_assist(account_id); },
          .owed_ends_file = std::move(options.owed_claim_ends),
          .cloud = std::move(options.cloud)}),
      launch(sync, launch::LaunchWiring{
                       .confirm_exit =
                           [this](std::string_view owner, std::string_view session_id,
                                  const cloud_client::Endpoint& cloud, std::optional<std::string_view> token) {
                             return exits.confirmed(owner, session_id, cloud, token);
                           },
                       .cancel_login_assist = [this](std::string_view account_id) { cancel_login_assist(account_id); },
                   }) {}

AccountServices::~AccountServices() { (void)close(std::chrono::seconds(10)); }

void AccountServices::cancel_login_assist(std::string_view account_id) {
  auto set_state = [this](std::string_view id, std::string_view state, std::optional<std::string_view> reason) {
    sync.assistance_state(id, state, reason);
  };
  (void)login_work::cancel_login_assist(assist_generations, account_id, set_state);
}

login_assistant::WatcherEnv AccountServices::assist_env() const {
  login_assistant::WatcherEnv env;
  env.rt = rt;
  env.host = login_assistant::registry_host(sync);
  env.generations = assist_generations;
  env.locks = login_locks;
  env.tasks = assistants;
  return env;
}

bool AccountServices::close(std::chrono::milliseconds limit) {
  if (closed_) return idle_;
  closed_ = true;
  const auto deadline = Clock::now() + limit;
  bool idle = true;

  // 1. Guards clean up while the coordinators and the cloud calls still work.
  guards.end_all(left_until(deadline));
  idle = guards.running() == 0 && idle;

  // 2. Assistants.
  assistants->close();
  idle = assistants->wait_idle(left_until(deadline)) && idle;

  // 3. Monitors: cancelled at their next wait; the browsers go on running.
  launch.close();
  idle = launch.wait_idle(left_until(deadline)) && idle;

  // 4. Coordinators: their tasks stop, the claims stay held for the browsers left open.
  sync.close();
  idle = sync.wait_idle(left_until(deadline)) && idle;

  // 5. The app's own background work.
  background->close();
  idle = background->wait_idle(left_until(deadline)) && idle;

  if (!idle) log::error("[shutdown] account services still busy after {} ms", limit.count());
  idle_ = idle;
  return idle;
}

}  // namespace vorlix::desktop
