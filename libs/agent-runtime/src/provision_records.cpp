// Reading the cloud's provisioning replies into their records.

#include <fmt/format.h>

#include "vorlix/agent_runtime/provision.h"
#include "vorlix/json/fields.h"

namespace vorlix::agent_runtime {

// The three defaults stand in for an absent `grantedVia`, `connectionMode` and `accessPolicy`.
// build_channels_config_block repeats "websocket" and "whitelist" as its own fallbacks for empty
// strings, so a change here needs the same change there.
std::string default_granted_via() { return "unknown"; }
std::string default_connection_mode() { return "websocket"; }
std::string default_access_policy() { return "whitelist"; }

namespace {

// Each list below serves twice in Reader::fields: it is handed to json::Fields with the record's
// name, and it tells which repeated keys make the record fail. A key that a record starts to read
// must be added to its list, or a repeat of it passes unnoticed.
constexpr std::string_view kAgentsResponseFields[] = {"default", "agents"};
constexpr std::string_view kAgentFields[] = {"id",     "name",   "description", "emoji",      "color",        "vibe",
                                             "workspace", "config", "source",   "grantedVia", "privateSkills"};
// The order matters: Reader::workspace pairs entry i with slot i of its own array of members.
constexpr std::string_view kWorkspaceFields[] = {"soulMd", "agentsMd", "identityMd", "userMd",
                                                 "toolsMd", "bootstrapMd", "heartbeatMd"};
constexpr std::string_view kSkillRefFields[] = {"slug", "sha256", "archiveUrl"};
constexpr std::string_view kChannelsResponseFields[] = {"channels"};
constexpr std::string_view kChannelFields[] = {"id",          "platform",          "accountId",  "appSecret",
                                               "agentId",     "displayName",       "verificationToken",
                                               "encryptKey",  "connectionMode",    "isDefault",  "accessPolicy",
                                               "allowList"};

// The keys given twice in one object, with the JSON pointer of that object, in the
// order they appear. The main reader keeps the later value; a record rejects a key of
// its own that is listed here (a key it does not know may repeat, as may any key inside
// a free-form value).
struct Duplicate {
  // The document's root object has the empty pointer; the first element of `agents` has
  // "/agents/0".
  std::string object;  // JSON pointer
  std::string key;
};

// Escapes a key as one JSON pointer step: `a/b~c` becomes `/a~1b~0c`. Going character by character
// keeps the `~` of an escape from being escaped again.
std::string pointer_token(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// A second pass over the text is needed because the parsed tree has already dropped the earlier of
// two equal keys. The scan keeps one frame for each open object or array, builds each container's
// pointer as it opens, and records a key when it turns up again in the same frame. A key given
// three times is listed twice.
class DuplicateScan final : public nlohmann::json_sax<json::Json> {
 public:
  std::vector<Duplicate> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // A key event comes only inside an object, so the stack has a frame here.
    auto& top = stack_.back();
    if (std::find(top.keys.begin(), top.keys.end(), k) != top.keys.end()) {
      found.push_back({top.pointer, k});
    } else {
      top.keys.push_back(k);
    }
    // Set for a repeated key as well, so that a container which follows gets its pointer from the
    // key just read.
    top.pending = k;
    return true;
  }
  // Returning false stops the scan; what was found up to then stays in `found`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object = false;
    std::string pointer;
    // Distinct keys seen so far in this object, searched linearly.
    std::vector<std::string> keys;
    std::string pending;
    // Position of the next array element. Scalars advance it in value() and containers in
    // child_pointer(), so each element counts once.
    std::size_t next_index = 0;
  };
  std::vector<Frame> stack_;

