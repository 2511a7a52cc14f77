#pragma once
// The three kinds of account browser, and the download platform of the running build.
// A kind's id is its only text form: the BROWSER_KIND variable, the front end's
// `browserKind`, the binary cache folder and the manifest path all carry it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::browser_launcher {

class BrowserKind {
 public:
  // The numbers are fixed: they are the kinds' positions in every table that lists them.
  enum Value : std::uint8_t { morvane = 0, vorlix_browser = 1, lightpanda = 2 };

  constexpr BrowserKind(Value value) : value_(value) {}  // NOLINT: a kind is its value
  constexpr operator Value() const { return value_; }    // NOLINT: lets kinds be switched on

  constexpr std::uint8_t number() const { return value_; }
  // "morvane", "vorlix_browser" or "lightpanda".
  std::string_view id() const;

  // The kind whose id equals `text` exactly (case matters, nothing trimmed).
  static std::optional<BrowserKind> from_id(std::string_view text);

  // BROWSER_KIND, trimmed: no kind when unset, not UTF-8 or blank; an unknown text is
  // reported on stderr and becomes vorlix_browser.
  static std::optional<BrowserKind> from_env_override();

  // The kind of `text` taken exactly; anything else is reported on stderr and
  // becomes vorlix_browser.
  static BrowserKind from_str_with_fallback(std::string_view text);

 private:
  Value value_;
};

// Download platforms, in the order the cloud lists them.
enum class Platform : std::uint8_t { mac_arm, mac_intel, win, ubuntu };

// "mac_arm", "mac_intel", "win" or "ubuntu".
std::string_view platform_id(Platform platform);

// The platform of this build (64-bit Linux gives ubuntu); a build for an operating
// system or processor without downloads fails with a text naming both.
Result<Platform> current_platform();

}  // namespace vorlix::browser_launcher
