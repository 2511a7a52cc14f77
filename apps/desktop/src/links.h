#pragma once
// What happens to SSO results and hand-off tickets that arrive from outside: they
// are queued for the front end, announced when it is listening, and the main window
// comes forward.

#include <string>
#include <vector>

#include "app_state.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/app.h"

namespace vorlix::desktop {

inline constexpr char kSsoResultEvent[] = "sso-result";
inline constexpr char kHandoffEvent[] = "launcher-handoff";
// Other links of the app's own scheme (shop links) go to the page as the deep-link
// facility announces them: a list of URL texts, which the page checks itself.
inline constexpr char kDeepLinkEvent[] = "deep-link://new-url";

// Shows, un-minimises and focuses the main window, dropping each call's error.
void bring_main_forward(shell::App& app);

void emit_sso_result_query(shell::App& app, PendingSsoResults& queue, std::string query, bool emit);
void emit_handoff_ticket(shell::App& app, PendingHandoffTickets& queue, std::string ticket, bool emit);

// Links while the program runs (a JSON array of URL strings) and at start-up.
void handle_open_urls(shell::App& app, const json::Json& urls);
void queue_start_links(shell::App& app, const std::vector<std::string>& urls);

// A second launch hands over its argument list (program path first).
void handle_second_launch(shell::App& app, const std::vector<std::string>& args);

}  // namespace vorlix::desktop