  // Gives the pointer of a container about to open, and uses up an array position while doing so,
  // so it must run once per container. In `{"agents":[1,{}]}` the scalar moves the index to 1 and
  // the object then gets "/agents/1".
  std::string child_pointer() {
    if (stack_.empty()) return {};
    auto& top = stack_.back();
    if (top.object) return top.pointer + pointer_token(top.pending);
    return top.pointer + "/" + std::to_string(top.next_index++);
  }
  bool value() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().next_index;
    return true;
  }
  bool open(bool object) {
    Frame frame;
    frame.object = object;
    // Must come before the push: child_pointer() reads the parent, which is still the top frame
    // here.
    frame.pointer = child_pointer();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

// One record being read: its value, its pointer and the reply's duplicates.
class Reader {
 public:
  // Only a reference is kept, so the vector must outlive the reader. The parse functions below
  // hold it in `doc` until they return.
  Reader(const std::vector<Duplicate>& dups) : dups_(dups) {}

  // Opens a value as a record and refuses it when one of its own keys is repeated. The match is by
  // pointer text, so `pointer` must be built just as DuplicateScan builds it: a second `id` in the
  // first agent is found under "/agents/0" and reported as "duplicate field `id`". When several
  // keys repeat, the first in document order is reported.
  StepResult<json::Fields> fields(const json::Json& value, const std::string& pointer, std::string_view struct_name,
                                  std::span<const std::string_view> names) const {
    auto f = json::Fields::of(value, {struct_name, names});
    if (!f) return bad(f.error().message);
    for (const auto& d : dups_) {
      if (d.object == pointer && std::find(names.begin(), names.end(), d.key) != names.end()) {
        return bad(fmt::format("duplicate field `{}`", d.key));
      }
    }
    return *f;
  }

  // Turns a JSON reading error into a bad_reply step error and keeps its text.
  template <class T>
  static StepResult<T> take(Result<T> r) {
    if (!r) return bad(r.error().message);
    return std::move(*r);
  }

  static std::unexpected<StepError> bad(std::string text) { return step_fail(StepErrc::bad_reply, std::move(text)); }

  // A list of records: absent → empty; anything but an array is refused.
  template <class T, class Read>
  StepResult<std::vector<T>> list(const json::Fields& f, std::string_view key, const std::string& pointer, Read read) const {
    std::vector<T> out;
    const json::Json* v = f.get(key);
    if (!v) return out;
    if (!v->is_array()) return bad(fmt::format("invalid type: {}, expected a sequence", json::describe_unexpected(*v)));
    // The same escaping as in the scan, so that the items' pointers compare equal to the recorded
    // ones.
    const std::string base = pointer + pointer_token(key);
    std::size_t i = 0;
    for (const auto& item : *v) {
      // The index counts from 0 like the scan's `next_index`. The first item that fails ends the
      // reading, and the items read before it are dropped.
      auto r = read(item, base + "/" + std::to_string(i++));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }

  // A string with a default: absent → the default; null or another type refused.
  static StepResult<std::string> string_or(const json::Fields& f, std::string_view key, std::string fallback) {
    if (!f.has(key)) return fallback;
    return take(f.string(key));
  }

  StepResult<AgentWorkspace> workspace(const json::Json& v, const std::string& p) const {
    auto f = fields(v, p, "AgentWorkspace", kWorkspaceFields);
    if (!f) return std::unexpected(std::move(f.error()));
    AgentWorkspace w;
    // One slot per entry of kWorkspaceFields, in the same order; swapping two here would put one
    // document's text into another's member without any error.
    std::optional<std::string>* slots[] = {&w.soul_md, &w.agents_md, &w.identity_md, &w.user_md,
                                           &w.tools_md, &w.bootstrap_md, &w.heartbeat_md};
    for (std::size_t i = 0; i < std::size(kWorkspaceFields); ++i) {
      auto s = take(f->opt_string(kWorkspaceFields[i]));
      if (!s) return std::unexpected(std::move(s.error()));
      *slots[i] = std::move(*s);
    }
    return w;
  }

  // `slug` and `archiveUrl` are required and `sha256` may be missing. The order of the reads
  // decides which problem is reported when there are several.
  StepResult<PrivateSkillRef> skill_ref(const json::Json& v, const std::string& p) const {
    auto f = fields(v, p, "PrivateSkillRef", kSkillRefFields);
    if (!f) return std::unexpected(std::move(f.error()));
    auto slug = take(f->string("slug"));
    if (!slug) return std::unexpected(std::move(slug.error()));
    auto sha = take(f->opt_string("sha256"));
    if (!sha) return std::unexpected(std::move(sha.error()));
    auto url = take(f->string("archiveUrl"));
    if (!url) return std::unexpected(std::move(url.error()));
    return PrivateSkillRef{std::move(*slug), std::move(*sha), std::move(*url)};
  }

  // Reads one agent, stopping at the first field that fails, so a caller gets either a whole
  // record or an error. `p` is the agent's own pointer and is extended for the nested workspace
  // and skills.
  StepResult<MeAgent> agent(const json::Json& v, const std::string& p) const {
    auto f = fields(v, p, "MeAgent", kAgentFields);
    if (!f) return std::unexpected(std::move(f.error()));
    MeAgent a;
    auto id = take(f->string("id"));
    if (!id) return std::unexpected(std::move(id.error()));
    a.id = std::move(*id);
    auto name = take(f->string("name"));
    if (!name) return std::unexpected(std::move(name.error()));
    a.name = std::move(*name);
    // The first element spells out std::pair so that the braced ones after it take the same type.
    for (auto [key, slot] : {std::pair{"description", &a.description}, {"emoji", &a.emoji}, {"color", &a.color},
                             {"vibe", &a.vibe}}) {
      auto s = take(f->opt_string(key));
      if (!s) return std::unexpected(std::move(s.error()));
      *slot = std::move(*s);
    }
    // The workspace object itself is required, though each text inside it is optional.
    const json::Json* ws = f->get("workspace");
    if (!ws) return bad("missing field `workspace`");
    auto w = workspace(*ws, p + "/workspace");
    if (!w) return std::unexpected(std::move(w.error()));
    a.workspace = std::move(*w);
    // Copied as it stands, whatever its type; build_agents_config_block uses it only when it is an
    // object.
    if (const json::Json* config = f->get("config")) a.config = *config;
    auto source = take(f->opt_string("source"));
    if (!source) return std::unexpected(std::move(source.error()));
    a.source = std::move(*source);
    auto via = string_or(*f, "grantedVia", default_granted_via());
    if (!via) return std::unexpected(std::move(via.error()));
    a.granted_via = std::move(*via);
    auto skills = list<PrivateSkillRef>(*f, "privateSkills", p,
                                        [this](const json::Json& item, const std::string& ip) { return skill_ref(item, ip); });
    if (!skills) return std::unexpected(std::move(skills.error()));
    a.private_skills = std::move(*skills);
    return a;
  }

  StepResult<MeChannel> channel(const json::Json& v, const std::string& p) const {
    auto f = fields(v, p, "MeChannel", kChannelFields);
    if (!f) return std::unexpected(std::move(f.error()));
    MeChannel c;
    // These four are required; the next loop reads the optional ones.
    for (auto [key, slot] : {std::pair{"id", &c.id}, {"platform", &c.platform}, {"accountId", &c.account_id},
                             {"appSecret", &c.app_secret}}) {
      auto s = take(f->string(key));
      if (!s) return std::unexpected(std::move(s.error()));
      *slot = std::move(*s);
    }
    for (auto [key, slot] : {std::pair{"agentId", &c.agent_id}, {"displayName", &c.display_name},
                             {"verificationToken", &c.verification_token}, {"encryptKey", &c.encrypt_key}}) {
      auto s = take(f->opt_string(key));
      if (!s) return std::unexpected(std::move(s.error()));
      *slot = std::move(*s);
    }
    auto mode = string_or(*f, "connectionMode", default_connection_mode());
    if (!mode) return std::unexpected(std::move(mode.error()));
    c.connection_mode = std::move(*mode);
    // When the key is absent the member keeps the value MeChannel gives it; the same holds for
    // `allowList` below.
    if (f->has("isDefault")) {
      auto b = take(f->boolean("isDefault"));
      if (!b) return std::unexpected(std::move(b.error()));
      c.is_default = *b;
    }
    auto policy = string_or(*f, "accessPolicy", default_access_policy());
    if (!policy) return std::unexpected(std::move(policy.error()));
    c.access_policy = std::move(*policy);
    if (f->has("allowList")) {
      auto list = take(f->strings("allowList"));
      if (!list) return std::unexpected(std::move(list.error()));
      c.allow_list = std::move(*list);
    }
    return c;
  }

 private:
  const std::vector<Duplicate>& dups_;
};

// The document and the keys it repeats.
StepResult<std::pair<json::Json, std::vector<Duplicate>>> read_document(std::string_view body) {
  // Repeated keys must not fail here, since whether a repeat matters depends on the record it
  // belongs to, which Reader::fields decides later.
  auto value = json::parse(body, {.duplicates = json::Duplicates::last_wins});
  if (!value) return step_fail(StepErrc::bad_reply, value.error().message);
  DuplicateScan scan;
  // The result is not looked at, because text that json::parse refuses has already returned above.
  json::Json::sax_parse(body, &scan);
  return std::pair{std::move(*value), std::move(scan.found)};
}

}  // namespace

// The root record has the pointer "", so the agents get "/agents/0", "/agents/1" and so on. One
// agent that cannot be read fails the whole reply; no partial list is returned.
StepResult<MeAgentsResponse> parse_me_agents(std::string_view body) {
  auto doc = read_document(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  Reader reader(doc->second);
  auto f = reader.fields(doc->first, "", "MeAgentsResponse", kAgentsResponseFields);
  if (!f) return std::unexpected(std::move(f.error()));
  MeAgentsResponse out;
  auto def = Reader::take(f->opt_string("default"));
  if (!def) return std::unexpected(std::move(def.error()));
  out.default_agent = std::move(*def);
  auto agents = reader.list<MeAgent>(*f, "agents", "", [&](const json::Json& v, const std::string& p) { return reader.agent(v, p); });
  if (!agents) return std::unexpected(std::move(agents.error()));
  out.agents = std::move(*agents);
  return out;
}

// Works as parse_me_agents does. A reply without `channels` gives an empty list, for which
// build_channels_config_block writes no block.
StepResult<MeChannelsResponse> parse_me_channels(std::string_view body) {
  auto doc = read_document(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  Reader reader(doc->second);
  auto f = reader.fields(doc->first, "", "MeChannelsResponse", kChannelsResponseFields);
  if (!f) return std::unexpected(std::move(f.error()));
  auto channels =
      reader.list<MeChannel>(*f, "channels", "", [&](const json::Json& v, const std::string& p) { return reader.channel(v, p); });
  if (!channels) return std::unexpected(std::move(channels.error()));
  return MeChannelsResponse{std::move(*channels)};
}

}  // namespace vorlix::agent_runtime
