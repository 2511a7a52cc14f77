#pragma once
// The front end's commands for attached accounts, clearing account data in a parent's
// browser, bringing an account's browser to the front and the account guard.

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"

namespace vorlix::desktop {

TaskBody open_attached_account(const cloud_client::Settings& cloud);
TaskBody clear_account_browser_data(const cloud_client::Settings& cloud);
TaskBody focus_account_browser();
TaskBody start_account_guard(const cloud_client::Settings& cloud);

}  // namespace vorlix::desktop
