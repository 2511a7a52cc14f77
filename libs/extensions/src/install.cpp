/*
 * Brings a profile's extensions up to date from a list of manifests parsed from JSON. A run first
 * emits a plan event, then handles the items one after another: each is left as it is, reused from
 * an earlier install, reported as failed, or downloaded. A download runs on the blocking pool,
 * where the package is collected in memory, checked against size limits and its digest, and only
 * then unpacked. Both passes share one cache of what is on disk, which has to be told when a
 * download changes a directory. Progress goes out through the environment's callback, and the
 * outcomes come back in list order.
 */
#include "vorlix/extensions/install.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "clock.h"
#include "digest.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/json/fields.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/url/url.h"

namespace vorlix::extensions {
namespace {

namespace fs = std::filesystem;

// These are the keys that ExtensionManifest::from_json reads and to_json writes, so a new field
// has to be added in all three places and in the array size.
constexpr std::array<std::string_view, 9> kManifestFields = {
    "extensionId", "chromiumExtensionId", "name",           "versionId",    "version",
    "downloadUrl", "manifestSha256",      "fileSizeBytes", "packageSource"};
constexpr std::array<std::string_view, 4> kParamsFields = {"profileId", "apiBase", "apiToken", "extensions"};

// An absent value becomes an explicit null, so the key is still present in the output.
json::Json opt(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }


// Percentage of the announced length, saturating, 0 when nothing was announced.
std::uint64_t percent(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return 0;
  // Multiplying first keeps the precision: 300 of 1200 bytes gives 30000 / 1200 = 25. Above
  // UINT64_MAX / 100 the product would wrap, so it is pinned to the maximum instead.
  const std::uint64_t scaled = done > UINT64_MAX / 100 ? UINT64_MAX : done * 100;
  return scaled / *total;
}

// Limits how often a download reports bytes. It holds the time and percentage of the last report,
// so each download needs an instance of its own.
class Throttle {
 public:
  bool should_emit(Clock::time_point now, std::uint64_t done, std::optional<std::uint64_t> total) {
    const auto pct = percent(done, total);
    // The first call reports, then any call 100 ms or more after the last report, or one at least
    // 5 points further on. After a report at 20%, 24% arriving 40 ms later is held back, but 25%
    // goes out. Without a known total only the time counts.
    const bool emit = !last_ || now - *last_ >= std::chrono::milliseconds(100) || (total && pct >= last_pct_ + 5);
    // The marks move only on a report, so many small steps add up until they reach a threshold.
    if (emit) {
      last_ = now;
      if (total) last_pct_ = pct;
    }
    return emit;
  }

