#include "vorlix/signin_page/key_codes.h"

#include <array>
#include <utility>

namespace vorlix::signin_page {

std::int32_t map_key_to_windows(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::int32_t>, 22> kTable = {{
      {"a", 65},         {"A", 65},       {"c", 67},        {"C", 67},          {"v", 86},
      {"V", 86},         {"x", 88},       {"X", 88},        {"Tab", 9},         {"Enter", 13},
      {"Backspace", 8},  {"Esc", 27},     {"Escape", 27},   {"PageUp", 33},     {"PageDown", 34},
      {"End", 35},       {"Home", 36},    {"ArrowLeft", 37}, {"ArrowUp", 38},   {"ArrowRight", 39},
      {"ArrowDown", 40}, {"Delete", 46},
  }};
  for (const auto& [name, code] : kTable) {
    if (name == key) return code;
  }
  return 0;
}

}  // namespace vorlix::signin_page
