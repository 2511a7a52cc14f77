#pragma once
// The front end's commands for attached accounts, clearing account data in a parent's
// browser, bringing an account's browser to the front and the account guard.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::desktop {

TaskBody open_attached_account(const cloud_client::Settings& cloud);
TaskBody clear_account_browser_data(const cloud_client::Settings& cloud);
TaskBody focus_account_browser();
TaskBody start_account_guard(const cloud_client::Settings& cloud);

// The account guard of `start_account_guard_cmd`, for other commands that start one.
boost::asio::awaitable<Status> guard_account(runtime::RunTime rt, cloud_client::Endpoint production,
                                             std::string account_id, std::string base, std::string jwt);

}  // namespace vorlix::desktop
