#pragma once
// The per-kind launcher: where a kind's executable comes from and how a LaunchSpec
// becomes that kind's command line. A launcher is made for one operation or one launch
// (see factory.h), owned by its caller and dropped afterwards; launchers share nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/browser_launcher/download.h"
#include "vorlix/browser_launcher/kind.h"
#include "vorlix/browser_launcher/spec.h"
#include "vorlix/error/error.h"

namespace vorlix::browser_launcher {

// What a kind's browser can do, as nine one-byte values. Nothing decides on them yet;
// the values per kind are fixed (see capabilities_of).
struct Capabilities {
  std::uint8_t fingerprint = 0;     // 1: takes fingerprint switches
  std::uint8_t proxy = 0;           // 2: takes proxy switches
  std::uint8_t extensions = 0;      // 3: loads unpacked extensions
  std::uint8_t profiles = 0;        // 4: keeps a persistent profile directory
  std::uint8_t seed_fields = 0;     // 5: takes per-surface noise seeds (canvas, WebGL ...)
  std::uint8_t local_server = 0;    // 6: talks to the app's loopback server
  std::uint8_t headless_only = 0;   // 7: has no window
  std::uint8_t engine = 0;          // 8: the kind's number (0, 1 or 2)
  std::uint8_t visible_window = 0;  // 9: shows a window the user works in

  bool operator==(const Capabilities&) const = default;
};

Capabilities capabilities_of(BrowserKind kind);

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;

  virtual BrowserKind kind() const = 0;
  virtual Capabilities capabilities() const = 0;

  // The path of an executable of this kind: the kind's local lookups first, then the
  // shared download. Blocks (HTTP, file work): run it on the blocking pool.
  virtual DownloadResult<std::filesystem::path> ensure_binary(const std::filesystem::path& cache_root,
                                                      const cloud_client::Endpoint& cloud, std::string_view api_token,
                                                      const DownloadProgress& progress) const = 0;

  // The browser's command line after the program, one argument per element. Never fails:
  // a setting that cannot be used is left out (and, where the kind says so, reported on
  // stderr). Values are never printed.
  virtual std::vector<std::string> build_args(const LaunchSpec& spec) const = 0;

  // An executable already on this machine, without any download. Default: none.
  virtual std::optional<std::filesystem::path> local_binary_path() const;

  // root / "browser-binaries" / kind id / version.
  virtual std::filesystem::path binary_cache_dir(const std::filesystem::path& root, std::string_view version) const;

  virtual Result<Platform> current_platform() const;

 protected:
  BrowserLauncher() = default;
  BrowserLauncher(const BrowserLauncher&) = default;
  BrowserLauncher& operator=(const BrowserLauncher&) = default;
};

}  // namespace vorlix::browser_launcher
