// vorlix_asset_pack [--quality N] [--depfile FILE] <dist-dir> <out-dir> <symbol-prefix>
// Build-time tool: turns the web build into sources compiled into the program.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pack.h"

namespace {

int usage() {
  std::fputs("usage: vorlix_asset_pack [--quality N] [--depfile FILE] <dist-dir> <out-dir> <symbol-prefix>\n", stderr);
  // Exit code 2 means a bad command line; a failed pack returns 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vorlix::embedded_assets::pack::PackOptions options;
  // Views suffice because the argv strings live as long as the program.
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last, without a value, fails this test and ends in the "--" branch as a
    // usage error.
    if ((arg == "--quality" || arg == "--depfile") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--depfile") {
        options.depfile = value;
        continue;
      }
      // The whole value must be a number: "9x" stops at the 'x' and is refused. The 0..11 range is
      // checked by pack.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.quality);
      if (ec != std::errc{} || end != value.data() + value.size()) return usage();
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) return usage();
  options.dist_dir = positional[0];
  options.out_dir = positional[1];
  options.prefix = positional[2];

  if (auto packed = vorlix::embedded_assets::pack::pack(options); !packed) {
    std::fprintf(stderr, "%s\n", packed.error().message.c_str());
    return 1;
  }
  return 0;
}
