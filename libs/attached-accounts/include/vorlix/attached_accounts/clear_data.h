#pragma once
// Removing what an attached account left in its parent's browser, for the domains the
// cloud authorised: its cookies (also from the parent profile's stored cookies, in step
// with the parent's sync), its site storage, or the whole HTTP cache.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/attached_accounts/cloud.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::sync_engine {
class Registry;
}

namespace vorlix::attached_accounts {

inline constexpr char kSiteStorageTypes[] = "local_storage,indexeddb,cache_storage,service_workers,file_systems,websql";

struct ClearEnv {
  runtime::RunTime rt;
  CloudAccess access;
  sync_engine::Registry* sync = nullptr;  // the app's; null: no parent coordinator is asked
};

struct ClearInputs {
  std::string parent_id;
  std::uint16_t cdp_port = 0;
  std::string kind;         // "cookies", "siteStorage", "httpCache"
  json::Json scope;         // the cloud's authorisation: domains, profileId, operationId
  browser_registry::BrowserState parent;  // the parent's state.json entry (temporary)
  std::string base;
  std::string jwt;
};

boost::asio::awaitable<Status> clear_browser_data(ClearEnv env, ClearInputs in);

}  // namespace vorlix::attached_accounts
