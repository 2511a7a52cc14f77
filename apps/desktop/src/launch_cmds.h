#pragma once
// The front end's `launch_browser`: one account's browser, started or reused.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/browser_launcher/kind.h"
#include "vorlix/error/error.h"
#include "vorlix/launch/launch_error.h"
#include "vorlix/launch/launch_params.h"
#include "vorlix/launch/results.h"

namespace vorlix::desktop {

TaskBody launch_browser(const cloud_client::Settings& cloud);
// Its body, which the agent launch runs as well: the result, or the failure with the step
// and kind that stopped it and the text the front end receives.
boost::asio::awaitable<launch::LaunchOutcome<launch::LaunchResult>> launch_browser_with(CallContext ctx,
                                                                                        cloud_client::Settings cloud,
                                                                                        launch::LaunchParams params);
// Reads the `params` argument as a LaunchParams.
RecordReader launch_params_reader();

// The app's own browser extension among its resources.
Result<std::filesystem::path> extension_dir(const shell::App& app);

}  // namespace vorlix::desktop
