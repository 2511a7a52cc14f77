/*
 * Gathers a profile's extension data into an encrypted archive, and reads and writes the manifest
 * that describes it. One fixed list of paths drives the work: the walk visits the files below
 * them, and archive_cas_at_path encrypts each file in memory and adds a manifest entry for its
 * blob. The detail helpers also clean relative names, test paths against the same list, and swap a
 * staged tree into the profile by renames that are rolled back when one fails.
 */
#include "vorlix/extensions/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "clock.h"
#include "digest.h"
#include "staging.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/json/fields.h"

namespace vorlix::extensions {

namespace detail {

// Both of these categories carry errno values on POSIX systems, so os_error_text can word them;
// any other category supplies its own text.
std::string ec_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? os_error_text(ec.value())
             : ec.message();
}

// Rebuilds the name from its parts, so "a/./b//c" becomes "a/b/c". An absolute name is refused,
// and so is any ".." part, even in "a/../b", which would stay inside. A name such as "./" leaves
// no parts and gives nullopt too.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  // A start equal to the size is still a valid substr position: "a/" ends with one empty part,
  // which is ignored. The next start is size + 1, which ends the loop.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The character after the prefix must be a slash, so "Default/Cookies" matches but
// "Default/Cookies-journal" does not. The comparison is purely textual: the path must already be
// free of ".." parts, as the result of enclosed_name is.
bool within_archived_paths(const fs::path& rel) {
  const std::string text = rel.generic_string();
  for (const auto top : profile_relevant_paths()) {
    if (text == top || (text.size() > top.size() && text.starts_with(top) && text[top.size()] == '/')) return true;
  }
  return false;
}

// Calls visit with the full path and the path relative to the profile, in the order of the list.
// The first failure of visit ends the walk and is returned unchanged.
Status walk_archived_files(const fs::path& profile_dir,
                           const std::function<Status(const fs::path&, const std::string&)>& visit) {
  for (const auto top : profile_relevant_paths()) {
    const fs::path root = profile_dir / std::string(top);
    std::error_code ec;
    // symlink_status does not follow links, so an archived path that is itself a link is neither a
    // regular file nor a directory here and is passed over.
    const auto status = fs::symlink_status(root, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    auto take = [&](const fs::path& file) -> Status {
      const auto name = file.filename().string();
      if (should_skip_file(name)) return {};
      const auto rel = file.lexically_relative(profile_dir).generic_string();
      return visit(file, rel);
    };
    if (status.type() == fs::file_type::regular) {
      if (auto s = take(root); !s) return s;
      continue;
    }
    if (status.type() != fs::file_type::directory) continue;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return fail("walkdir: " + ec_text(ec));
    for (; it != end; it.increment(ec)) {
      if (ec) return fail("walkdir: " + ec_text(ec));
      const auto kind = it->symlink_status(ec).type();
      if (ec) return fail("walkdir: " + ec_text(ec));
      if (kind != fs::file_type::regular) continue;
      if (auto s = take(it->path()); !s) return s;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check can run; the error is caught here.
    if (ec) return fail("walkdir: " + ec_text(ec));
  }
  return {};
}

// Old data is renamed into a backup directory, then the staged data is renamed into its place.
// With only_present false, a listed path that staging lacks disappears from the profile; with true
// it stays as it is. Staging must be on the profile's file system, because a rename cannot cross
// to another, and it is removed whether or not the swap succeeds.
Status swap_in(const fs::path& profile_dir, const fs::path& staging, bool only_present) {
  const fs::path backup = profile_dir / fmt::format(".ext-restore-old-{}", unix_millis());
  std::vector<std::string> moved_old, moved_new;
  std::error_code ec;
  auto exists = [](const fs::path& p) {
    std::error_code e;
    return fs::symlink_status(p, e).type() != fs::file_type::not_found && !e;
  };
  // Starts out as success; despite the name, it tests false once a step has failed.
  Status failed;
  for (const auto top : profile_relevant_paths()) {
    const std::string rel(top);
    const fs::path source = staging / rel, target = profile_dir / rel;
    const bool has_new = exists(source);
    if (only_present && !has_new) continue;
    if (exists(target)) {
      // An error here needs no check of its own: the rename below then fails and reports it.
      fs::create_directories((backup / rel).parent_path(), ec);
      fs::rename(target, backup / rel, ec);
      if (ec) {
        failed = fail(fmt::format("rename {} 失败: {}", rel, ec_text(ec)));
        break;
      }
      // Recorded only after the rename succeeded, so the rollback touches nothing that was not
      // moved.
      moved_old.push_back(rel);
    }
    if (has_new) {
      fs::create_directories(target.parent_path(), ec);
      fs::rename(source, target, ec);
      if (ec) {
        failed = fail(fmt::format("rename {} 失败: {}", rel, ec_text(ec)));
        break;
      }
      moved_new.push_back(rel);
    }
  }
  if (!failed) {
    // Put everything back as it was.
    for (const auto& rel : moved_new) fs::remove_all(profile_dir / rel, ec);
    // The new data has to be gone first, since a directory cannot be renamed onto one that is not
    // empty.
    for (const auto& rel : moved_old) fs::rename(backup / rel, profile_dir / rel, ec);
  }
  fs::remove_all(backup, ec);
  fs::remove_all(staging, ec);
  return failed;
}

}  // namespace detail

namespace {

using detail::ec_text;

constexpr std::array<std::string_view, 5> kArchiveManifestFields = {"version", "profileId", "encryption", "entries",
                                                             "createdAt"};
constexpr std::array<std::string_view, 4> kEntryFields = {"relPath", "sha256", "sizeBytes", "nonce"};
constexpr std::array<std::string_view, 3> kEncryptionFields = {"algo", "kdf", "info"};

// Moves the value into its field, or passes the error on and leaves the field untouched.
template <class T>
Status take(Result<T> r, T& into) {
  if (!r) return std::unexpected(r.error());
  into = std::move(*r);
  return {};
}

Result<EncryptionInfo> read_encryption(const json::Json& value) {
  auto f = json::Fields::of(value, {"EncryptionInfo", kEncryptionFields, true});
  if (!f) return std::unexpected(f.error());
  EncryptionInfo e;
  // The list is built in full before the loop starts, so every field is read; the first error in
  // list order is the one returned.
  for (auto s : {take(f->string("algo"), e.algo), take(f->string("kdf"), e.kdf), take(f->string("info"), e.info)}) {
    if (!s) return std::unexpected(s.error());
  }
  return e;
}

Result<ManifestEntry> read_entry(const json::Json& value) {
  auto f = json::Fields::of(value, {"ManifestEntry", kEntryFields, true});
  if (!f) return std::unexpected(f.error());
  ManifestEntry e;
  for (auto s : {take(f->string("relPath"), e.rel_path), take(f->string("sha256"), e.sha256),
                 take(f->u64("sizeBytes"), e.size_bytes), take(f->string("nonce"), e.nonce)}) {
    if (!s) return std::unexpected(s.error());
  }
  return e;
}

}  // namespace

const std::array<std::string_view, 11>& profile_relevant_paths() {
  // The walk, the path test and the swap all use this list, so a change here alters what is
  // archived, accepted and replaced together.
  static constexpr std::array<std::string_view, 11> kPaths = {
      "Default/Local Extension Settings", "Default/Extension Rules", "Default/Extension Scripts",
      "Default/Extension State",          "Default/IndexedDB",       "Default/Local Storage",
      "Default/Session Storage",          "Default/Extension Cookies", "Default/Cookies",
      "Default/Preferences",              "Default/Secure Preferences"};
  return kPaths;
}

namespace {
// A leveldb journal ("000003.log"). The browser reuses it across sessions, so a small
// store (an extension's chrome.storage or IndexedDB) may live in it alone, never
// compacted into a table file: leaving it out would archive an empty store.
bool leveldb_journal(std::string_view name) {
  // For a name shorter than four characters the subtraction wraps around, and substr then takes
  // the whole name; the ".log" test below rejects it.
  const auto stem = name.substr(0, name.size() - 4);
  return name.ends_with(".log") && !stem.empty() &&
         stem.find_first_not_of("0123456789") == std::string_view::npos;
}
}  // namespace

bool should_skip_file(std::string_view name) {
  if (name == "LOCK" || name == "LOG" || name == "LOG.old" || name == "LOCK.tmp") return true;
  // Must come before the suffix test: "000003.log" is kept here, while "debug.log" goes on and is
  // skipped.
  if (leveldb_journal(name)) return false;
  return name.size() >= 4 && (name.ends_with(".tmp") || name.ends_with(".log"));
}

fs::path profile_data_dir(const fs::path& app_data_dir, std::string_view profile_id) {
  return app_data_dir / "profiles" / std::string(profile_id);
}

// Counts direct subdirectories only, without links to directories. A directory that cannot be
// opened counts as 0, and an error on the way gives the count so far.
std::uint64_t count_ext_ids(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  std::uint64_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == fs::file_type::directory) ++n;
  }
  return n;
}

