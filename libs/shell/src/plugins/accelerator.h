/*
 * The text is split at plus signs, the leading parts are looked up as modifiers and OR-ed into one
 * mask, and the last part is looked up as a key value. The helpers report a miss as an empty list
 * or 0, which parse_accelerator turns into an error quoting the whole text, so a partly understood
 * shortcut is refused. Nothing is kept between calls but a constant table of key names.
 */
#pragma once
// Keyboard shortcuts as the page writes them ("CmdOrCtrl+Shift+S", "Alt+F4") turned
// into GTK's key and modifiers.

#include <gdk/gdk.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/text/ascii.h"

namespace vorlix::shell::plugins::menus {

// Equality compares the resolved values, so "Cmd+S" and "ctrl+s" parse to equal accelerators.
struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
  bool operator==(const Accelerator&) const = default;
};

namespace accelerator_detail {

// The parts between "+"; a "+" right after another one is the plus key itself. The
// last part is the key; none when the text ends without one.
inline std::vector<std::string> parts_of(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plus separates only when a part has been collected. In "Ctrl++" the first one ends "Ctrl"
    // and the second, finding the part empty, becomes the key "+".
    if (text[i] == '+' && !part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
    } else if (text[i] != ' ') {
      part += text[i];
    }
  }
  // "Ctrl+" ends here with nothing after the separator, as does empty text.
  if (part.empty()) return {};
  parts.push_back(std::move(part));
  return parts;
}

// GDK's mask of a modifier's name; 0 for a name that is no modifier.
inline int modifier_mask(const std::string& part) {
  const std::string name = text::ascii_lower(part);
  if (name == "cmd" || name == "command" || name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" ||
      name == "control") {
    return GDK_CONTROL_MASK;
  }
  if (name == "alt" || name == "option") return GDK_MOD1_MASK;
  if (name == "shift") return GDK_SHIFT_MASK;
  if (name == "super" || name == "meta") return GDK_SUPER_MASK;
  return 0;
}

// GDK's key value of a key's name ("S", "F4", "PageUp", ","); 0 for an unknown key.
inline guint key_value(const std::string& key) {
  const std::string name = text::ascii_lower(key);
  static const std::pair<std::string_view, guint> kNamed[] = {
      {"space", GDK_KEY_space},
      {"tab", GDK_KEY_Tab},
      {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},
      {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace},
      {"delete", GDK_KEY_Delete},
      {"del", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},
      {"up", GDK_KEY_Up},
      {"arrowup", GDK_KEY_Up},
      {"down", GDK_KEY_Down},
      {"arrowdown", GDK_KEY_Down},
      {"left", GDK_KEY_Left},
      {"arrowleft", GDK_KEY_Left},
      {"right", GDK_KEY_Right},
      {"arrowright", GDK_KEY_Right},
      {"plus", GDK_KEY_plus},
      {"minus", GDK_KEY_minus},
      {"equal", GDK_KEY_equal},
      {"comma", GDK_KEY_comma},
      {"period", GDK_KEY_period},
      {"slash", GDK_KEY_slash},
      {"backslash", GDK_KEY_backslash},
      {"semicolon", GDK_KEY_semicolon},
      {"quote", GDK_KEY_apostrophe},
      {"backquote", GDK_KEY_grave},
      {"bracketleft", GDK_KEY_bracketleft},
      {"bracketright", GDK_KEY_bracketright},
  };
  if (auto it = std::ranges::find(kNamed, std::string_view(name), &std::pair<std::string_view, guint>::first);
      it != std::end(kNamed)) {
    return it->second;
  }
  if (key.size() == 1 && (text::is_ascii_alpha(key[0]) || text::is_ascii_digit(key[0]))) {
    // Letters are lowered, so "S" and "s" give the same key; Shift counts only when written as a
    // modifier.
    return gdk_unicode_to_keyval(static_cast<guint32>(text::ascii_lower(key[0])));
  }
  if (key.size() == 1 && std::ispunct(static_cast<unsigned char>(key[0]))) {
    return gdk_unicode_to_keyval(static_cast<guint32>(key[0]));
  }
  // The length and digit checks come first so that stoi sees one or two digits and cannot throw.
  // "F0" and "F25" fail the range and fall through to 0.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::ranges::all_of(name.substr(1), [](char c) { return text::is_ascii_digit(c); }) &&
      std::stoi(name.substr(1)) >= 1 && std::stoi(name.substr(1)) <= 24) {
    // GDK numbers the function keys consecutively: F5 is GDK_KEY_F1 + 4.
    return GDK_KEY_F1 + static_cast<guint>(std::stoi(name.substr(1)) - 1);
  }
  return 0;
}

}  // namespace accelerator_detail

inline Result<Accelerator> parse_accelerator(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return fail("invalid accelerator `" + std::string(text) + "`: " + std::string(why));
  };
  const auto parts = accelerator_detail::parts_of(text);
  if (parts.empty()) return invalid("no key");
  Accelerator out;
  // Stops before the last part, so a lone "F4" skips the loop and keeps an empty mask, while "A+B"
  // fails on `A`.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int modifier = accelerator_detail::modifier_mask(parts[i]);
    if (modifier == 0) return invalid("unknown modifier `" + parts[i] + "`");
    // Repeating a modifier changes nothing, since its bit is already set.
    out.modifiers = GdkModifierType(out.modifiers | modifier);
  }
  const std::string& key = parts.back();
  out.key = accelerator_detail::key_value(key);
  if (out.key == 0) return invalid("unknown key `" + key + "`");
  return out;
}

}  // namespace vorlix::shell::plugins::menus
