#pragma once
// Key names as the login steps write them, turned into the Windows virtual-key codes
// that DevTools key events carry in `windowsVirtualKeyCode`.

#include <cstdint>
#include <string_view>

namespace vorlix::signin_page {

// "Enter" → 13, "Tab" → 9, "a"/"A" → 65, ...; names compare exactly (only the four
// letters a, c, v, x in either case); 0 for a name not in the table.
std::int32_t map_key_to_windows(std::string_view key);

}  // namespace vorlix::signin_page