std::uint64_t count_all_ext_ids(const fs::path& profile_dir) {
  return count_ext_ids(profile_dir / "Default" / "Local Extension Settings");
}

// Stops at the first field that is missing or of the wrong type, so a partly filled manifest is
// never returned. An empty entries array is accepted.
Result<Manifest> Manifest::from_json(const json::Json& value) {
  auto f = json::Fields::of(value, {"Manifest", kArchiveManifestFields, true});
  if (!f) return std::unexpected(f.error());
  Manifest m;
  if (auto s = take(f->u32("version"), m.version); !s) return std::unexpected(s.error());
  if (auto s = take(f->string("profileId"), m.profile_id); !s) return std::unexpected(s.error());
  const json::Json* enc = f->get("encryption");
  if (!enc) return fail("missing field `encryption`");
  auto e = read_encryption(*enc);
  if (!e) return std::unexpected(e.error());
  m.encryption = std::move(*e);
  const json::Json* entries = f->get("entries");
  if (!entries) return fail("missing field `entries`");
  if (!entries->is_array()) return fail("invalid type: " + json::describe_unexpected(*entries) + ", expected a sequence");
  for (const auto& item : *entries) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(entry.error());
    m.entries.push_back(std::move(*entry));
  }
  if (auto s = take(f->string("createdAt"), m.created_at); !s) return std::unexpected(s.error());
  return m;
}

