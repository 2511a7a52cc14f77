#include "vorlix/browser_launcher/spec.h"

#include "vorlix/browser_launcher/url_policy.h"

namespace vorlix::browser_launcher {

std::vector<std::pair<std::string, std::string>> LaunchSpec::process_envs() const {
  if (!fingerprint || !fingerprint->timezone) return {};
  return {{"TZ", *fingerprint->timezone}};
}

Result<std::optional<std::filesystem::path>> LaunchSpec::write_url_policy_file() const {
  if (!url_policy) return std::optional<std::filesystem::path>();
  auto written = url_policy::write_url_policy_file(user_data_dir, *url_policy);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<std::filesystem::path>(std::move(*written));
}

}  // namespace vorlix::browser_launcher
