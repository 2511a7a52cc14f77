/*
 * Keeps a user's skills directory in step with the list the cloud holds, and installs or removes
 * single skills. A sync fetches the manifest, compares each store entry's digest with the marker
 * file in the matching skill directory, and where they differ downloads the archive, checks it,
 * unpacks it into a staging directory and renames it into place. Pruning comes last, working from
 * the slugs gathered on the way. The marker is the state these steps share: extraction writes it,
 * sync and prune read it, and uninstall wants it present before it deletes. Downloads, unpacking
 * and pruning are handed to the blocking executor, so the coroutines only wait for them.
 */
#include "vorlix/agent_runtime/skill_store.h"

#include <unistd.h>

#include <array>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core_request.h"
#include "sys_text.h"
#include "unpack.h"
#include "vorlix/cloud_client/api_root.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/files/files.h"
#include "vorlix/http/client.h"
#include "vorlix/json/fields.h"
#include "vorlix/json/record.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/debug_quoted.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEntryFields[] = {"slug", "sha256", "sizeBytes", "archiveUrl", "origin", "agentTemplateId"};
// What one skill may unpack to: far above any real skill, far below a full disk.
constexpr std::uint64_t kMaxSkillUnpackedBytes = 512ull << 20;
// 4 MiB, or 4,194,304 bytes, for the manifest reply. A reply that ends as too_large makes the sync
// skip, with nothing on disk changed.
constexpr std::size_t kMaxManifestBytes = 4u << 20;

using detail::io_error;

// Gives the digest as lower-case hex: SHA-256 sets len to 32, so the text has 64 characters. The
// buffer has OpenSSL's maximum digest size, which is why the loop runs to len and not to the end
// of the array.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  // The zero padding keeps two characters per byte: 0x0a becomes "0a". Without it digests would
  // vary in length and fail the comparison.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A header value made only of visible ASCII, spaces and tabs.
bool plain_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  // An empty value also ends here, as it has no character to reject.
  return true;
}

// Removes a directory tree when the scope ends, whatever the outcome.
struct RemoveOnExit {
  fs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing filesystem_error out of a
    // destructor. A failed removal leaves the directory behind and does not alter the result being
    // returned.
    fs::remove_all(dir, ec);
  }
};

// Turns a field's error into a bad_reply step error with the same message. The value is copied out
// because the argument may be a temporary that ends with the calling expression.
template <class T>
StepResult<T> read_field(const Result<T>& r) {
  if (!r) return step_fail(StepErrc::bad_reply, r.error().message);
  return *r;
}

}  // namespace

