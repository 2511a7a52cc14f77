#pragma once
// The front end's commands for attached accounts, clearing account data in a parent's
// browser, bringing an account's browser to the front and the account guard.

#include "dispatcher.h"

namespace vorlix::desktop {

TaskBody open_attached_account();
TaskBody clear_account_browser_data();
TaskBody focus_account_browser();
TaskBody start_account_guard();

}  // namespace vorlix::desktop
