#pragma once
// WebDriver's access to the app's windows: allowed only when the context asks for it.

#include <webkit2/webkit2.h>

namespace vorlix::shell::detail {

class AppImpl;

// Allows automation sessions on `context`. Each session is told the app's name and
// version and drives the first window's view (created for automation). Returns the
// signal connection that stop_automation undoes.
gulong allow_automation(WebKitWebContext* context, AppImpl& app);
void stop_automation(WebKitWebContext* context, gulong connection);

}  // namespace vorlix::shell::detail
