#include "vorlix/browser_launcher/kind.h"

#include <cstdlib>
#if !defined(_WIN32)
#include <sys/utsname.h>
#endif
#include <string>

#include "text.h"
#include "vorlix/log/log.h"
#include "vorlix/text/utf8.h"

namespace vorlix::browser_launcher {
namespace {

constexpr BrowserKind::Value kAllKinds[] = {BrowserKind::morvane, BrowserKind::vorlix_browser, BrowserKind::lightpanda};

// An unknown kind text never fails a launch; it is said once and the default kind used.
BrowserKind fall_back(std::string_view text) {
  log::warn("[browser_kind] 未知 browserKind={}，fallback 到 vorlix_browser", text::debug_quoted(text));
  return BrowserKind::vorlix_browser;
}

}  // namespace

std::string_view BrowserKind::id() const {
  switch (value_) {
    case morvane: return "morvane";
    case vorlix_browser: return "vorlix_browser";
    case lightpanda: return "lightpanda";
  }
  return "vorlix_browser";
}

std::optional<BrowserKind> BrowserKind::from_id(std::string_view text) {
  for (auto kind : kAllKinds) {
    if (BrowserKind(kind).id() == text) return BrowserKind(kind);
  }
  return std::nullopt;
}

std::optional<BrowserKind> BrowserKind::from_env_override() {
  const char* raw = std::getenv("BROWSER_KIND");
  if (raw == nullptr || !vorlix::text::valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  if (auto kind = from_id(trimmed)) return kind;
  return fall_back(trimmed);
}

BrowserKind BrowserKind::from_str_with_fallback(std::string_view text) {
  if (auto kind = from_id(text)) return *kind;
  return fall_back(text);
}

std::string_view platform_id(Platform platform) {
  switch (platform) {
    case Platform::mac_arm: return "mac_arm";
    case Platform::mac_intel: return "mac_intel";
    case Platform::win: return "win";
    case Platform::ubuntu: return "ubuntu";
  }
  return "ubuntu";
}

Result<Platform> current_platform() {
#if defined(__APPLE__) && defined(__aarch64__)
  return Platform::mac_arm;
#elif defined(__APPLE__) && defined(__x86_64__)
  return Platform::mac_intel;
#elif defined(_WIN32)
  return Platform::win;
#elif defined(__linux__) && defined(__x86_64__)
  return Platform::ubuntu;
#else
  // The cloud publishes 64-bit x86 Linux builds only; other processors have none.
  struct utsname name {};
  if (::uname(&name) != 0) return fail("当前平台没有可下载的浏览器二进制");
  return fail(std::string("当前平台没有可下载的浏览器二进制: ") + name.sysname + " " + name.machine);
#endif
}

}  // namespace vorlix::browser_launcher
