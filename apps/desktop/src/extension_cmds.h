#pragma once
// The front end's extension commands: installing a profile's extensions and moving its
// extension data to and from the cloud.

#include <functional>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/extensions/install.h"

namespace vorlix::desktop {

TaskBody sync_profile_extensions(const cloud_client::Settings& cloud);
TaskBody archive_profile_extensions_cas(const cloud_client::Settings& cloud);
TaskBody restore_profile_extensions_cas(const cloud_client::Settings& cloud);
TaskBody archive_profile_extensions_monolithic(const cloud_client::Settings& cloud);
TaskBody restore_profile_extensions_monolithic(const cloud_client::Settings& cloud);

// Sends a run's progress to every window as "extension-sync-progress", from the main
// thread. It holds the app weakly: a download may still report after the app has gone.
std::function<void(const extensions::ProgressEvent&)> extension_progress_sender(shell::App& app);

// Record readers for the commands' `params`, so a bad record is refused before any body runs.
RecordReader sync_extensions_params_reader();
RecordReader archive_params_reader(std::string_view struct_name);

}  // namespace vorlix::desktop
