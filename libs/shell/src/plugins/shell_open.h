#pragma once
// What the shell plugin may open, and how it starts the opener.

#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::shell::plugins::shell_open {

inline constexpr char kNotAllowed[] = "failed to open: the URL is not allowed by the open scope";

// Web, mail and phone addresses only: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool allowed(std::string_view target);

// Starts the opener (xdg-open, or `with` when it names a known opener) on `target`,
// detached from the app: its own process group, no input, output discarded, and
// reaped by GLib's child watch on the main loop when it ends.
Status open(const std::string& target, const std::optional<std::string>& with);

}  // namespace vorlix::shell::plugins::shell_open
