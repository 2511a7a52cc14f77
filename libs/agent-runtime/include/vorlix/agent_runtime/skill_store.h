#pragma once
// The skill store: skills (one directory each) installed from the cloud's store into a
// skills home, marked with ".vorlix-store.json"; the user's skills home kept in step
// with the cloud's manifest; only store-installed skills removed.
//
// A skill is code the gateway runs: its archive is fetched over HTTPS only, capped in
// size while it arrives, checked by SHA-256 when one is known, and unpacked with no
// entry leaving the staging directory. The user's token goes only to the core's origin.
//
//   auto r = co_await sync_user_skills(rt, core, jwt, default_skills_home(root), enterprise);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/step_error.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

inline constexpr char kStoreMarkerFile[] = ".vorlix-store.json";
// The largest skill archive accepted.
inline constexpr std::uint64_t kMaxSkillArchiveBytes = 64ull << 20;

struct SkillManifestEntry {
  std::string slug;
  std::string sha256;
  std::optional<std::uint64_t> size_bytes;
  std::string archive_url;
  std::string origin;
  std::optional<std::string> agent_template_id;
};

// The manifest reply, a JSON array of entries; unknown keys ignored, a missing required
// key or a wrong type fails the whole reply with the reader's text.
StepResult<std::vector<SkillManifestEntry>> parse_skill_manifest(std::string_view body);

// The marker file a store install leaves in its skill's directory.
struct InstallMarker {
  std::string slug;
  std::string sha256;
  std::string origin;

  // Pretty JSON, {"slug","sha256","origin"} in that order.
  std::string to_text() const;
  // All three members needed as texts, unknown ones skipped; anything else is refused
  // (kind invalid) with the reader's text: "missing field `origin`".
  static Result<InstallMarker> from_text(std::string_view text);
  bool operator==(const InstallMarker&) const = default;
};

// One or more of A-Z a-z 0-9 - _.
bool valid_skill_slug(std::string_view slug);

// The user's skills home: <user root>/.openclaw/state/skills.
fs::path default_skills_home(const fs::path& user_root);

// The marker of a skill directory; nothing when it is missing or unreadable.
std::optional<InstallMarker> read_marker(const fs::path& skill_dir);

// Installs one skill from `archive_location` (an absolute URL, or a path below the core
// base) into `skills_home`/`slug`, replacing an older copy only once the new one is
// unpacked, verified and marked. `expected_sha256` (else the reply's x-archive-sha256)
// is compared ignoring case. Blocking: call it on the blocking pool.
StepStatus install_skill_blocking(const cloud_client::Endpoint& core, const std::optional<std::string>& enterprise_id,
                                  const std::optional<std::string>& expected_sha256, const std::string& jwt,
                                  const fs::path& skills_home, const std::string& slug,
                                  const std::string& archive_location);

boost::asio::awaitable<StepStatus> install_skill(runtime::RunTime rt, cloud_client::Endpoint core,
                                                 std::optional<std::string> enterprise_id,
                                                 std::optional<std::string> expected_sha256, std::string jwt,
                                                 fs::path skills_home, std::string slug, std::string archive_location);

// Unpacks a zip skill archive into `skills_home`/`slug` through the staging directory
// ".tmp-<slug>-<pid>", writing the marker {slug, sha256, origin}.
StepStatus extract_into_skills_home(std::string_view zip_bytes, const fs::path& skills_home, const std::string& slug,
                                    const std::string& sha256, const std::string& origin);

struct SkillSyncCounts {
  std::size_t installed = 0;
  std::size_t pruned = 0;
};

// Brings `skills_home` in line with the cloud's manifest: store skills missing or with
// another SHA-256 installed, store skills no longer listed removed, everything else
// left alone. Nothing (skipped) when the token is blank or the manifest cannot be had.
boost::asio::awaitable<StepResult<std::optional<SkillSyncCounts>>> sync_user_skills(
    runtime::RunTime rt, cloud_client::Endpoint core, std::string jwt, fs::path skills_home,
    std::optional<std::string> enterprise_id);

// Removes a store-installed skill; refuses a directory without the marker and a slug
// that is not a plain name. A slug that is not installed is no error.
StepStatus uninstall_skill(const fs::path& skills_home, const std::string& slug);

}  // namespace vorlix::agent_runtime