// The keys must stay the same as those from_json and its two readers ask for, or a written
// manifest cannot be read back.
json::Json Manifest::to_json() const {
  json::Json j = json::Json::object();
  j["version"] = version;
  j["profileId"] = profile_id;
  json::Json enc = json::Json::object();
  enc["algo"] = encryption.algo;
  enc["kdf"] = encryption.kdf;
  enc["info"] = encryption.info;
  j["encryption"] = std::move(enc);
  json::Json list = json::Json::array();
  for (const auto& e : entries) {
    json::Json item = json::Json::object();
    item["relPath"] = e.rel_path;
    item["sha256"] = e.sha256;
    item["sizeBytes"] = e.size_bytes;
    item["nonce"] = e.nonce;
    list.push_back(std::move(item));
  }
  j["entries"] = std::move(list);
  j["createdAt"] = created_at;
  return j;
}

// Keeps every encrypted blob in memory until the caller is done with the payload. One file that
// cannot be read or encrypted fails the whole archive.
Result<CasArchivePayload> archive_cas_at_path(const fs::path& profile_dir, std::string_view user_id,
                                              std::string_view profile_id, std::string_view salt) {
  std::error_code ec;
  // Unlike the walk, this follows links, so the profile directory itself may be a link.
  const auto profile_status = fs::status(profile_dir, ec);
  if (ec || profile_status.type() == fs::file_type::not_found) return fail(fmt::format("profile 目录不存在: {}", profile_dir.string()));
  const Key key = derive_key(user_id, profile_id, salt);
  CasArchivePayload payload;
  auto walked = detail::walk_archived_files(profile_dir, [&](const fs::path& file, const std::string& rel) -> Status {
    auto content = files::read_all(file);
    if (!content) return fail(fmt::format("读 {} 失败: {}", rel, content.error().message));
    auto sealed = encrypt(key, *content);
    if (!sealed) return std::unexpected(sealed.error());
    // The name is the digest of the encrypted bytes, so a blob can be checked without the key. As
    // each encryption uses a fresh nonce, archiving an unchanged file again gives a new name.
    const auto name = detail::sha256_hex(sealed->ciphertext);
    // The size includes the 16-byte tag: a file of 100 bytes is listed with 116, but adds 100 to
    // plain_total. The entry is built before the ciphertext is moved away below.
    payload.manifest.entries.push_back(ManifestEntry{
        rel, name, sealed->ciphertext.size(),
        detail::hex(std::string_view(reinterpret_cast<const char*>(sealed->nonce.data()), sealed->nonce.size()))});
    payload.blobs.try_emplace(name, std::move(sealed->ciphertext));
    payload.plain_total += content->size();
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  payload.manifest.version = 1;
  payload.manifest.profile_id = std::string(profile_id);
  payload.manifest.encryption.info = fmt::format("hkdf:{}", profile_id);
  payload.manifest.created_at = detail::rfc3339_now();
  return payload;
}

}  // namespace vorlix::extensions
