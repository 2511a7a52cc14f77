#pragma once
// An attached account: a second seller account opened, under a cloud grant, in a new
// tab of its parent account's running browser. `open_attached_tab` checks everything
// the guard needs, holds the account's cookie domains back from the parent's uploads,
// opens the sign-in page, starts the guard and then fills the sign-in fields of the
// tab's allowed frames for about half a minute, each time in an isolated world. The
// guard keeps the grant alive and, when it ends, removes the account's cookies and site
// data from the parent's browser.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/attached_accounts/cloud.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/runtime/waits.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::sync_engine {
class Registry;
}

namespace vorlix::attached_accounts {

inline constexpr char kIsolatedWorld[] = "VorlixAttachedAccount";
inline constexpr char kValuesMarker[] = "/*VORLIX_VALUES*/";
inline constexpr char kOneTimeCodeSelector[] = R"(input[name="totpPin"],input[autocomplete="one-time-code"])";

// The fill expression with the values object (compact JSON) in place of the marker.
std::string fill_script(std::string_view values_json);
// The authenticator-page check for the origins (JSON array text).
std::string authenticator_check(std::string_view origins_json);

// The `id` of each node's `frame` that is a string, each node before its children.
void collect_frames(const json::Json& node, std::vector<std::string>& out);

// The new tab's WebSocket address, when the target description carries one as text.
std::optional<std::string> tab_socket(const json::Json* target);

// Times of the fill and of the guard; tests shorten them or move the clock by hand.
struct AttachedTiming {
  std::shared_ptr<runtime::WallClock> clock = runtime::system_wall_clock();
  int passes = 30;
  std::chrono::milliseconds pass_gap{std::chrono::seconds(1)};
  std::chrono::milliseconds heartbeat_every{std::chrono::seconds(10)};
  std::chrono::milliseconds heartbeat_grace{std::chrono::seconds(90)};  // cleanup at or after this without success
  std::chrono::milliseconds guard_request_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds command_request_limit{std::chrono::seconds(20)};
};

// The guards of the attached tabs the app opened, each running in the group's task
// until its grant ends or the app ends it. Owned by the app; ended on its way out.
class AttachedGuards {
 public:
  AttachedGuards();
  // Ends the guards that still run (bounded, see `end_all`).
  ~AttachedGuards();
  AttachedGuards(const AttachedGuards&) = delete;
  AttachedGuards& operator=(const AttachedGuards&) = delete;

  // Ends every running guard now, each cleaning up first, and waits at most `limit`
  // until they have; a guard still running then is cancelled. No guard starts any
  // more. Blocking: the app calls it on its way out, before its run time stops.
  void end_all(std::chrono::milliseconds limit);
  std::size_t running() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct AttachedEnv {
  runtime::RunTime rt;
  CloudAccess access;
  AttachedTiming timing;
  sync_engine::Registry* sync = nullptr;  // the app's; null: no parent coordinator is asked
  AttachedGuards* guards = nullptr;       // the app's; required to open a tab
  // Told when a guard has finished (tests wait on it); called from the guard's task.
  std::function<void(const std::string& outcome)> guard_done;
};

// What the open command hands over.
struct AttachedInputs {
  std::string parent_id;
  browser_registry::BrowserState parent;  // the parent's state.json entry
  std::uint16_t cdp_port = 0;
  std::string session_id;
  json::Json grant;        // reply of /open
  json::Json credentials;  // reply of /consume
  cloud_client::Endpoint link;  // {base}/seller/shops/{parent}/account-links/{link}
  std::string base;
  std::string jwt;
};

// true when at least one input was filled in some frame and pass; false when none was.
boost::asio::awaitable<Result<bool>> open_attached_tab(AttachedEnv env, AttachedInputs in);

}  // namespace vorlix::attached_accounts
