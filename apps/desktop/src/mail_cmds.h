#pragma once
// The mail-pull commands: the front end starts the loop at sign-in and stops it at
// sign-out.

#include "commands.h"
#include "dispatcher.h"

namespace vorlix::desktop {

TaskBody start_mail_pull_loop(const CommandServices& services);
TaskBody stop_mail_pull_loop();

}  // namespace vorlix::desktop