 private:
  std::optional<Clock::time_point> last_;
  std::uint64_t last_pct_ = 0;
};

// An environment without a callback is allowed; the event is then dropped.
void emit(const InstallEnv& env, ProgressEvent event) {
  if (env.emit) env.emit(event);
}

// The download counters stay unset here, and to_json then leaves their keys out; the caller fills
// in the byte counts where it has them.
ProgressEvent item_event(const ProgressContext& p, std::string action, std::optional<std::string> error = {}) {
  return ProgressEvent{p.profile_id, p.current, p.total, p.extension_name, std::move(action), std::move(error)};
}

// The metadata file is required as well as a valid extension, so a directory lacking it is
// downloaded again. With the error_code overload, a failing file check reads as false instead of
// throwing.
bool reusable_copy(const fs::path& dir) {
  std::error_code ec;
  return valid_extension(dir) && fs::is_regular_file(dir / kMetaFileName, ec);
}

// The Chromium id takes precedence over the extension id. The result is unchecked input and must
// pass safe_dir_name before it becomes part of a path.
std::string install_name(const ExtensionManifest& item) {
  return item.chromium_extension_id ? *item.chromium_extension_id : item.extension_id;
}

}  // namespace

Result<ExtensionManifest> ExtensionManifest::from_json(const json::Json& value) {
  auto f = json::Fields::of(value, {"ExtensionManifest", kManifestFields, true});
  if (!f) return std::unexpected(f.error());
  ExtensionManifest m;
  // Moves a successful result into its member or hands back its error, which lets fields of
  // different types share one loop.
  auto take = [](auto result, auto& into) -> Status {
    if (!result) return std::unexpected(result.error());
    into = std::move(*result);
    return {};
  };
  // All the reads run, in this order, before the loop looks at the first result. With several bad
  // fields the error reported is that of the earliest one in the list.
  for (auto s : {take(f->string("extensionId"), m.extension_id),
                 take(f->opt_string("chromiumExtensionId"), m.chromium_extension_id),
                 take(f->string("name"), m.name), take(f->opt_string("versionId"), m.version_id),
                 take(f->opt_string("version"), m.version), take(f->string("downloadUrl"), m.download_url),
                 take(f->opt_string("manifestSha256"), m.manifest_sha256),
                 take(f->opt_u64("fileSizeBytes"), m.file_size_bytes),
                 take(f->string("packageSource"), m.package_source)}) {
    if (!s) return std::unexpected(s.error());
  }
  return m;
}

json::Json ExtensionManifest::to_json() const {
  json::Json j = json::Json::object();
  j["extensionId"] = extension_id;
  j["chromiumExtensionId"] = opt(chromium_extension_id);
  j["name"] = name;
  j["versionId"] = opt(version_id);
  j["version"] = opt(version);
  j["downloadUrl"] = download_url;
  j["manifestSha256"] = opt(manifest_sha256);
  j["fileSizeBytes"] = file_size_bytes ? json::Json(*file_size_bytes) : json::Json(nullptr);
  j["packageSource"] = package_source;
  return j;
}

Result<SyncExtensionsParams> SyncExtensionsParams::from_json(const json::Json& value) {
  auto f = json::Fields::of(value, {"SyncExtensionsParams", kParamsFields, true});
  if (!f) return std::unexpected(f.error());
  SyncExtensionsParams p;
  auto profile = f->string("profileId");
  if (!profile) return std::unexpected(profile.error());
  auto base = f->string("apiBase");
  if (!base) return std::unexpected(base.error());
  auto token = f->string("apiToken");
  if (!token) return std::unexpected(token.error());
  const json::Json* list = f->get("extensions");
  if (!list) return fail("missing field `extensions`");
  if (!list->is_array()) return fail("invalid type: " + json::describe_unexpected(*list) + ", expected a sequence");
  p.profile_id = std::move(*profile);
  p.api_base = std::move(*base);
  p.api_token = std::move(*token);
  for (const auto& item : *list) {
    auto m = ExtensionManifest::from_json(item);
    // One malformed item rejects the whole parameter set, so a run never starts with part of its
    // list.
    if (!m) return std::unexpected(m.error());
    p.extensions.push_back(std::move(*m));
  }
  return p;
}

json::Json SyncExtensionResult::to_json() const {
  json::Json j = json::Json::object();
  j["extensionId"] = extension_id;
  j["chromiumExtensionId"] = opt(chromium_extension_id);
  j["localPath"] = opt(local_path);
  j["action"] = action;
  j["error"] = opt(error);
  return j;
}

json::Json ProgressEvent::to_json() const {
  json::Json j = json::Json::object();
  j["profileId"] = profile_id;
  j["current"] = current;
  j["total"] = total;
  j["extensionName"] = extension_name;
  j["action"] = action;
  j["error"] = opt(error);
  // Unlike error, which is written as null, these counters are left out entirely when they are not
  // set.
  if (to_download) j["toDownload"] = *to_download;
  if (bytes_done) j["bytesDone"] = *bytes_done;
  if (bytes_total) j["bytesTotal"] = *bytes_total;
  return j;
}

fs::path extensions_dir(const fs::path& app_data_dir, std::string_view profile_id) {
  return app_data_dir / "profiles" / std::string(profile_id) / "extensions";
}

bool safe_dir_name(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." along with hidden names, and the character set
  // below has no path separator. So "abc-1.2" passes, while "../abc", "a/b" and an empty name do
  // not. The name stays a single component under the extensions directory.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Blocks until the package is fetched and unpacked, so it belongs on the blocking pool. Nothing is
// passed to extract_package until the transfer has succeeded and any expected digest has matched.
Status download_and_extract(const TransferSettings& settings, const std::string& url,
                            const cloud_client::Endpoint& cloud, const std::string& api_token,
                            const fs::path& install_dir, const ExtensionManifest& item, const LocalMeta& meta,
                            const ProgressContext& progress) {
  // Extension code runs inside the seller's browser: it never travels in the clear.
  const auto target = url::parse_absolute(url);
  if (!target || target->scheme != "https") return fail("下载失败: 只允许 HTTPS 下载地址: " + url);

  // The user's token is for the cloud API only: the client sends it to no other host.
  auto call = cloud_client::Call::get_url(url);
  if (!api_token.empty()) call.bearer = api_token;
  call.protocols = "https";
  // The scheme check above covers just the first address; this holds redirects to HTTPS as well.
  call.redirect_protocols = "https";
  call.max_redirects = 5;
  call.max_body = static_cast<std::size_t>(settings.max_package_bytes);

  std::string body;
  std::optional<std::uint64_t> announced;
  std::optional<int> bad_status;
  Throttle throttle;
  detail::Sha256 sha;
  cloud_client::StreamHandlers handlers;
  handlers.on_head = [&](const cloud_client::Head& head) -> Status {
    if (!head.ok()) {
      // The status is kept aside because the text returned here only stops the transfer. The check
      // after the stream call looks at bad_status first and builds the real message from it.
      bad_status = head.status;
      return fail("status");
    }
    announced = head.content_length;
    // An oversized package is refused from its announced length before any body is collected,
    // which also bounds the reserve below.
    if (announced && *announced > settings.max_package_bytes) {
      return fail(fmt::format("下载失败: 扩展包大小 {} 字节超过上限 {} 字节", *announced, settings.max_package_bytes));
    }
    if (announced) body.reserve(static_cast<std::size_t>(*announced));
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> Status {
    // Checked before appending, so the buffer never exceeds the announced length: with 100 bytes
    // announced and 90 held, a piece of 20 is refused.
    if (announced && body.size() + piece.size() > *announced) {
      return fail("读取 body 失败: 响应体超过声明的长度");
    }
    // This limit matters when no length was announced, since the check on the head had nothing to
    // compare then.
    if (body.size() + piece.size() > settings.max_package_bytes) {
      return fail(fmt::format("读取 body 失败: 扩展包超过上限 {} 字节", settings.max_package_bytes));
    }
    body.append(piece);
    // Hashing each piece as it arrives saves a second pass over the body once the transfer ends.
    sha.update(piece);
    if (throttle.should_emit(progress.env->now(), body.size(), announced)) {
      auto event = item_event(progress, "downloading");
      event.bytes_done = body.size();
      event.bytes_total = announced;
      emit(*progress.env, std::move(event));
    }
    return {};
  };
  auto done = cloud_client::stream(cloud, call, handlers);
  if (bad_status) return fail(fmt::format("下载 HTTP {}: {}", cloud_client::status_text(*bad_status), url));
  if (!done) {
    // A refused error is passed on unchanged. For the others, head_seen decides whether the
    // message speaks of reading the body or of the download itself.
    if (done.error().refused) return std::unexpected(*done.error().refused);
    if (done.error().head_seen) return fail("读取 body 失败: " + done.error().error.detail);
    return fail("下载失败: " + done.error().error.detail);
  }
  if (item.manifest_sha256) {
    const auto actual = sha.hex_digest();
    // The digests are compared as text, and the computed one is lowercase hex, so the expected
    // value has to be written the same way. An item without an expected digest skips this check.
    if (actual != *item.manifest_sha256) {
      return fail(fmt::format("SHA-256 不匹配：expected={} actual={}", *item.manifest_sha256, actual));
    }
  }
  return extract_package(body, install_dir, meta);
}

namespace {

// What the profile already holds. Both passes of a run ask the same questions, so each
// file is read once per run; a download into a directory makes its answer stale.
class ProfileHoldings {
 public:
  ProfileHoldings(fs::path dir, std::string profile_id, std::optional<fs::path> user_data_dir)
      : dir_(std::move(dir)), profile_id_(std::move(profile_id)), user_data_dir_(std::move(user_data_dir)) {}

  // Installed by the browser itself, from its web store.
  bool native(const ExtensionManifest& item) {
    if (!user_data_dir_) return false;
    // try_emplace inserts a placeholder only for an id not asked about before, and only then is
    // the browser's data examined. Items without a Chromium id share the nullopt entry.
    auto [it, fresh] = native_known_.try_emplace(item.chromium_extension_id, false);
    if (fresh) it->second = is_browser_installed(*user_data_dir_, profile_id_, item.chromium_extension_id);
    return it->second;
  }
  // A complete copy this client installed before.
  bool reusable(const fs::path& install) {
    // The answer is remembered even when it is false, so after a download changed() must drop it
    // or the directory would still count as missing.
    auto [it, fresh] = reusable_known_.try_emplace(install, false);
    if (fresh) it->second = reusable_copy(install);
    return it->second;
  }
  void changed(const fs::path& install) { reusable_known_.erase(install); }
  // Where the item is installed; none when its name is no safe directory name.
  std::optional<fs::path> install_dir_of(const ExtensionManifest& item) const {
    const auto name = install_name(item);
    if (!safe_dir_name(name)) return std::nullopt;
    return dir_ / name;
  }

 private:
  fs::path dir_;
  std::string profile_id_;
  std::optional<fs::path> user_data_dir_;
  std::map<std::optional<std::string>, bool> native_known_;
  std::map<fs::path, bool> reusable_known_;
};

// How many of the items the run counts, and how many of those it must download.
ProgressEvent download_plan(const SyncExtensionsParams& params, ProfileHoldings& holdings) {
  std::uint64_t counted = 0, to_download = 0;
  for (const auto& item : params.extensions) {
    // External links are never downloaded by a run, so they appear in neither number.
    if (item.package_source == "external-link") continue;
    ++counted;
    const auto install = holdings.install_dir_of(item);
    if (holdings.native(item) || (install && holdings.reusable(*install))) continue;
    ++to_download;
  }
  return ProgressEvent{params.profile_id, 0, counted, "", "plan", std::nullopt, to_download};
}

// One package downloaded and unpacked into its directory on the blocking pool.
boost::asio::awaitable<SyncExtensionResult> download_one(const runtime::RunTime& rt,
                                                         std::shared_ptr<const InstallEnv> shared_env,
                                                         const cloud_client::Endpoint& cloud,
                                                         const SyncExtensionsParams& params,
                                                         const ExtensionManifest& item, const fs::path& install,
                                                         const ProgressContext& progress) {
  // The action is left empty here and set on both outcomes below. A failed download becomes a
  // result with its error text, not an error of the coroutine.
  SyncExtensionResult result{item.extension_id, item.chromium_extension_id, std::nullopt, "", std::nullopt};
  const InstallEnv& env = *shared_env;
  emit(env, item_event(progress, "downloading"));
  const auto url = cloud_client::location_url(cloud, item.download_url);
  // The version id is preferred, then the version, then an empty text. The time stamp is taken
  // before the download starts.
  LocalMeta meta{item.version_id.value_or(item.version.value_or("")), item.manifest_sha256.value_or(""),
                 detail::rfc3339_now(), item.download_url};
  // The closure copies what it uses, since it may still be running after this coroutine is gone.
  // progress.env points into the shared environment, which the captured shared_env keeps alive.
  // Byte progress is emitted from inside this work and the other events from the coroutine, so the
  // callback has to cope with both.
  auto work = [shared_env, url, cloud, token = params.api_token, install, item, meta, progress]() {
    return download_and_extract(shared_env->settings, url, cloud, token, install, item, meta, progress);
  };
  auto done = co_await runtime::on_blocking(rt.blocking, std::move(work));
  if (done) {
    emit(env, item_event(progress, "done"));
    result.action = "downloaded";
    result.local_path = install.string();
  } else {
    emit(env, item_event(progress, "error", done.error().message));
    result.action = "failed";
    result.error = done.error().message;
  }
  co_return result;
}

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them across suspensions. Only
// a missing app data directory or a failure to create the extensions directory fails the whole
// run; a problem with one item is recorded in its result and the loop goes on.
boost::asio::awaitable<Result<std::vector<SyncExtensionResult>>> sync_profile_extensions_in_environment(
    runtime::RunTime rt, InstallEnv env_in, SyncExtensionsParams params, std::optional<fs::path> user_data_dir) {
  // Shared with the blocking downloads, which may outlive a cancelled run.
  const auto shared_env = std::make_shared<const InstallEnv>(std::move(env_in));
  const InstallEnv& env = *shared_env;
  if (!env.app_data_dir) co_return fail("app_data_dir 失败: " + env.app_data_dir.error().message);
  const fs::path dir = extensions_dir(*env.app_data_dir, params.profile_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return fail("创建 extensions 目录失败: " + os_error_text(ec.value()));

  const cloud_client::Endpoint cloud(params.api_base, env.settings.cloud);
  ProfileHoldings holdings(dir, params.profile_id, std::move(user_data_dir));
  // Planning also fills the holdings cache, so the loop below mostly reuses these answers instead
  // of reading the disk again.
  emit(env, download_plan(params, holdings));

  std::vector<SyncExtensionResult> results;
  results.reserve(params.extensions.size());
  // This total covers the full list, external links included, while the plan event leaves them
  // out. With 5 items of which 2 are external links, the plan says 3 and the item events count up
  // to 5.
  const std::uint64_t total = params.extensions.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const auto& item = params.extensions[i];
    SyncExtensionResult result{item.extension_id, item.chromium_extension_id, std::nullopt, "", std::nullopt};
    const ProgressContext progress{&env, params.profile_id, i + 1, total, item.name};
    // The order of the branches decides the outcome: an external-link item the browser already has
    // is reported as native, not as skipped. Neither of these two cases emits an event.
    if (holdings.native(item)) {
      result.action = "installed-native";
    } else if (item.package_source == "external-link") {
      result.action = "skipped-external-link";
      result.error = std::string(kExternalLinkMessage);
    } else if (const auto install = holdings.install_dir_of(item); !install) {
      result.action = "failed";
      result.error = "扩展目录名不安全: " + install_name(item);
      emit(env, item_event(progress, "error", result.error));
    } else if (holdings.reusable(*install)) {
      emit(env, item_event(progress, "cached"));
      result.action = "skipped";
      result.local_path = install->string();
    } else {
      result = co_await download_one(rt, shared_env, cloud, params, item, *install, progress);
      // Dropped after a failed download too, as the directory may have changed either way. If the
      // same extension is listed twice, the second entry checks the disk afresh and can reuse the
      // copy just installed.
      holdings.changed(*install);
    }
    results.push_back(std::move(result));
  }
  co_return results;
}

}  // namespace vorlix::extensions
