#pragma once
// The test's X server as a person at its keyboard reaches it.

#include <filesystem>
#include <string>

namespace vorlix::desktop::testsupport_x {

// Picks `file` in the app's file dialog titled `title` as a person would: the dialog
// takes the keyboard, Ctrl+L opens its location field, the path is typed and Enter
// chooses it. Empty when the dialog took it and closed; else what went wrong.
std::string choose_in_file_dialog(const std::string& title, const std::filesystem::path& file);

}  // namespace vorlix::desktop::testsupport_x
