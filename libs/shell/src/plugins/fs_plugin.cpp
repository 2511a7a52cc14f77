// The fs plugin: what the page may learn about files, within the app's path scope.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>

#include "command_args.h"
#include "fs_scope.h"
#include "path_ops.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugins::fs_scope {
namespace {

namespace fs = std::filesystem;

// One element of a pattern name. `c` counts only for a literal, `ranges` and `negated` only for a
// set.
struct Token {
  enum class Kind { literal, any, star, set } kind = Kind::literal;
  char c = 0;
  std::vector<std::pair<char, char>> ranges;  // for set
  bool negated = false;
};

// Splits one pattern name into tokens, left to right. "[!0-9]?" becomes a negated set with the
// range 0 to 9, then an any.
std::vector<Token> tokens_of(std::string_view pattern) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A backslash makes the next character literal, so "\*" matches a star. A backslash at the
    // very end stands for itself.
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back({Token::Kind::literal, pattern[++i]});
    } else if (c == '?') {
      out.push_back({Token::Kind::any});
    } else if (c == '*') {
      // Neighbouring stars collapse into one, as a second would match nothing more.
      if (out.empty() || out.back().kind != Token::Kind::star) out.push_back({Token::Kind::star});
    } else if (c == '[') {
      // "[]" and "[!]" take a leading "]" as a member; with no closing "]" the "[" is a literal.
      std::size_t j = i + 1;
      Token set{Token::Kind::set};
      if (j < pattern.size() && pattern[j] == '!') {
        set.negated = true;
        ++j;
      }
      const std::size_t first = j;
      while (j < pattern.size() && (pattern[j] != ']' || j == first)) {
        // A "-" forms a range only with a member on both sides; in "[a-]" the "-" is an ordinary
        // member.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          set.ranges.emplace_back(pattern[j], pattern[j + 2]);
          j += 3;
        } else {
          set.ranges.emplace_back(pattern[j], pattern[j]);
          ++j;
        }
      }
      if (j >= pattern.size()) {
        // `i` has not moved, so the characters after the "[" are read again as ordinary pattern
        // text.
        out.push_back({Token::Kind::literal, c});
        continue;
      }
      out.push_back(std::move(set));
      // Leaves `i` on the closing "]"; the loop's own step then moves past it.
      i = j;
    } else {
      out.push_back({Token::Kind::literal, c});
    }
  }
  return out;
}

// Compares single bytes, so a character that takes two bytes in UTF-8 needs two "?".
bool matches_one(const Token& token, char c) {
  switch (token.kind) {
    case Token::Kind::literal: return token.c == c;
    case Token::Kind::any: return true;
    case Token::Kind::set: {
      const bool in = std::ranges::any_of(token.ranges, [c](auto r) { return r.first <= c && c <= r.second; });
      return in != token.negated;
    }
    // match_name() handles stars itself, because a star may take no character or many.
    case Token::Kind::star: return false;
  }
  return false;
}

bool is_hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// One name against one pattern name.
bool match_name(std::string_view pattern, std::string_view name) {
  const auto tokens = tokens_of(pattern);
  // A leading dot must be matched by a literal dot: "*" and "?env" do not match ".env", but ".*"
  // does.
  if (is_hidden(name) && (tokens.empty() || tokens.front().kind != Token::Kind::literal || tokens.front().c != '.')) {
    return false;
  }
  std::size_t t = 0, n = 0;
  // Where the latest star stands in the pattern, and from `star_n` where the text after it was
  // last tried.
  std::optional<std::size_t> star;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::star) {
      star = t++;
      star_n = n;
    } else if (t < tokens.size() && matches_one(tokens[t], name[n])) {
      ++t;
      ++n;
    } else if (star) {
      // On a mismatch the latest star swallows one more character and matching resumes behind it.
      // With "*.tar" and "a.b.tar" the star first takes "a", fails at "b", and ends up holding
      // "a.b". Earlier stars need no second try, which keeps the work bounded by pattern length
      // times name length.
      t = *star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::star) ++t;
  // The name is used up; it matches only if no token other than a star is left.
  return t == tokens.size();
}