// Decides whether a slug may become a path component. Dots and slashes are outside the set, so
// "pdf-tools_2" passes while "..", "a/b" and an absolute path fail, and no accepted slug can equal
// a staging name, which begins with ".tmp-". Length is not limited here.
bool valid_skill_slug(std::string_view slug) {
  if (slug.empty()) return false;
  for (char c : slug) {
    if (!(text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// Lies under the directory that spawn.cpp hands the gateway as OPENCLAW_STATE_DIR, so the two
// paths have to change together.
fs::path default_skills_home(const fs::path& user_root) { return user_root / ".openclaw" / "state" / "skills"; }

// All or nothing: one malformed entry fails the whole manifest. A shortened list would be
// dangerous, because the prune pass deletes store skills that the list does not name. An empty
// array is valid and yields an empty list. Slugs are not checked here; that is left to the code
// that builds paths from them.
StepResult<std::vector<SkillManifestEntry>> parse_skill_manifest(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return step_fail(StepErrc::bad_reply, value.error().message);
  if (!value->is_array()) {
    return step_fail(StepErrc::bad_reply, fmt::format("invalid type: {}, expected a sequence", json::describe_unexpected(*value)));
  }
  std::vector<SkillManifestEntry> out;
  for (const auto& item : *value) {
    auto fields = json::Fields::of(item, {"SkillManifestEntry", kEntryFields});
    if (!fields) return step_fail(StepErrc::bad_reply, fields.error().message);
    SkillManifestEntry e;
    auto slug = read_field(fields->string("slug"));
    if (!slug) return std::unexpected(slug.error());
    auto sha = read_field(fields->string("sha256"));
    if (!sha) return std::unexpected(sha.error());
    auto size = read_field(fields->opt_u64("sizeBytes"));
    if (!size) return std::unexpected(size.error());
    auto url = read_field(fields->string("archiveUrl"));
    if (!url) return std::unexpected(url.error());
    auto origin = read_field(fields->string("origin"));
    if (!origin) return std::unexpected(origin.error());
    auto tmpl = read_field(fields->opt_string("agentTemplateId"));
    if (!tmpl) return std::unexpected(tmpl.error());
    // Values are matched by position, and several neighbours are strings, so a swapped pair would
    // still compile.
    out.push_back({std::move(*slug), std::move(*sha), *size, std::move(*url), std::move(*origin), std::move(*tmpl)});
  }
  return out;
}

std::string InstallMarker::to_text() const {
  json::Json marker = json::Json::object();
  marker["slug"] = slug;
  marker["sha256"] = sha256;
  marker["origin"] = origin;
  return json::dump_pretty(marker);
}

// Reads back what to_text writes. Broken JSON, a value that is not an object and a record that
// does not fit all come back as Errc::invalid, with the reader's message kept.
Result<InstallMarker> InstallMarker::from_text(std::string_view text) {
  using M = InstallMarker;
  // These keys must stay the same as those in to_text, or markers already on disk stop being
  // readable.
  static constexpr std::array<json::FieldSpec<M>, 3> kFields = {{
      {"slug", json::read_member<&M::slug, M>, true},
      {"sha256", json::read_member<&M::sha256, M>, true},
      {"origin", json::read_member<&M::origin, M>, true},
  }};
  auto value = json::parse(text);
  if (!value) return fail(Errc::invalid, std::move(value.error().message));
  auto read = value->is_object() ? json::read_record(*value, "InstallMarker", kFields)
                                 : Result<InstallMarker>(json::invalid_type(*value, "struct InstallMarker"));
  if (!read) return fail(Errc::invalid, std::move(read.error().message));
  return read;
}

// A missing, unreadable or malformed marker gives the same nullopt. Callers rely on that in
// opposite ways: sync installs the skill again, while prune leaves the directory alone.
std::optional<InstallMarker> read_marker(const fs::path& skill_dir) {
  auto text = files::read_all_within(skill_dir / kStoreMarkerFile, 1u << 20);
  // Two layers are tested: the read itself may fail, or it may succeed without giving a text.
  if (!text || !*text) return std::nullopt;
  auto marker = InstallMarker::from_text(**text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

// Builds the skill completely in a staging directory and then moves it to its final name. Staging
// sits inside skills_home so that the closing rename stays on one filesystem; across filesystems
// rename fails.
StepStatus extract_into_skills_home(std::string_view zip_bytes, const fs::path& skills_home, const std::string& slug,
                                    const std::string& sha256, const std::string& origin) {
  if (int err = detail::make_dirs(skills_home); err != 0) return std::unexpected(io_error(err, "mkdir skills_home"));
  auto named = files::temp_beside(skills_home / (".tmp-" + slug));
  if (!named) return step_fail(StepErrc::io, "staging name: " + named.error().message);
  const fs::path staging = std::move(*named);
  std::error_code ec;
  // create_directory returns false without an error when the directory already exists, hence the
  // substituted EEXIST. Staging has to be new: leftovers would upset the test for a single top
  // directory.
  if (!fs::create_directory(staging, ec) || ec) return std::unexpected(io_error(ec ? ec.value() : EEXIST, "mkdir tmp_root"));
  // Set up after the creation succeeded, so a directory that was already there is not deleted.
  // From here on each return clears staging, the successful one included.
  RemoveOnExit cleanup{staging};

  // Modes stored in the archive are not applied; the unpacked size is bounded.
  auto unpacked = detail::unpack_memory(zip_bytes, detail::ArchiveFormat::zip, staging,
                                        {.keep_modes = false, .max_bytes = kMaxSkillUnpackedBytes});
  if (!unpacked) {
    auto& e = unpacked.error();
    if (e.kind == StepErrc::refused) return step_fail(StepErrc::refused, fmt::format("zip 含非法路径条目: {}", e.outermost()));
    if (e.kind == StepErrc::archive) {
      // An empty staging directory means that the failure came before anything was unpacked, so
      // the archive as a whole is blamed and not one entry.
      const bool nothing_read = fs::is_empty(staging, ec);
      return std::unexpected(std::move(e).context(nothing_read ? "open zip" : "zip entry"));
    }
    return std::unexpected(std::move(e));
  }

  // A directory named after the slug is preferred, and other top-level entries are then dropped
  // with staging. Otherwise a sole top entry is taken whatever its name: for slug "pdf", an
  // archive holding just "pdf-1.2/" uses that directory, and the rename below gives it the name
  // "pdf".
  fs::path root = staging / slug;
  if (!fs::is_directory(fs::symlink_status(root, ec))) {
    std::vector<fs::path> top;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) top.push_back(it->path());
    if (ec) return std::unexpected(io_error(ec.value(), "read tmp_root"));
    // A link as the root would take the skill out of its own directory once moved.
    if (top.size() != 1 || fs::is_symlink(fs::symlink_status(top.front(), ec))) {
      return step_fail(StepErrc::archive, "zip 结构异常:顶层不是单一目录");
    }
    root = top.front();
  }

  const InstallMarker marker{slug, sha256, origin};
  // Written before the move, so the skill does not appear under its final name without a marker.
  // The marker carries the requested slug, not the directory name found in the archive.
  if (auto written = files::write_in_place(root / kStoreMarkerFile, marker.to_text()); !written) {
    return step_fail(StepErrc::io, written.error().message);
  }

  const fs::path target = skills_home / slug;
  // symlink_status looks at the link itself, so even a dangling link counts as present. remove_all
  // then deletes the link and not what it points to. The old copy has to go first because rename
  // does not replace a directory that has contents.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(io_error(ec.value(), "remove old skill dir"));
  }
  if (::rename(root.c_str(), target.c_str()) != 0) return std::unexpected(io_error(errno, "rename into skills_home"));
  return {};
}

// Downloads the archive into memory, checks its digest and passes it to extract_into_skills_home.
// It blocks its thread throughout, which is why install_skill exists. Nothing is written to disk
// until the digest comparison is done.
StepStatus install_skill_blocking(const cloud_client::Endpoint& core, const std::optional<std::string>& enterprise_id,
                                  const std::optional<std::string>& expected_sha256, const std::string& jwt,
                                  const fs::path& skills_home, const std::string& slug,
                                  const std::string& archive_location) {
  if (!valid_skill_slug(slug)) return step_fail(StepErrc::refused, fmt::format("非法 slug: {}", text::debug_quoted(slug)));

  auto call = cloud_client::Call::get_url(cloud_client::location_url(core, archive_location));
  detail::add_enterprise(call, enterprise_id);
  const std::string url = cloud_client::url_of(core, call);
  // The archive is code the gateway will run: never over plain HTTP, redirects included.
  if (!text::starts_with_ascii_ci(url, "https://")) {
    return step_fail(StepErrc::refused, fmt::format("skill archive must use https: {}", url));
  }
  call.protocols = "https";
  call.redirect_protocols = "https";
  call.max_redirects = 5;
  // Sent only when the archive lies at the core's own origin.
  call.bearer = jwt;
  call.limit = std::chrono::seconds(60);
  call.max_body = kMaxSkillArchiveBytes;

  // Handlers can return just a plain Status, so the typed reason for a refusal is kept here and
  // the "refused" text is dropped.
  std::optional<StepError> refused;
  std::optional<std::string> header_sha;
  std::string body;
  cloud_client::StreamHandlers handlers;
  handlers.on_head = [&](const cloud_client::Head& head) -> Status {
    if (!head.ok()) {
      refused = step_error(StepErrc::status, fmt::format("GET {} status={}", url, http::status_text(head.status)));
      return fail("refused");
    }
    if (head.content_length && *head.content_length > kMaxSkillArchiveBytes) {
      refused = step_error(StepErrc::too_large, fmt::format("archive 超过大小上限: {} bytes", *head.content_length));
      return fail("refused");
    }
    if (auto value = head.header("x-archive-sha256"); value && plain_header_value(*value)) header_sha = *value;
    // The declared length was held against the limit above, so this reservation cannot exceed
    // kMaxSkillArchiveBytes.
    if (head.content_length) body.reserve(static_cast<std::size_t>(*head.content_length));
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> Status {
    // Covers replies that declare no length or send more than they declared. Testing before the
    // append keeps the body within the limit; a total exactly equal to it is accepted.
    if (body.size() + piece.size() > kMaxSkillArchiveBytes) {
      refused = step_error(StepErrc::too_large, fmt::format("archive 超过大小上限: {} bytes", body.size() + piece.size()));
      return fail("refused");
    }
    body.append(piece);
    return {};
  };
  auto result = cloud_client::stream(core, call, handlers);
  // Must come before the look at result: a handler's refusal also ends the stream, and would
  // otherwise be reported as a network error.
  if (refused) return std::unexpected(std::move(*refused));
  if (!result) {
    const auto& e = result.error().error;
    if (e.kind == cloud_client::CloudErrc::too_large) {
      // The true size is unknown when the client stopped the transfer itself, so the message names
      // the smallest size that is over the limit.
      return step_fail(StepErrc::too_large, fmt::format("archive 超过大小上限: {} bytes", kMaxSkillArchiveBytes + 1));
    }
    auto err = step_error(StepErrc::network, cloud_client::describe(e));
    return std::unexpected(std::move(err).context(result.error().head_seen ? "read archive body" : fmt::format("GET {}", url)));
  }

  const std::string actual = sha256_hex(body);
  // The caller's digest takes precedence over the one in the response header. The comparison
  // ignores case because the computed digest is lower-case.
  const std::optional<std::string>& expected = expected_sha256 ? expected_sha256 : header_sha;
  if (expected && !text::iequals_ascii(*expected, actual)) {
    return step_fail(StepErrc::mismatch, fmt::format("sha256 不匹配: expected={} actual={}", *expected, actual));
  }
  // The computed digest goes into the marker, where the next sync compares it with the manifest.
  // The origin "store" must match the word that prune_unlisted tests for.
  return extract_into_skills_home(body, skills_home, slug, actual, "store");
}

// Parameters are taken by value so that the coroutine frame owns them while the blocking job runs.
asio::awaitable<StepStatus> install_skill(runtime::RunTime rt, cloud_client::Endpoint core,
                                          std::optional<std::string> enterprise_id,
                                          std::optional<std::string> expected_sha256, std::string jwt,
                                          fs::path skills_home, std::string slug, std::string archive_location) {
  co_return co_await runtime::on_blocking(rt.blocking, install_skill_blocking, core, enterprise_id, expected_sha256, jwt,
                                          skills_home, slug, archive_location);
}

namespace {

// The prune pass: store skills whose marker names a slug no longer listed.
StepResult<std::size_t> prune_unlisted(const fs::path& skills_home, const std::vector<std::string>& keep) {
  std::error_code ec;
  if (!fs::exists(skills_home, ec)) return std::size_t{0};
  fs::directory_iterator it(skills_home, ec);
  if (ec) return std::unexpected(io_error(ec.value(), "read skills_home"));
  std::size_t pruned = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, which belongs to the iteration: a failed look at one entry should not
    // end the pass.
    std::error_code kind_ec;
    // is_directory follows links, so a link to a directory needs the second test to be passed
    // over.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    auto marker = read_marker(it->path());
    // Directories without a readable marker, or with another origin, did not come from the store
    // and are left in place.
    if (!marker || marker->origin != "store") continue;
    if (std::find(keep.begin(), keep.end(), marker->slug) != keep.end()) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    // A failed removal is not counted and does not stop the pass; the marker, if it survived, lets
    // a later sync try again.
    if (!rm_ec) ++pruned;
  }
  return pruned;
}

}  // namespace

// The result has three forms. No counts means the sync was skipped (blank token, failed request or
// unreadable manifest) and the disk was left alone. An error comes from a prune pass that could
// not read the skills home. Otherwise the counts tell what changed; failed installs are logged and
// not counted.
asio::awaitable<StepResult<std::optional<SkillSyncCounts>>> sync_user_skills(runtime::RunTime rt,
                                                                              cloud_client::Endpoint core,
                                                                              std::string jwt, fs::path skills_home,
                                                                              std::optional<std::string> enterprise_id) {
  using Out = StepResult<std::optional<SkillSyncCounts>>;
  if (detail::blank(jwt)) co_return Out(std::nullopt);

  auto call = detail::core_get({"me", "skills", "manifest"}, jwt, enterprise_id, std::chrono::seconds(10),
                               kMaxManifestBytes);
  const auto root = cloud_client::api_root(core);
  // Formed before the call is moved into the request, since the warnings below still need it.
  const std::string url = cloud_client::url_of(root, call);
  auto reply = co_await cloud_client::async_send(root, std::move(call));
  if (!reply) {
    const auto& e = reply.error();
    // A reply over the size limit may carry a status too, so it is excluded here and logged as a
    // manifest that could not be decoded.
    if (e.status != 0 && e.kind != cloud_client::CloudErrc::too_large) {
      log::warn("[skill_sync] GET {} status={} — skip", url, http::status_text(e.status));
    } else if (e.kind == cloud_client::CloudErrc::too_large) {
      log::warn("[skill_sync] decode manifest failed: {} — skip", cloud_client::describe(e));
    } else {
      log::warn("[skill_sync] GET {} failed: {} — skip", url, cloud_client::describe(e));
    }
    // Returning here also skips the prune: having no list must not be treated as an empty list,
    // which would delete all store skills.
    co_return Out(std::nullopt);
  }
  auto manifest = parse_skill_manifest(reply->body);
  if (!manifest) {
    log::warn("[skill_sync] decode manifest failed: {} — skip", manifest.error().outermost());
    co_return Out(std::nullopt);
  }

  SkillSyncCounts counts;
  std::vector<std::string> keep;
  for (const auto& entry : *manifest) {
    if (entry.origin != "store") continue;
    // Listed before the install is tried, so a skill whose update fails to download keeps its old
    // copy through the prune below.
    keep.push_back(entry.slug);
    // A slug that is no plain name never names a directory here.
    if (valid_skill_slug(entry.slug)) {
      // The digest is that of the archive, not of the files on disk, so local edits to an
      // installed skill do not cause a new install.
      if (auto marker = read_marker(skills_home / entry.slug); marker && text::iequals_ascii(marker->sha256, entry.sha256)) {
        continue;
      }
    }
    // Arguments are made before the co_await: g++ 12 copies temporaries inside it bitwise.
    const std::optional<std::string> expected = entry.sha256;
    // Installs run one after another. An invalid slug also gets this far and is refused inside,
    // which puts it in the log.
    auto installed = co_await install_skill(rt, core, enterprise_id, expected, jwt, skills_home, entry.slug,
                                            entry.archive_url);
    if (installed) {
      ++counts.installed;
    } else {
      log::warn("[skill_sync] install {} failed: {}", entry.slug, installed.error().outermost());
    }
  }

  auto pruned = co_await runtime::on_blocking(rt.blocking, prune_unlisted, skills_home, keep);
  if (!pruned) co_return Out(std::unexpected(std::move(pruned.error())));
  counts.pruned = *pruned;
  log::info("[skill_sync] manifest={} installed={} pruned={}", manifest->size(), counts.installed, counts.pruned);
  co_return Out(counts);
}

// Removing a skill that is not there succeeds, so the call can be repeated.
StepStatus uninstall_skill(const fs::path& skills_home, const std::string& slug) {
  // Only a plain name may name a directory of the skills home.
  if (!valid_skill_slug(slug)) return step_fail(StepErrc::refused, fmt::format("非法 slug: {}", text::debug_quoted(slug)));
  const fs::path dir = skills_home / slug;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  // The marker's presence is enough and its contents are not read, so a skill with a damaged
  // marker can still be uninstalled.
  if (!fs::exists(dir / kStoreMarkerFile, ec)) {
    return step_fail(StepErrc::refused, fmt::format("{} 不是商店安装的 skill(无标记文件),拒绝删除", slug));
  }
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(io_error(ec.value(), fmt::format("remove {}", dir.string())));
  return {};
}

}  // namespace vorlix::agent_runtime
