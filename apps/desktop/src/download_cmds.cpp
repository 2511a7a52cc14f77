/*
 * Fetches browser executables and reports which are already on disk. The download command parses
 * its parameters, then runs download_browser_blocking on a pool thread, which claims the kind,
 * resolves the data directory, obtains the binary and checks it before announcing completion.
 * Progress passes through a filter that drops repeated or falling percentages, and events hop to
 * the main thread. The installed check asks the launcher for a local binary first and otherwise
 * walks the cache directories, starting no download.
 */
#include "download_cmds.h"

#include <array>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vorlix/browser_launcher/binary_check.h"
#include "vorlix/browser_launcher/factory.h"
#include "vorlix/browser_launcher/launcher.h"
#include "vorlix/json/fields.h"
#include "vorlix/paths/paths.h"
#include "account_services.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::desktop {

namespace fs = std::filesystem;
namespace bl = browser_launcher;

namespace {

constexpr char kPartMarker[] = ".download.part";

// An absent kind means vorlix_browser; a text that is present goes through the parser's own
// fallback, so neither case is an error.
bl::BrowserKind kind_of(const std::optional<std::string>& text) {
  return text ? bl::BrowserKind::from_str_with_fallback(*text) : bl::BrowserKind(bl::BrowserKind::vorlix_browser);
}

Result<fs::path> product_app_data_dir() {
  auto dir = paths::app_data_dir(paths::kAppIdentifier);
  if (!dir) return fail(fmt::format(kAppDataDirFailed, dir.error().message));
  return *dir;
}

// Holds the kind in the active set until the download itself has stopped, whichever
// way it ends.
class KindSlot {
 public:
  // Construct this only after begin has returned true: the destructor ends the kind
  // unconditionally and would otherwise free a slot that another download holds. Copying is
  // deleted because a copy would end the kind a second time.
  KindSlot(ActiveDownloads* active, std::string kind) : active_(active), kind_(std::move(kind)) {}
  KindSlot(const KindSlot&) = delete;
  KindSlot& operator=(const KindSlot&) = delete;
  ~KindSlot() { active_->end(kind_); }