// "/a/b" → {"", "a", "b"}: the empty first name stands for the root.
std::vector<std::string_view> names_of(std::string_view text) {
  // The views point into `text`, which must outlive the result.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Drops the empty name after a final slash, so "/a/" equals "/a". The size test keeps "/" as the
  // single root name.
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

// Matches whole names from `p` and `s` onwards; the pattern has to cover the path to its end, not
// just a leading part.
bool match_names(const std::vector<std::string_view>& pattern, std::size_t p, const std::vector<std::string_view>& path,
                 std::size_t s) {
  if (p == pattern.size()) return s == path.size();
  if (pattern[p] == "**") {
    for (std::size_t k = s;; ++k) {
      if (match_names(pattern, p + 1, path, k)) return true;
      if (k == path.size() || is_hidden(path[k])) return false;
    }
  }
  return s < path.size() && match_name(pattern[p], path[s]) && match_names(pattern, p + 1, path, s + 1);
}

std::string trimmed(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return false;
  return match_names(names_of(pattern), 0, names_of(path), 0);
}

// Turns a path into the absolute, link-free form that scope patterns are compared with. The path
// need not exist.
fs::path judged_form(std::string_view given) {
  fs::path start(given);
  std::error_code error;
  // A relative path starts from the process's current directory.
  if (start.is_relative()) start = fs::current_path(error) / start;

  // Walks the path name by name as the kernel would, following every symlink met on
  // the way (up to a limit, against loops); names past the last existing one stay as given.
  std::deque<std::string> pending;
  for (const auto& part : start.relative_path()) pending.push_back(part.string());
  fs::path out = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `out` has its links resolved already, so its parent is the real one; dropping ".." from
      // the raw text could land elsewhere. The parent of "/" is "/" itself.
      out = out.parent_path();
      continue;
    }
    fs::path next = out / name;
    // Once 40 links have been followed, any further one is kept as a plain name, so a link to
    // itself still ends the loop.
    if (links < 40 && fs::is_symlink(fs::symlink_status(next, error))) {
      auto target = fs::read_symlink(next, error);
      if (!error) {
        ++links;
        std::vector<std::string> parts;
        for (const auto& part : target.relative_path()) parts.push_back(part.string());
        // The target's names go in front of those still waiting. If /a/link points to "../b", then
        // "/a/link/x" continues from /a with "..", "b", "x" and ends as /b/x.
        pending.insert(pending.begin(), parts.begin(), parts.end());
        // An absolute target restarts at the root; a relative one continues from the directory
        // that holds the link.
        if (target.is_absolute()) out = "/";
        continue;
      }
    }
    out = std::move(next);
  }
  return trimmed(out);
}

// Denied patterns are tested first and win over allowed ones, and an empty allowed list permits
// nothing. Callers must go on with the returned path, since that is the form that was checked; the
// error text quotes the path as given.
Result<fs::path> check(const FsScope& scope, std::string_view path) {
  auto forbidden = [&] { return fail("forbidden path: " + std::string(path)); };
  if (path.empty()) return forbidden();
  fs::path judged = judged_form(path);
  const std::string text = judged.string();
  auto matches = [&](const std::string& pattern) { return glob_match(pattern, text); };
  if (std::ranges::any_of(scope.denied, matches)) return forbidden();
  if (!std::ranges::any_of(scope.allowed, matches)) return forbidden();
  return judged;
}

}  // namespace vorlix::shell::plugins::fs_scope

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using json::Json;
using plugins::CommandArgs;

// The `path` argument, joined to options.baseDir when given, checked against the scope.
Result<fs::path> scoped_path(App& app, const FsScope& scope, const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto options = args.object("options");
  if (!options) return std::unexpected(options.error());
  std::string given = *path;
  // A null baseDir counts as absent. The scope check comes after the join, so it judges the full
  // path, including any ".." in `path`.
  if (auto base = options->find("baseDir"); base != options->end() && !base->is_null()) {
    if (!base->is_number_integer()) return args.wrong("options.baseDir", "a directory number", *base);
    auto dir = plugins::path_ops::resolve_directory(base->get<int>(), app);
    if (!dir) return std::unexpected(dir.error());
    given = plugins::path_ops::join({dir->string(), given});
  }
  return plugins::fs_scope::check(scope, given);
}

