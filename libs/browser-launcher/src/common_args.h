#pragma once
// The switches every Chromium kind starts with, in the order both launchers give them.

#include <string>
#include <vector>

#include "vorlix/browser_launcher/spec.h"

namespace vorlix::browser_launcher::common {

inline void append_base_switches(const LaunchSpec& spec, std::vector<std::string>& args) {
  args.push_back("--user-data-dir=" + spec.user_data_dir.string());
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  args.push_back("--profile-directory=Profile_" + spec.profile_id);
  args.push_back("--remote-debugging-port=" + std::to_string(spec.cdp_port));
}

inline void append_local_server_switches(const LaunchSpec& spec, std::vector<std::string>& args) {
  if (!spec.local_server) return;
  args.push_back("--vorlix-port=" + std::to_string(spec.local_server->port));
  args.push_back("--vorlix-token=" + spec.local_server->token);
}

// One --load-extension switch with the directories joined by commas; none without any.
inline void append_extension_switch(const std::vector<std::string>& dirs, std::vector<std::string>& args) {
  if (dirs.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i != 0) joined += ',';
    joined += dirs[i];
  }
  args.push_back("--load-extension=" + joined);
}

}  // namespace vorlix::browser_launcher::common
