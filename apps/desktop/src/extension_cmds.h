#pragma once
// The front end's extension commands: installing a profile's extensions and moving its
// extension data to and from the cloud.

#include "dispatcher.h"

namespace vorlix::desktop {

TaskBody sync_profile_extensions();
TaskBody archive_profile_extensions_cas();
TaskBody restore_profile_extensions_cas();
TaskBody archive_profile_extensions_monolithic();
TaskBody restore_profile_extensions_monolithic();

// Record readers for the commands' `params`, so a bad record is refused before any body runs.
RecordReader sync_extensions_params_reader();
RecordReader archive_params_reader(std::string_view struct_name);

}  // namespace vorlix::desktop
