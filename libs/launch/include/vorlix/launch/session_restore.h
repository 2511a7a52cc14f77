#pragma once
// The cloud session restore of a freshly started, bound account browser: does the
// browser take the cloud snapshot's cookies or keep its own, and is the result
// confirmed. It never fails a launch: nothing means the browser holds the confirmed
// session; a `KeptLocal` means the browser keeps its local session and the caller puts
// the coordinator into local mode with its sentence (`kept_local_sentence`).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/account_claim/failure.h"
#include "vorlix/sync_engine/coordinator.h"

namespace vorlix::launch {

// The step of the restore that stopped it.
enum class RestoreStep {
  lease,         // the claim's lease could not be renewed, before or after the restore
  snapshot,      // the cloud snapshot could not be read, decoded, or carries no usable version
  jar,           // the browser's jar could not be read, or holds partitioned cookies
  decision,      // the device's records refuse both the cloud's set and the local jar
  preparation,   // the receipt that must precede a replacement could not be written
  replacement,   // the browser did not take the cloud's set; the jar was (or was not) put back
  confirmation,  // the cloud did not confirm the browser's jar
  receipt,       // the confirmed jar's receipt could not be written
};

struct KeptLocal {
  RestoreStep step;
  std::string message;  // the reason the coordinator records for its local mode
  // The claim's own failure when a cloud call stopped the restore, kind and status kept.
  std::optional<account_claim::SyncFailure> cloud;
};

// What the person reads of a kept local session: the restore's step that stopped, the
// reason, and the cloud's answer (its HTTP status and code) when the cloud refused.
std::string kept_local_sentence(const KeptLocal& kept);

// `jar_unopened`: the browser was started on a profile without a cookie database, so
// its jar is known to be empty; with nothing in the cloud to restore, the browser's
// cookie store is then not asked at all (its first load is the slowest step of a
// fresh start on a busy machine).
boost::asio::awaitable<std::optional<KeptLocal>> prepare_browser_session(
    account_claim::AccountRuntime runtime, std::shared_ptr<sync_engine::Coordinator> coordinator,
    cdp::BrowserInstance instance, bool temporary, bool jar_unopened);

// Whether a chromium user-data directory holds no cookie database in any of its
// profiles (the profile's "Cookies", or "Network/Cookies" in newer layouts). A
// directory that cannot be listed counts as holding one.
bool cookie_store_absent(const std::filesystem::path& user_data_dir);

}  // namespace vorlix::launch