std::string io_failure(const std::string& command, const fs::path& path, int error_value) {
  return command + ": cannot read " + path.string() + ": " + os_error_text(error_value);
}

// Whole milliseconds since the epoch: 2 s and 500,000,000 ns give 2500.
Json millis(const statx_timestamp& t) { return Json(std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000); }

Result<Json> stat_of(const fs::path& path) {
  struct statx st {};
  // With no flags statx follows a final symlink, so the result describes its target.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return fail(io_failure("stat", path, errno));
  }
  const auto mode = st.stx_mode;
  // The mask tells which fields the file system filled in; a time it does not supply, often the
  // birth time, becomes null instead of 0.
  auto when = [&](unsigned mask, const statx_timestamp& t) { return (st.stx_mask & mask) ? millis(t) : Json(); };
  // `readonly` looks at the mode bits alone: 0444 gives true, 0644 gives false, whoever is asking.
  return Json{
      {"isFile", S_ISREG(mode)},
      {"isDirectory", S_ISDIR(mode)},
      {"isSymlink", S_ISLNK(mode)},
      {"size", st.stx_size},
      {"mtime", when(STATX_MTIME, st.stx_mtime)},
      {"atime", when(STATX_ATIME, st.stx_atime)},
      {"birthtime", when(STATX_BTIME, st.stx_btime)},
      {"readonly", (mode & 0222) == 0},
      {"fileAttributes", nullptr},
      {"dev", makedev(st.stx_dev_major, st.stx_dev_minor)},
      {"ino", st.stx_ino},
      {"mode", mode},
      {"nlink", st.stx_nlink},
      {"uid", st.stx_uid},
      {"gid", st.stx_gid},
      {"rdev", makedev(st.stx_rdev_major, st.stx_rdev_minor)},
      {"blksize", st.stx_blksize},
      {"blocks", st.stx_blocks},
      {"isBlockDevice", S_ISBLK(mode)},
      {"isCharacterDevice", S_ISCHR(mode)},
      {"isFifo", S_ISFIFO(mode)},
      {"isSocket", S_ISSOCK(mode)},
  };
}

// Entries sorted by name; each is described as it is, a symlink as a symlink.
Result<Json> read_dir_of(const fs::path& path) {
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return fail(io_failure("read_dir", path, error.value()));
  std::vector<std::pair<std::string, fs::file_status>> entries;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the test
  // after it reports the error instead of a partial list.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;  // an entry gone meanwhile reads as a plain name
    entries.emplace_back(it->path().filename().string(), it->symlink_status(ignored));
  }
  if (error) return fail(io_failure("read_dir", path, error.value()));
  // Orders by byte value, so "B" comes before "a".
  std::ranges::sort(entries, {}, &decltype(entries)::value_type::first);
  Json out = Json::array();
  for (const auto& [name, status] : entries) {
    out.push_back(Json{{"name", name},
                       {"isDirectory", fs::is_directory(status)},
                       {"isFile", fs::is_regular_file(status)},
                       {"isSymlink", fs::is_symlink(status)}});
  }
  return out;
}

using FsBody = Result<Json> (*)(const fs::path&);

// Wraps `body` so that it runs only with a path that has passed the scope check, and receives the
// resolved form of it.
PluginCommand scoped_command(std::string name, std::shared_ptr<const FsScope> scope, FsBody body) {
  return plugins::command(std::move(name), [scope, body](App& app, const CommandArgs& args) -> Result<Json> {
    auto path = scoped_path(app, *scope, args);
    if (!path) return std::unexpected(path.error());
    return body(*path);
  });
}

}  // namespace

// The three commands share one immutable scope, kept alive by their handlers.
void register_fs_plugin(PluginRegistry& registry, FsScope scope) {
  auto shared = std::make_shared<const FsScope>(std::move(scope));
  registry.add("plugin:fs|exists", scoped_command("exists", shared, [](const fs::path& path) -> Result<Json> {
                 std::error_code error;
                 // A failed lookup reads as false. A path outside the scope is different: it
                 // rejects the call before this runs.
                 return fs::exists(path, error);
               }));
  registry.add("plugin:fs|stat", scoped_command("stat", shared, stat_of));
  registry.add("plugin:fs|read_dir", scoped_command("read_dir", shared, read_dir_of));
}

}  // namespace vorlix::shell
