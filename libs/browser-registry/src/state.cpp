#include "vorlix/browser_registry/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "state_lock.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/lifecycle.h"
#include "vorlix/files/files.h"
#include "vorlix/json/member.h"
#include "vorlix/paths/paths.h"

namespace vorlix::browser_registry {
namespace {

using json::Json;

// One fixed name, written only under the lock: a writer killed mid-write leaves it for
// the next writer to write over.
constexpr char kStateTempName[] = "state.json.tmp";

// Earlier versions wrote "state.json.tmp.<pid>" and left it behind when killed. Under
// the lock no writer of any version is using one.
void remove_leftover_temporaries(const fs::path& dir) {
  constexpr std::string_view kOldPrefix = "state.json.tmp.";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string_view pid = std::string_view(name).substr(std::min(name.size(), kOldPrefix.size()));
    if (name.starts_with(kOldPrefix) && !pid.empty() &&
        std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ::unlink(it->path().c_str());
    }
  }
}

std::optional<SharedState> parse_state(std::string_view text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::last_wins});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  SharedState state;
  for (auto& [key, value] : parsed->get_ref<Json::object_t&>()) state[key] = std::move(value);
  return state;
}

// Keys in ascending byte order at every level, so the file reads the same whoever wrote
// it. In place: an object already in order (as every entry written here is) stays as it
// is, and one out of order is rebuilt by moving its members, never by copying the tree.
void sort_keys(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) sort_keys(element);
    return;
  }
  if (!value.is_object()) return;
  auto& members = value.get_ref<Json::object_t&>();
  for (auto& member : members) sort_keys(member.second);
  const auto by_key = [](const auto& a, const auto& b) { return std::string_view(a.first) < std::string_view(b.first); };
  if (std::is_sorted(members.begin(), members.end(), by_key)) return;
  std::vector<Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (auto& member : members) order.push_back(&member);
  std::sort(order.begin(), order.end(), [&](const auto* a, const auto* b) { return by_key(*a, *b); });
  // The object's storage keeps its keys const: the keys are copied, the values moved.
  Json::object_t sorted;
  sorted.reserve(order.size());
  for (auto* member : order) sorted.emplace_back(member->first, std::move(member->second));
  members.swap(sorted);
}

// The accounts come in key order from the map; their entries are moved into the text's
// document.
std::string state_text(SharedState state) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(state.size());
  for (auto& [account, entry] : state) {
    sort_keys(entry);
    members.emplace_back(account, std::move(entry));
  }
  return json::dump_pretty(out);
}

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// A number that does not fit is refused rather than cut to its low bits, which
// would turn an unrelated value into a live-looking port or pid.
template <class T>
std::optional<T> fitting(const Json* value) {
  auto number = non_negative_integer(value);
  if (!number || *number > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*number);
}

Stored stored_text(const Json& entry, std::string_view key) {
  const Json* value = json::member(entry, key);
  if (value == nullptr || value->is_null()) return Stored::absent;
  return value->is_string() ? Stored::typed : Stored::mistyped;
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json entry_json(const LaunchedBrowser& b, bool temporary, std::string launched_at) {
  Json entry = Json::object();
  entry["accountId"] = b.account_id;
  entry["cdpPort"] = b.cdp_port;
  entry["cdpUrl"] = b.cdp_url;
  entry["launchedAt"] = std::move(launched_at);
  entry["launchedBy"] = b.launched_by;
  entry["localServerPort"] = or_null(b.local_server_port);
  entry["localServerToken"] = or_null(b.local_server_token);
  entry["pid"] = b.pid;
  entry["profileId"] = b.profile_id.value_or("");
  entry["runtimeApp"] = kRuntimeApp;
  entry["sessionId"] = b.session_id.value_or("");
  entry["temporary"] = temporary;
  return entry;
}

// The pid of an entry worth asking about: present, in range and not 0.
std::optional<std::uint32_t> registered_pid(const Json& entry) {
  auto pid = fitting<std::uint32_t>(json::member(entry, "pid"));
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

struct Loaded {
  SharedState state;
  bool corrupt = false;  // a file is there, but it cannot be read as a map
};

Result<Loaded> load_for_change(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return Loaded{};
    return fail("state io: " + os_error_text(errno));
  }
  auto text = files::read_all(file);
  if (text) {
    if (auto state = parse_state(*text)) return Loaded{std::move(*state), false};
  }
  return Loaded{{}, true};
}

// Keeps a file that cannot be read for a person to look at, instead of letting the
// next writer replace every entry in it with its own one.
Status move_aside(const fs::path& file) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string stem = file.filename().string() + ".corrupt-" + std::to_string(ms);
  fs::path aside = file.parent_path() / stem;
  struct stat st {};
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) {
    aside = file.parent_path() / (stem + "-" + std::to_string(n));
  }
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return fail("state io: " + os_error_text(ec.value()));
  return {};
}

}  // namespace

Result<fs::path> state_file() {
  auto dir = paths::vorlix_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kStateFileName;
}