 private:
  ActiveDownloads* active_;
  std::string kind_;
};

// The first probable executable of the version, or nothing when the version holds a
// part marker (met before any executable) or no executable at all.
std::optional<fs::path> scan_version(bl::BrowserKind kind, const fs::path& version) {
  std::error_code ec;
  // Tested before the walk because directory order is unspecified: an executable could otherwise
  // be met before a marker lying beside it at the top level.
  if (fs::exists(version / kPartMarker, ec)) return std::nullopt;
  std::vector<fs::path> stack{version};
  while (!stack.empty()) {
    auto dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    // A directory that cannot be opened is skipped, and the rest of the stack is still searched.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      if (entry.path().filename() == kPartMarker) return std::nullopt;
      std::error_code type_ec;
      if (entry.is_directory(type_ec)) {
        stack.push_back(entry.path());
      } else if (bl::is_probable_browser_binary(kind, entry.path())) {
        return entry.path();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<DownloadBrowserParams> DownloadBrowserParams::from_json(const json::Json& value) {
  static constexpr std::array<std::string_view, 3> kNames{"apiBase", "apiToken", "browserKind"};
  auto fields = json::Fields::of(value, {"DownloadBrowserParams", kNames, true, 2});
  if (!fields) return std::unexpected(fields.error());
  DownloadBrowserParams out;
  auto base = fields->string("apiBase");
  if (!base) return std::unexpected(base.error());
  auto token = fields->string("apiToken");
  if (!token) return std::unexpected(token.error());
  auto kind = fields->opt_string("browserKind");
  if (!kind) return std::unexpected(kind.error());
  out.api_base = std::move(*base);
  out.api_token = std::move(*token);
  out.browser_kind = std::move(*kind);
  return out;
}

bool ActiveDownloads::begin(std::string_view kind_id) {
  std::lock_guard lock(mutex_);
  // Test and insertion are one step under the lock, so of two simultaneous calls for the same kind
  // just one gets true. Asking contains first and claiming afterwards would leave a gap between
  // the two.
  return kinds_.emplace(kind_id).second;
}

void ActiveDownloads::end(std::string_view kind_id) {
  std::lock_guard lock(mutex_);
  // Ending a kind that is not in the set does nothing.
  if (auto it = kinds_.find(kind_id); it != kinds_.end()) kinds_.erase(it);
}

bool ActiveDownloads::contains(std::string_view kind_id) const {
  std::lock_guard lock(mutex_);
  return kinds_.contains(kind_id);
}

std::optional<std::uint64_t> DownloadProgressState::update(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping when received * 100 would not fit. In the usual case the
  // division rounds down: 50 of 200 gives 5000 / 200 = 25, and 1 of 300 gives 0, which is still
  // sent once because last_ starts at -1.
  const std::uint64_t product = received > kMax / 100 ? kMax : received * 100;
  const std::uint64_t percent = product / total;
  // Clamped before the cast, since a percent above the signed maximum would turn negative and
  // compare as lower than the last one.
  const auto as_signed = static_cast<std::int64_t>(std::min<std::uint64_t>(percent, std::numeric_limits<std::int64_t>::max()));
  // Overlapping calls may arrive out of order; a percent below the last one sent would
  // make the bar go backwards, so only a higher one is sent.
  auto last = last_.load();
  // A failed exchange reloads last, so the comparison is made again against the newer value. With
  // 40 stored and calls for 41 and 42 racing, if 42 gets in first the other call sees 42, leaves
  // the loop and sends nothing.
  while (as_signed > last) {
    if (last_.compare_exchange_weak(last, as_signed)) return percent;
  }
  return std::nullopt;
}

bl::DownloadResult<fs::path> download_browser_blocking(const DownloadBrowserParams& params, const DownloadDeps& deps) {
  using bl::DownloadErrc;
  const auto kind = kind_of(params.browser_kind);
  const std::string kind_id(kind.id());
  if (!deps.active->begin(kind_id)) return bl::download_fail(DownloadErrc::other, fmt::format(kAlreadyDownloading, kind_id));
  KindSlot slot(deps.active, kind_id);

  auto root = deps.app_data_dir ? deps.app_data_dir() : product_app_data_dir();
  if (!root) return bl::download_fail(DownloadErrc::disk, root.error().message);

  // Shared, so that copies of the callback compare against the same last percent.
  auto progress_state = std::make_shared<DownloadProgressState>();
  bl::DownloadProgress progress = [progress_state, kind_id, emit = deps.emit](std::uint64_t received,
                                                                               std::uint64_t total) {
    auto percent = progress_state->update(received, total);
    if (!percent || !emit) return;
    emit(kDownloadProgressEvent, json::Json{{"kind", kind_id}, {"percent", *percent}, {"phase", "downloading"}});
  };
  // A placeholder failure that both branches below overwrite.
  bl::DownloadResult<fs::path> path = bl::download_fail(DownloadErrc::other, "");
  const auto cloud = deps.cloud.endpoint(params.api_base);
  if (deps.ensure_binary) {
    path = deps.ensure_binary(kind, *root, cloud, params.api_token, progress);
  } else {
    path = bl::pick_launcher(kind, false)->ensure_binary(*root, cloud, params.api_token, progress);
  }
  if (!path) return path;
  // A launcher's success is not enough: the path must also look like this kind's executable, or
  // the call fails as unpack and no completion event is sent.
  if (!bl::is_probable_browser_binary(kind, *path)) {
    return bl::download_fail(DownloadErrc::unpack, fmt::format(kBinaryUnusable, path->string()));
  }
  if (deps.emit) deps.emit(kDownloadCompleteEvent, json::Json{{"kind", kind_id}, {"path", path->string()}});
  return path;
}

json::Json browser_installed(bl::BrowserKind kind, const fs::path& app_data) {
  const std::string kind_id(kind.id());
  const auto cache_dir = app_data / "browser-binaries" / kind_id;
  std::optional<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (!ec) {
    // Each directory below the kind's cache directory counts as one version, and the first that
    // yields an executable ends the search. An incomplete version does not hide a finished one. If
    // the cache directory cannot be opened, the loop is skipped and the answer is
    // missing_or_incomplete.
    for (; !found && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      found = scan_version(kind, it->path());
    }
  }
  json::Json out = json::Json::object();
  out["cacheDir"] = cache_dir.string();
  out["installed"] = found.has_value();
  out["kind"] = kind_id;
  out["localPath"] = found ? json::Json(found->string()) : json::Json(nullptr);
  out["reason"] = found ? json::Json(nullptr) : json::Json("missing_or_incomplete");
  return out;
}

RecordReader download_params_reader() {
  return [](const json::Json& value) -> Result<json::Json> {
    auto read = DownloadBrowserParams::from_json(value);
    if (!read) return std::unexpected(read.error());
    // Parsing serves only as a check here; the JSON goes on unchanged and the command body parses
    // it again into the struct.
    return value;
  };
}

TaskBody download_browser(const cloud_client::Settings& cloud) {
  return [cloud](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    // Dereferenced without a test, so the command's table entry has to declare params as a
    // required argument.
    auto params = DownloadBrowserParams::from_json(*ctx.args.value("params"));
    if (!params) co_return Outcome::reject({FailureCode::invalid_argument, params.error().message});
    DownloadDeps deps;
    deps.cloud = cloud;
    // Events leave from the main thread; the app is held weakly, as a download may still
    // report while the app shuts down.
    deps.emit = [weak = ctx.app.weak_from_this()](std::string_view event, json::Json payload) {
      auto app = weak.lock();
      if (!app) return;
      // The posted function holds the App weakly too, so an event waiting in the main loop does
      // not keep it alive. The name is copied because the string_view may not outlast this call.
      app->post_to_main([weak, event = std::string(event), payload = std::move(payload)] {
        if (auto app = weak.lock()) (void)app->emit_all(event, payload);
      });
    };
    // A raw pointer into the account services, which must therefore outlive the blocking download,
    // including the moment its KindSlot is destroyed.
    deps.active = &ctx.services.downloads;
    auto run = [params = std::move(*params), deps = std::move(deps)] { return download_browser_blocking(params, deps); };
    // A download takes minutes: it waits on the long-wait pool.
    auto path = co_await runtime::on_blocking(ctx.rt.waits, std::move(run));
    if (!path) {
      co_return Outcome::reject({FailureCode::browser_binary_unavailable, path.error().message},
                            json::Json{{"cause", bl::download_cause_id(path.error().kind)}});
    }
    co_return Outcome::resolve(json::Json(path->string()));
  };
}

Outcome check_browser_installed(const Args& args, AccountServices&) {
  const auto kind = kind_of(args.opt_text("browserKind"));
  // A local binary wins over the cache. This answer has no cacheDir or reason member, unlike the
  // one from browser_installed, so a reader must not count on them.
  if (auto local = bl::pick_launcher(kind, false)->local_binary_path()) {
    json::Json out = json::Json::object();
    out["installed"] = true;
    out["kind"] = std::string(kind.id());
    out["localPath"] = local->string();
    return Outcome::resolve(std::move(out));
  }
  auto root = product_app_data_dir();
  if (!root) return Outcome::reject({FailureCode::failed, root.error().message});
  return Outcome::resolve(browser_installed(kind, *root));
}

}  // namespace vorlix::desktop
