#include "vorlix/signin_page/key_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace vorlix::signin_page {
namespace {

struct Case {
  std::string_view key;
  std::int32_t code;
};

constexpr Case kCases[] = {
    {"a", 65},          {"A", 65},         {"c", 67},           {"C", 67},
    {"v", 86},          {"V", 86},         {"x", 88},           {"X", 88},
    {"Tab", 9},         {"Enter", 13},     {"Backspace", 8},    {"Esc", 27},
    {"Escape", 27},     {"PageUp", 33},    {"PageDown", 34},    {"End", 35},
    {"Home", 36},       {"ArrowLeft", 37}, {"ArrowUp", 38},     {"ArrowRight", 39},
    {"ArrowDown", 40},  {"Delete", 46},
    // Names compare exactly; only the four letters ignore case.
    {"enter", 0},       {"ENTER", 0},      {"escape", 0},       {"tab", 0},
    {"b", 0},           {"Z", 0},          {"", 0},             {" Enter", 0},
    {"Control", 0},     {"Ctrl+A", 0},     {"F5", 0},           {"Space", 0},
};

TEST(MapKeyToWindows, Table) {
  for (const auto& c : kCases) EXPECT_EQ(map_key_to_windows(c.key), c.code) << '"' << c.key << '"';
}

}  // namespace
}  // namespace vorlix::signin_page
