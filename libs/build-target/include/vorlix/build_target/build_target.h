#pragma once
// The processor and operating system this program was built for, by their lower-case
// names ("x86_64", "aarch64"; "linux", "macos"), or "unknown".

namespace vorlix::build_target {

#if defined(__x86_64__)
inline constexpr char kArch[] = "x86_64";
#elif defined(__aarch64__)
inline constexpr char kArch[] = "aarch64";
#else
inline constexpr char kArch[] = "unknown";
#endif

#if defined(__linux__)
inline constexpr char kOs[] = "linux";
#elif defined(__APPLE__)
inline constexpr char kOs[] = "macos";
#else
inline constexpr char kOs[] = "unknown";
#endif

}  // namespace vorlix::build_target