SharedState read_shared_state() {
  auto file = state_file();
  if (!file) return {};
  auto text = files::read_all(*file);
  if (!text) return {};
  auto state = parse_state(*text);
  return state ? std::move(*state) : SharedState{};
}

Status update_shared_state(const std::function<bool(SharedState&)>& change) {
  auto file = state_file();
  if (!file) return std::unexpected(file.error());
  const fs::path dir = file->parent_path();
  if (auto made = files::create_dirs(dir); !made) return fail("state io: " + made.error().message);
  (void)files::set_mode(dir, 0700);

  auto held = detail::StateLock::acquire(dir, dir / kStateLockName);
  if (!held) return fail("state lock busy: " + (dir / kStateLockName).string());
  remove_leftover_temporaries(dir);

  auto loaded = load_for_change(*file);
  if (!loaded) return std::unexpected(loaded.error());
  if (!change(loaded->state)) return {};
  if (loaded->corrupt) {
    if (auto kept = move_aside(*file); !kept) return kept;
  }
  // Synced before the rename: a crash leaves the old map or the new one, never a
  // short file that every reader would take for an empty registry.
  auto written = files::write_atomic(*file, state_text(std::move(loaded->state)),
                                     {.mode = 0600, .sync = true, .temp_path = dir / kStateTempName});
  if (!written) return fail("state io: " + written.error().message);
  return {};
}

Status write_shared_state(const SharedState& state) {
  return update_shared_state([&](SharedState& current) {
    current = state;
    return true;
  });
}

BrowserState browser_state_of(std::string_view account_id, const Json& entry) {
  BrowserState s;
  s.account_id = json::text_member(entry, "accountId").value_or(std::string(account_id));
  s.profile_id = json::text_member(entry, "profileId").value_or("");
  s.session_id = json::text_member(entry, "sessionId");
  s.cdp_port = fitting<std::uint16_t>(json::member(entry, "cdpPort")).value_or(0);
  s.pid = fitting<std::uint32_t>(json::member(entry, "pid")).value_or(0);
  s.cdp_url = json::text_member(entry, "cdpUrl").value_or("");
  s.launched_at = json::text_member(entry, "launchedAt").value_or("");
  s.launched_by = json::text_member(entry, "launchedBy").value_or("");
  s.local_server_port = fitting<std::uint16_t>(json::member(entry, "localServerPort"));
  s.local_server_token = json::text_member(entry, "localServerToken");
  s.temporary = json::true_member(entry, "temporary");
  s.runtime_app = json::text_member(entry, "runtimeApp").value_or("");
  s.profile_id_stored = stored_text(entry, "profileId");
  s.cdp_url_stored = stored_text(entry, "cdpUrl");
  s.launched_by_stored = stored_text(entry, "launchedBy");
  s.cdp_port_number = non_negative_integer(json::member(entry, "cdpPort"));
  return s;
}

std::optional<BrowserState> find_browser_state(const SharedState& state, std::string_view account_id) {
  auto it = state.find(std::string(account_id));
  if (it == state.end()) return std::nullopt;
  return browser_state_of(account_id, it->second);
}

std::optional<BrowserState> get_browser_state(std::string_view account_id) {
  return find_browser_state(read_shared_state(), account_id);
}

bool same_profile(const BrowserState& state, const Json& profile_id) {
  switch (state.profile_id_stored) {
    case Stored::typed: return profile_id.is_string() && profile_id.get_ref<const std::string&>() == state.profile_id;
    case Stored::absent: return profile_id.is_null();
    case Stored::mistyped: return false;
  }
  return false;
}

Status upsert_shared_state(const LaunchedBrowser& browser) {
  return update_shared_state([&](SharedState& state) {
    bool temporary = false;
    if (browser.temporary) {
      temporary = *browser.temporary;
    } else if (auto it = state.find(browser.account_id); it != state.end()) {
      temporary = json::true_member(it->second, "temporary");
    }
    state[browser.account_id] = entry_json(browser, temporary, time_text(std::chrono::system_clock::now()));
    return true;
  });
}

Status remove_from_shared_state(std::string_view account_id) {
  return update_shared_state([&](SharedState& state) {
    state.erase(std::string(account_id));
    return true;
  });
}

Status clean_dead_browsers() {
  // Asking about every pid takes a while; the lock is not held meanwhile.
  SharedState dead;
  for (const auto& [account, entry] : read_shared_state()) {
    auto pid = registered_pid(entry);
    if (!pid || !is_pid_alive(*pid)) dead.emplace(account, entry);
  }
  if (dead.empty()) return {};
  return update_shared_state([&](SharedState& state) {
    bool dropped = false;
    for (const auto& [account, seen] : dead) {
      auto it = state.find(account);
      if (it != state.end() && it->second == seen) {
        state.erase(it);
        dropped = true;
      }
    }
    return dropped;
  });
}

}  // namespace vorlix::browser_registry
