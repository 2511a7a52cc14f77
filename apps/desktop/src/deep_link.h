#pragma once
// Links the app is started with: the browser's sign-in hand-back
// (vorlix-seller://sso/result?...) and a hand-off ticket from another window.

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::desktop {

// The raw, still-encoded query of vorlix-seller://sso/result?...; nothing for any
// other link, or when the link has no '?'. An empty query ("...result?") is "".
std::optional<std::string> parse_sso_result_query(std::string_view url);

// A ticket is exactly 40 ASCII hex digits, either case.
bool is_handoff_ticket(std::string_view text);

// The ticket from a link's first valid "ticket" query pair, else from
// "--handoff=<ticket>" or a bare ticket. Case is kept.
std::optional<std::string> parse_handoff_ticket(std::string_view arg);

}  // namespace vorlix::desktop
