#pragma once
// The front end's passkey commands: the passkey-capable tabs of an account's running
// browser, and one passkey operation on one of them.

#include <functional>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::desktop {

// The app's own: the production API base, the operating system's confirmation (unless
// `confirm` is given), the verified close for the forced stop and the app's one slot.
passkeys::Deps passkey_deps(AccountServices& services, const cloud_client::Endpoint& production,
                            std::function<bool()> confirm = {});

TaskBody account_passkey_targets(const cloud_client::Settings& cloud);
TaskBody manage_account_passkey(const cloud_client::Settings& cloud, std::function<bool()> confirm = {});

}  // namespace vorlix::desktop
