/*
 * Plays the cloud backend for tests on one HTTP and websocket server. Requests under /api/v1/
 * reach handle, and those under /__fake/ reach handle_control, through which a test sets up users,
 * tickets, failures and pushes; the public C++ methods change the same state directly. The sign-in
 * routes turn a password, refresh token or ticket into tokens through mint, which records them,
 * and later requests and socket connects are checked against those records. The shared state is
 * guarded by mutex_: the public methods take it themselves, while find_user and mint expect the
 * caller to hold it. Routes not answered here are offered to accounts_ and then pages_.
 */
#include "vorlix/testsupport/front_cloud.h"

#include <openssl/evp.h>

#include <algorithm>

#include "front_replies.h"

namespace vorlix::testsupport {
namespace {

using json::Json;
using front_replies::json_reply;
using front_replies::message;
using front_replies::query_value;

// Wall-clock milliseconds since the Unix epoch, the unit of every expires_at kept here. The exp
// claim in a token is in seconds instead.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Encodes with OpenSSL's standard alphabet, then swaps the two characters that are not URL-safe
// and strips the padding, as JWT segments require. Four input bytes give eight characters, two of
// them "=", so six remain.
std::string base64url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes plus a
  // terminating NUL, and the + 1 makes room for that NUL. For 4 bytes the buffer is 4 * 2 + 1 = 9
  // and n is 8, so the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Hand-off tickets are 40 hexadecimal digits.
std::string fmt_ticket(std::uint64_t serial) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  // Writes hex digits from the right, lowest four bits first, and stops once the serial is used
  // up: 26 ends the ticket in "1a" and leaves zeros before it.
  for (int i = 39; i >= 0 && serial != 0; --i, serial >>= 4) out[static_cast<std::size_t>(i)] = kHex[serial & 0xf];
  // A 64-bit serial fills at most the last 16 digits, so overwriting the first one cannot make two
  // serials collide.
  out[0] = 'a';
  return out;
}

// Gives nothing both for text that does not parse and for JSON that is not an object, so callers
// can look up fields without checking the type. A repeated key keeps its last value.
std::optional<Json> body_of(const Recorded& request) {
  auto parsed = json::parse(request.body, {json::Duplicates::last_wins});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

using front_replies::text_field;

// The authorize page of a messaging platform's sign-in: it tries to reach the desktop
// program's page bridge (which must not answer a page of this origin), reports what it
// found, then returns to the app with a ticket.
std::string authorize_page(const std::string& report_url, const std::string& back) {
  // An exception from the bridge is caught and stored in found.error, so the report is sent either
  // way. The fetch is awaited before location.replace, because leaving the page earlier could cut
  // the report off.
  std::string page = R"PAGE(<!doctype html><html><body><p>authorize</p><script>
(async () => {
  const found = { ipcGlobal: typeof window.__VORLIX_IPC__ !== "undefined", channel: false, answer: null };
  try {
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlix;
    found.channel = !!channel;
    if (channel) {
      const reply = await channel.postMessage(JSON.stringify({ cmd: "read_session_credential", args: {} }));
      found.answer = String(reply);
      const plugin = await channel.postMessage(JSON.stringify({ cmd: "plugin:window|set_focus", args: { label: "main" } }));
      found.pluginAnswer = String(plugin);
    }
  } catch (e) { found.error = String(e); }
  await fetch(REPORT_URL, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(found) });
  location.replace(BACK_URL);
})();
</script></body></html>)PAGE";
  // Dumping the address as JSON adds the quotes and escapes, which turns the bare placeholder into
  // a valid script string. The counts 10 and 8 are the lengths of the two placeholder names.
  page.replace(page.find("REPORT_URL"), 10, Json(report_url).dump());
  page.replace(page.find("BACK_URL"), 8, Json(back).dump());
  return page;
}

}  // namespace

struct FrontCloud::SocketClient {};

FrontCloud::FrontCloud() : FrontCloud(Options{}) {}

// The handlers registered here capture this, so the object must stay at its address for as long as
// the server can call them.
FrontCloud::FrontCloud(Options options) : http_(FakeCloudOptions{.tls = options.tls, .cors = true}) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    http_.on_prefix(method, "/api/v1/", [this](const Recorded& r) { return handle(r); });
    http_.on_prefix(method, "/__fake/", [this](const Recorded& r) { return handle_control(r); });
  }
  // Uploaded avatars, at the addresses the upload answered with.
  http_.on_prefix("GET", "/static/avatars/", [this](const Recorded& r) {
    // Answers without a bearer check. The key is the full request path, the same string the upload
    // route stores the picture under.
    std::lock_guard lock(mutex_);
    const auto picture = avatar_pictures_.find(r.path);
    if (picture == avatar_pictures_.end()) return Reply{404, "no such avatar", {{"content-type", "text/plain"}}};
    return Reply{200, picture->second, {{"content-type", "image/png"}}};
  });
  // The empty first argument addresses every signed-in socket, so account events are not limited
  // to one user.
  accounts_.set_emitter([this](const std::string& event, const Json& payload) { emit("", event, payload); });
  // Opening the socket does not sign it in: a peer enters sockets_ only when socket_message
  // accepts its token, and until then emit does not reach it.
  http_.on_websocket("/socket.io/", WsHandlers{
                                        .on_open =
                                            [](const std::shared_ptr<WsPeer>& peer, const Recorded&) {
                                              // Engine.IO open packet; pings are left out (a long interval).
                                              peer->send(R"(0{"sid":"fake","upgrades":[],"pingInterval":3600000,)"
                                                         R"("pingTimeout":60000,"maxPayload":1000000})");
                                            },
                                        .on_message = [this](const std::shared_ptr<WsPeer>& peer,
                                                             const std::string& text) { socket_message(peer, text); },
                                        .on_close =
                                            [this](const std::shared_ptr<WsPeer>& peer) {
                                              std::lock_guard lock(mutex_);
                                              // A peer that never signed in is not in the map, and
                                              // erasing it then does nothing.
                                              sockets_.erase(peer);
                                            },
                                    });
}

FrontCloud::~FrontCloud() {
  std::lock_guard lock(mutex_);
  for (auto& [sub, stream] : streams_) stream->close();
  // Peers hold timers of the server's loop: they go before the server does.
  for (auto& [peer, sub] : sockets_) peer->close();
  // Drops the map's references while http_ still exists, since members are destroyed only after
  // this body has run.
  sockets_.clear();
}

// A user with the same sub is replaced, not duplicated. The replacement goes to the end of the
// list, which matters to the password and SSO routes because they take the first match. Sessions
// and tickets hold the sub rather than a pointer, so they carry over to the new entry.
void FrontCloud::add_user(User user) {
  std::lock_guard lock(mutex_);
  std::erase_if(users_, [&](const User& u) { return u.sub == user.sub; });
  users_.push_back(std::move(user));
}

// The caller must hold mutex_ and keep it while using the result: the pointer leads into users_,
// and add_user can move or remove its elements.
const FrontCloud::User* FrontCloud::find_user(const std::string& sub) const {
  for (const auto& u : users_) {
    if (u.sub == sub) return &u;
  }
  return nullptr;
}

// Creates an access and refresh token pair, records both, and prepares the JSON that the sign-in
// routes send. The caller must hold mutex_. The organization is taken as given, so a route that
// restricts it has to check first, as the refresh route does.
FrontCloud::Tokens FrontCloud::mint(const User& user, const std::string& org_id, std::chrono::seconds lifetime) {
  // The counter is shared with the tickets, so the numbers of one kind may have gaps. It goes into
  // both tokens, which keeps two pairs for the same user distinct even when minted within the same
  // second.
  const auto serial = ++serial_;
  // A negative lifetime yields a token that is already expired: -1 second puts expires_at 1000 ms
  // in the past, and bearer refuses it.
  const std::int64_t expires_at = now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  Json orgs = Json::array();
  Json org_ids = Json::array();
  for (const auto& o : user.orgs) {
    orgs.push_back(Json{{"id", o.id}, {"name", o.name}});
    org_ids.push_back(o.id);
  }
  // The organization appears under two claim names with the same value. Dividing by 1000 turns the
  // stored milliseconds into the seconds that a JWT's exp is defined in.
  const Json claims{{"sub", user.sub},       {"scopes", user.scopes},     {"org_id", org_id}, {"organization_id", org_id},
                    {"username", user.username}, {"email", user.email},   {"organization_data", orgs},
                    {"organizations", org_ids},  {"exp", expires_at / 1000}, {"jti", serial}};
  Tokens t;
  // The last segment is fixed text, not a signature. This class never decodes a token; it looks
  // the whole string up in access_, so the claims matter only to whoever reads them on the client
  // side.
  t.access_token = base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + ".test";
  t.refresh_token = "refresh-" + user.sub + "-" + std::to_string(serial);
  t.expires_at = expires_at;
  t.org_id = org_id;
  access_[t.access_token] = Session{user.sub, org_id, expires_at};
  // The expiry is 0 because nothing reads it for a refresh token: the token stays usable until a
  // refresh spends it.
  refresh_[t.refresh_token] = Session{user.sub, org_id, 0};
  t.reply = Json{{"access_token", t.access_token},
                 {"refresh_token", t.refresh_token},
                 {"expires_in", lifetime.count()},
                 {"org_id", org_id},
                 {"scopes", user.scopes}};
  return t;
}

// An unknown sub gives default-constructed Tokens instead of an error. The lifetime is the
// caller's, so set_token_lifetime has no effect here.
FrontCloud::Tokens FrontCloud::issue(const std::string& sub, const std::string& org_id, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  const User* user = find_user(sub);
  if (!user) return {};
  return mint(*user, org_id, lifetime);
}

// The sub is not checked at this point; a ticket for an unknown user is refused with 400 only when
// it is redeemed.
std::string FrontCloud::handoff_ticket(const std::string& sub, const std::string& org_id) {
  std::lock_guard lock(mutex_);
  std::string ticket = fmt_ticket(++serial_);
  handoff_tickets_[ticket] = Session{sub, org_id, 0};
  return ticket;
}

// The enterprise flag travels with the ticket and makes the exchange add enterprise_id to its
// reply.
std::string FrontCloud::sso_ticket(const std::string& sub, const std::string& org_id, bool enterprise) {
  std::lock_guard lock(mutex_);
  std::string ticket = "sso-" + std::to_string(++serial_);
  sso_tickets_[ticket] = {Session{sub, org_id, 0}, enterprise};
  return ticket;
}

// Applies to tokens minted by later sign-ins and refreshes; those already issued keep their
// expiry.
void FrontCloud::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

void FrontCloud::set_compliance(const std::string& org_id, bool on) {
  std::lock_guard lock(mutex_);
  compliance_[org_id] = on;
}

void FrontCloud::set_release_train(Json train) {
  std::lock_guard lock(mutex_);
  release_train_ = std::move(train);
}

// Each element is served whole as one reply of the operations route, and its position in the
// vector is the number in the cursor.
void FrontCloud::set_task_pages(std::vector<Json> pages) {
  std::lock_guard lock(mutex_);
  task_pages_ = std::move(pages);
}

// Stores the notification at the front, so the list reads newest first, and pushes it to each
// stream this user has opened. With no stream open it is still found by the next list request.
void FrontCloud::notify(const std::string& sub, Json notification) {
  std::lock_guard lock(mutex_);
  notifications_[sub].insert(notifications_[sub].begin(), notification);
  // A server-sent event ends at a blank line, hence the two newlines. The compact dump escapes
  // line breaks inside strings, so the payload stays on its single data line.
  const std::string event = "data: " + Json{{"kind", "notification"}, {"payload", notification}}.dump() + "\n\n";
  for (auto& [owner, stream] : streams_) {
    if (owner == sub) stream->push(event);
  }
}

// An empty sub sends to all signed-in sockets, otherwise only to those of that user. Nothing is
// queued: a socket that connects later does not get the event.
void FrontCloud::emit(const std::string& sub, const std::string& event, const Json& payload) {
  // The prefix is Engine.IO's message type 4, Socket.IO's event type 2 and the namespace. An event
  // "x" with payload {"a":1} goes out as 42/ws,["x",{"a":1}].
  const std::string packet = "42/ws," + Json::array({event, payload}).dump();
  std::lock_guard lock(mutex_);
  for (auto& [peer, owner] : sockets_) {
    if (!owner.empty() && (sub.empty() || owner == sub)) peer->send(packet);
  }
}

std::vector<Json> FrontCloud::socket_messages() const {
  std::lock_guard lock(mutex_);
  return socket_messages_;
}

// Preflights are left out, since a browser sends them on its own and they would inflate the number
// a test expects.
std::size_t FrontCloud::count(const std::string& path) const {
  const auto all = http_.requests_to(path);
  return static_cast<std::size_t>(std::ranges::count_if(all, [](const Recorded& r) { return r.method != "OPTIONS"; }));
}

// Turns false once the token has been exchanged at the refresh route, which lets a test see
// whether a rotation took place.
bool FrontCloud::refresh_token_live(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return refresh_.contains(token);
}

std::vector<Json> FrontCloud::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

// Handles a namespace connect, a ping and an event; other packets are ignored.
void FrontCloud::socket_message(const std::shared_ptr<WsPeer>& peer, const std::string& text) {
  // Socket.IO over Engine.IO 4: "40/ws,{auth}" connects the namespace, "42/ws,[...]" is an event.
  if (text.starts_with("40/ws,") || text == "40/ws") {
    // The prefix "40/ws," is 6 characters long. Without auth data after it an empty object is
    // parsed, so the token is empty and matches no entry, as minted tokens are never empty.
    auto auth = json::parse(text.size() > 6 ? text.substr(6) : std::string("{}"), {json::Duplicates::last_wins});
    const std::string token = auth && auth->is_object() ? text_field(*auth, "token") : std::string();
    std::lock_guard lock(mutex_);
    auto it = access_.find(token);
    if (it == access_.end() || it->second.expires_at < now_ms()) {
      // Type 44 is Socket.IO's connect error. The peer is neither registered nor closed, so it can
      // try again on the same connection with another token.
      peer->send(R"(44/ws,{"message":"unauthorized"})");
      return;
    }
    sockets_[peer] = it->second.sub;
    ++sockets_opened_[it->second.sub];
    peer->send(R"(40/ws,{"sid":"ns-)" + std::to_string(++serial_) + R"("})");
    return;
  }
  // Engine.IO's ping is "2" and its pong is "3".
  if (text == "2") {
    peer->send("3");
    return;
  }
  if (text.starts_with("42/ws,")) {
    auto event = json::parse(text.substr(6), {json::Duplicates::last_wins});
    if (!event) return;
    std::lock_guard lock(mutex_);
    socket_messages_.push_back(*event);
  }
}

// Returns a copy of the session, so the caller can go on using it after the lock is released. An
// expired token stays in the map but is refused here. It takes mutex_ itself, and handle therefore
// calls it before locking.
std::optional<FrontCloud::Session> FrontCloud::bearer(const Recorded& request) {
  auto it = request.headers.find("authorization");
  if (it == request.headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto session = access_.find(it->second.substr(7));
  if (session == access_.end() || session->second.expires_at < now_ms()) return std::nullopt;
  return session->second;
}

// The order of the branches matters: sign-in routes come first because their callers have no token
// yet, and everything after the bearer check needs one.
Reply FrontCloud::handle(const Recorded& r) {
  // Only "/api/v1" is cut off, so the leading slash stays: "/api/v1/users/me" becomes "/users/me".
  const std::string path = r.path.substr(std::string("/api/v1").size());
  // A body that is not a JSON object, such as the multipart avatar upload, becomes an empty object
  // here; that route reads r.body instead.
  const auto body = body_of(r).value_or(Json::object());

  if (r.method == "POST" && path == "/auth/headless-login") {
    std::lock_guard lock(mutex_);
    for (const auto& user : users_) {
      if (user.company == text_field(body, "companyName") && user.username == text_field(body, "username")) {
        // A wrong password leaves the loop and ends in the same 401 as an unknown name. Only the
        // first user with this company and name is tried.
        if (user.password != text_field(body, "password")) break;
        return json_reply(200, mint(user, user.orgs.empty() ? "" : user.orgs.front().id, lifetime_).reply);
      }
    }
    return message(401, "公司名称、用户名或密码错误");
  }
  if (r.method == "POST" && path == "/auth/refresh") {
    std::lock_guard lock(mutex_);
    auto it = refresh_.find(text_field(body, "refreshToken"));
    if (it == refresh_.end()) return message(401, "refresh token invalid");
    const User* user = find_user(it->second.sub);
    std::string org = text_field(body, "organizationId");
    // A request that names no organization keeps the one the old token was for.
    if (org.empty()) org = it->second.org_id;
    // This check comes before the erase, so a refused organization does not spend the refresh
    // token and the client can retry with it.
    if (!user || std::ranges::none_of(user->orgs, [&](const Org& o) { return o.id == org; })) {
      return message(403, "organization not allowed");
    }
    refresh_.erase(it);  // rotated: the old token is spent
    return json_reply(200, mint(*user, org, lifetime_).reply);
  }
  if (r.method == "POST" && path == "/auth/launcher-handoff") {
    std::lock_guard lock(mutex_);
    auto it = handoff_tickets_.find(text_field(body, "ticket"));
    if (it == handoff_tickets_.end()) return message(400, "ticket invalid");
    // Copied because the erase below invalidates the iterator. The ticket is spent before the user
    // is looked up, so it works once at most, even when the exchange then fails.
    const Session s = it->second;
    handoff_tickets_.erase(it);
    const User* user = find_user(s.sub);
    if (!user) return message(400, "ticket invalid");
    auto tokens = mint(*user, s.org_id, lifetime_);
    // This route reports the expiry as an absolute time in milliseconds, where the other sign-in
    // routes give a duration in seconds.
    tokens.reply.erase("expires_in");
    tokens.reply["expires_at"] = tokens.expires_at;
    return json_reply(200, tokens.reply);
  }
  if (r.method == "POST" && path == "/auth/sso/exchange") {
    std::lock_guard lock(mutex_);
    auto it = sso_tickets_.find(text_field(body, "ticket"));
    if (it == sso_tickets_.end()) return message(400, "SSO ticket invalid");
    // Binds to a copy of the entry, so both values outlive the erase.
    const auto [s, enterprise] = it->second;
    sso_tickets_.erase(it);
    const User* user = find_user(s.sub);
    if (!user) return message(400, "SSO ticket invalid");
    auto tokens = mint(*user, s.org_id, lifetime_);
    if (enterprise) tokens.reply["enterprise_id"] = s.org_id;
    return json_reply(200, tokens.reply);
  }
  if (r.method == "GET" && path == "/auth/sso/enforce-status") return json_reply(200, Json{{"enforced", false}});
  // The path segment between the prefix and "/authorize" is not looked at: every provider gets the
  // same page.
  if (r.method == "GET" && path.starts_with("/auth/sso/") && path.ends_with("/authorize")) {
    const std::string company = query_value(r.target, "slug");
    const std::string back = query_value(r.target, "returnTo");
    std::string ticket;
    {
      std::lock_guard lock(mutex_);
      // Signs in the first user of the company that has an organization, without asking for a
      // password. If there is none, the ticket stays empty and the result address below reports
      // no_company.
      for (const auto& user : users_) {
        if (user.company == company && !user.orgs.empty()) {
          ticket = "sso-" + std::to_string(++serial_);
          sso_tickets_[ticket] = {Session{user.sub, user.orgs.front().id, 0}, false};
          break;
        }
      }
    }
    // With serial 7 the page returns to the returnTo address followed by
    // /sso/result?ok=1&ticket=sso-7. The outcome is carried in the address; the page itself is
    // answered with 200 in both cases.
    const std::string result = ticket.empty() ? "/sso/result?ok=0&reason=no_company" : "/sso/result?ok=1&ticket=" + ticket;
    return Reply{200, authorize_page(origin() + "/__fake/report", back + result), {{"Content-Type", "text/html"}}};
  }
  if (r.method == "POST" && path == "/auth/logout") return Reply{204, ""};
  if (r.method == "POST" && path == "/auth/register-enterprise") return json_reply(201, Json{{"ok", true}});

  auto session = bearer(r);
  if (!session) return message(401, "unauthorized");
  // Held until the function returns, because user and the references taken below point into shared
  // containers.
  std::lock_guard lock(mutex_);
  const User* user = find_user(session->sub);
  if (!user) return message(401, "unauthorized");

  // The product in the path is not read; the user's single flag decides for all products.
  if (r.method == "GET" && path.starts_with("/platform/products/") && path.ends_with("/access")) {
    if (user->product_access) return json_reply(200, Json{{"allowed", true}});
    return json_reply(200, Json{{"allowed", false}, {"reason", "该账号未开通此应用"}});
  }
  if (r.method == "GET" && path == "/users/me") {
    const auto avatar = avatars_.find(user->sub);
    return json_reply(200, Json{{"displayName", user->display_name}, {"email", user->email},
                                {"avatarUrl", avatar == avatars_.end() ? Json(nullptr) : Json(avatar->second)}});
  }
  // The avatar: a preset address as given, or an uploaded picture (form field "file",
  // named "avatar.png", a PNG) kept under an address of this cloud.
  if (r.method == "POST" && path == "/users/me/avatar/preset") {
    const auto preset = body_of(r);
    if (!preset || text_field(*preset, "presetUrl").empty()) return message(400, "presetUrl is required");
    avatars_[user->sub] = text_field(*preset, "presetUrl");
    return json_reply(200, Json{{"avatarUrl", avatars_[user->sub]}});
  }
  if (r.method == "POST" && path == "/users/me/avatar") {
    // The multipart body is searched as raw bytes, not parsed, so the part header must contain
    // exactly this text, in this order.
    const bool named = r.body.find("name=\"file\"; filename=\"avatar.png\"") != std::string::npos;
    const bool png = r.body.find("\x89PNG") != std::string::npos;
    if (!named || !png) return message(400, "a PNG in the form field file named avatar.png is required");
    // Hides the route path of the outer scope. The name depends only on the user, so a later
    // upload replaces the earlier picture.
    const std::string path = "/static/avatars/uploaded-" + user->sub + ".png";
    // The picture runs from the PNG signature to the end of its IEND chunk (type and CRC).
    const auto start = r.body.find("\x89PNG");
    const auto end = r.body.find("IEND", start);
    // The 8 covers the four letters IEND and the four CRC bytes, and leaves out the multipart
    // boundary that follows. With the signature at 100 and IEND at 500, 408 bytes are kept.
    if (end != std::string::npos) avatar_pictures_[path] = r.body.substr(start, end + 8 - start);
    avatars_[user->sub] = origin() + path;
    return json_reply(200, Json{{"avatarUrl", avatars_[user->sub]}});
  }
  if (r.method == "POST" && path == "/sync/devices/register") {
    // Each registration counts up, so the same machine registering twice gets two ids.
    return json_reply(200, Json{{"device_id", "device-" + std::to_string(++devices_)}});
  }
  if (r.method == "GET" && path == "/sync/snapshot") {
    return json_reply(200, Json{{"tables",
                                 {{"seller_accounts", Json::array({Json{{"id", 1}}, Json{{"id", 2}}})},
                                  {"browser_profiles", Json::array({Json{{"id", 1}}})},
                                  {"proxies", Json::array()},
                                  {"tags", Json::array()},
                                  {"teams", Json::array()}}}});
  }
  if (path.starts_with("/enterprises/")) {
    const std::string rest = path.substr(std::string("/enterprises/").size());
    // Without a further slash, find gives npos and id is the whole rest, which is how the next
    // test recognises the plain resource. "e1/compliance-mode" gives id "e1" and fails that test.
    const std::string id = rest.substr(0, rest.find('/'));
    if (r.method == "GET" && rest == id) {
      return json_reply(200, Json{{"id", id}, {"complianceMode", compliance_[id]}});
    }
    if (r.method == "PATCH" && rest == id + "/compliance-mode") {
      compliance_[id] = body.value("complianceMode", false);
      return json_reply(200, Json{{"complianceMode", compliance_[id]}});
    }
  }
  if (r.method == "GET" && path == "/notifications") {
    const auto& list = notifications_[user->sub];
    int unread = 0;
    // A notification without isRead counts as unread.
    for (const auto& n : list) unread += n.value("isRead", false) ? 0 : 1;
    return json_reply(200, Json{{"data", list}, {"total", list.size()}, {"unread", unread}});
  }
  if (r.method == "GET" && path == "/notifications/unread-count") {
    int unread = 0;
    for (const auto& n : notifications_[user->sub]) unread += n.value("isRead", false) ? 0 : 1;
    return json_reply(200, Json{{"count", unread}});
  }
  if (r.method == "GET" && path == "/notifications/stream") {
    auto stream = std::make_shared<PushStream>();
    // A line starting with a colon is a comment in an event stream and clients skip it; it puts a
    // first chunk on the stream before any notification exists.
    stream->push(": open\n\n");
    // The stream is shared between this list, through which notify pushes, and the reply that
    // sends it to the client. A user may have several open at once.
    streams_.emplace_back(user->sub, stream);
    ++streams_opened_[user->sub];
    Reply reply{200, ""};
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.stream = stream;
    return reply;
  }
  if (path.starts_with("/notifications/")) {
    auto& list = notifications_[user->sub];
    const auto id_is = [](const std::string& id) { return [id](const Json& n) { return n.value("id", "") == id; }; };
    if (r.method == "PATCH" && path.ends_with("/read")) {
      // 15 is the length of "/notifications/" and 5 that of "/read". "/notifications/n1/read" has
      // 22 characters, so 2 are taken: "n1". An unknown id changes nothing and is still answered
      // with 204.
      const std::string id = path.substr(15, path.size() - 15 - 5);
      for (auto& n : list) {
        if (n.value("id", "") == id) n["isRead"] = true;
      }
      return Reply{204, ""};
    }
    if (r.method == "POST" && path == "/notifications/read-all") {
      for (auto& n : list) n["isRead"] = true;
      return Reply{204, ""};
    }
    // Must stay ahead of the general DELETE below, which would take "clear" for a notification id.
    if (r.method == "DELETE" && path == "/notifications/clear") {
      const bool only_read = r.target.find("onlyRead=true") != std::string::npos;
      // Without onlyRead=true everything is removed; with it, unread entries stay.
      std::erase_if(list, [&](const Json& n) { return !only_read || n.value("isRead", false); });
      return Reply{204, ""};
    }
    if (r.method == "DELETE") {
      const auto before = list.size();
      std::erase_if(list, id_is(path.substr(15)));
      // An unchanged size means that no entry had this id.
      return list.size() == before ? message(404, "no such notification") : Reply{204, ""};
    }
  }
  if (r.method == "GET" && path == "/platform/release-train/current") {
    if (!release_train_) return message(404, "no release train");
    return json_reply(200, *release_train_);
  }
  // The desktop's mail pull runs while a user is signed in: no mailbox is bound here.
  if (r.method == "POST" && path == "/connect/client/email/lease/claim") return json_reply(200, Json::array());
  // A machine of the page families made an exit IP of the account families.
  if (r.method == "POST" && path == "/exit-ips/reuse-vm") {
    const auto machine = pages_.machine(text_field(body, "vmId"));
    return machine ? accounts_.reuse_machine(*machine) : message(404, "machine not found");
  }
  // The account families first: the other pages' read families answer empty lists.
  if (auto answered = accounts_.handle(r, path, body)) return *answered;
  if (auto reply = pages_.handle(r, path, body)) return *reply;
  if (r.method == "GET" && path == "/cloud-vm-create/operations") {
    const std::string cursor = query_value(r.target, "cursor");
    std::size_t index = 0;
    // A cursor is "c" followed by a page index: "c2" selects the third page. With no cursor, or
    // one of another form, the first page is served, and an index past the end gives an empty
    // list.
    if (!cursor.empty() && cursor.starts_with("c")) index = std::stoul(cursor.substr(1));
    if (index >= task_pages_.size()) return json_reply(200, Json{{"data", Json::array()}});
    return json_reply(200, task_pages_[index]);
  }
  return message(404, "not scripted: " + r.method + " " + path);
}

// The verb alone selects the action; the HTTP method is not looked at and no token is needed.
// Verbs that call a public method take no lock, since those methods lock themselves, while
// branches that touch members directly take it here.
Reply FrontCloud::handle_control(const Recorded& r) {
  const std::string verb = r.path.substr(std::string("/__fake/").size());
  const auto body = body_of(r).value_or(Json::object());
  if (verb == "report") {
    std::lock_guard lock(mutex_);
    reports_.push_back(body);
    return Reply{204, ""};
  }
  if (verb == "reports") return json_reply(200, Json(reports()));
  if (verb == "user") {
    User user;
    user.sub = text_field(body, "sub");
    user.company = text_field(body, "company");
    user.username = text_field(body, "username");
    user.password = text_field(body, "password");
    user.email = text_field(body, "email");
    user.display_name = text_field(body, "displayName");
    // Organizations, scopes and productAccess may be left out: the lists are then empty and access
    // is granted.
    for (const auto& o : body.value("orgs", Json::array())) user.orgs.push_back(Org{o.value("id", ""), o.value("name", "")});
    for (const auto& s : body.value("scopes", Json::array())) user.scopes.push_back(s.get<std::string>());
    user.product_access = body.value("productAccess", true);
    add_user(std::move(user));
    return Reply{204, ""};
  }
  if (verb == "issue") {
    auto tokens = issue(text_field(body, "sub"), text_field(body, "org"), std::chrono::seconds(body.value("lifetime", 3600)));
    Json out = tokens.reply;
    out["expires_at"] = tokens.expires_at;
    return json_reply(200, out);
  }
  if (verb == "handoff") return json_reply(200, Json{{"ticket", handoff_ticket(text_field(body, "sub"), text_field(body, "org"))}});
  if (verb == "sso") {
    return json_reply(200, Json{{"ticket", sso_ticket(text_field(body, "sub"), text_field(body, "org"), body.value("enterprise", false))}});
  }
  if (verb == "lifetime") {
    set_token_lifetime(std::chrono::seconds(body.value("seconds", 3600)));
    return Reply{204, ""};
  }
  if (verb == "compliance") {
    set_compliance(text_field(body, "org"), body.value("on", false));
    return Reply{204, ""};
  }
  if (verb == "release-train") {
    set_release_train(body);
    return Reply{204, ""};
  }
  if (verb == "task-pages") {
    set_task_pages(body.value("pages", Json::array()).get<std::vector<Json>>());
    return Reply{204, ""};
  }
  if (verb == "notify") {
    notify(text_field(body, "sub"), body.value("notification", Json::object()));
    return Reply{204, ""};
  }
  if (verb == "emit") {
    emit(text_field(body, "sub"), text_field(body, "event"), body.value("payload", Json(nullptr)));
    return Reply{204, ""};
  }
  if (verb == "streams") {
    // How many notification streams the user has opened so far.
    std::lock_guard lock(mutex_);
    // Uses find instead of the index operator, so asking about a user does not add an entry.
    const auto it = streams_opened_.find(text_field(body, "sub"));
    return json_reply(200, Json{{"count", it == streams_opened_.end() ? 0 : it->second}});
  }
  if (verb == "sockets") {
    // How many Socket.IO connections the user has made so far.
    std::lock_guard lock(mutex_);
    const auto it = sockets_opened_.find(text_field(body, "sub"));
    return json_reply(200, Json{{"count", it == sockets_opened_.end() ? 0 : it->second}});
  }
  if (verb == "socket-messages") return json_reply(200, Json(socket_messages()));
  if (verb == "requests") {
    Json out = Json::array();
    // The dump below passes the replace handler because the default one throws on bytes that are
    // not valid UTF-8.
    for (const auto& q : http_.requests_to(text_field(body, "path"))) {
      if (q.method == "OPTIONS") continue;
      out.push_back(Json{{"method", q.method}, {"target", q.target}, {"headers", q.headers}, {"body", q.body}});
    }
    // A body may hold bytes that are no text (an uploaded picture): they are shown as U+FFFD.
    return Reply{200, out.dump(-1, ' ', false, Json::error_handler_t::replace)};
  }
  if (verb == "count") return json_reply(200, Json{{"count", count(text_field(body, "path"))}});
  if (verb == "log") {
    // Every cloud request from the `since`-th on (preflights left out), with its index.
    const auto all = http_.requests();
    Json out = Json::array();
    for (std::size_t i = body.value("since", std::size_t{0}); i < all.size(); ++i) {
      if (all[i].method == "OPTIONS" || !all[i].path.starts_with("/api/v1/")) continue;
      out.push_back(Json{{"method", all[i].method}, {"target", all[i].target}});
    }
    // The value of next counts all recorded requests, including the ones filtered out above, so it
    // can be passed back as since. With 12 recorded and since 10, entries 10 and 11 are examined
    // and next is 12.
    return json_reply(200, Json{{"next", all.size()}, {"requests", out}});
  }
  if (verb == "fail") {
    // The next requests of a path fail: {"path": "/api/v1/users/me", "drop": true} closes
    // the connection unanswered; {"status": 400, "body": {...}} answers that body;
    // {"delay": 1500} answers as usual but that many milliseconds late. "method"
    // (default GET) and "times" (default 1) say which requests and how many; {"lose": true}
    // handles the request and then closes the connection instead of answering.
    const std::string target = text_field(body, "path");
    const std::string method = body.contains("method") ? text_field(body, "method") : "GET";
    // Left empty when only a delay is given, and the handler then answers normally but late. A
    // drop wins over a body, and a body given together with a delay is sent without the delay.
    std::optional<Reply> failure;
    const bool lose = body.value("lose", false);
    if (body.value("drop", false)) {
      failure = Reply{.drop = true};
    } else if (body.contains("body")) {
      failure = json_reply(body.value("status", 503), body["body"]);
    } else if (!body.contains("delay")) {
      failure = message(body.value("status", 503), "injected failure");
    }
    const std::chrono::milliseconds delay(body.value("delay", 0));
    // Shared so that the count survives from call to call, and copies of the handler use up the
    // same number.
    auto left = std::make_shared<int>(body.value("times", 1));
    // The handler stays registered after its failures are used up and then passes requests on to
    // handle. The path must therefore lie under /api/v1, the prefix that handle cuts off.
    http_.on(method, target, [this, failure, delay, left, lose](const Recorded& req) {
      bool now = false;
      {
        // Covers just the counter. The lock is released before handle runs, as that takes mutex_
        // itself.
        std::lock_guard lock(mutex_);
        if (*left > 0) {
          --*left;
          now = true;
        }
      }
      if (!now) return handle(req);
      if (lose) {
        // The request takes full effect before the answer is thrown away. A lost refresh, for
        // example, has already spent the old token, though the client never sees the new one.
        Reply lost = handle(req);
        lost.drop = true;
        return lost;
      }
      if (failure) return *failure;
      Reply late = handle(req);
      late.delay = delay;
      return late;
    });
    return Reply{204, ""};
  }
  // The account families are asked first, as in handle, and the 404 is reached only when neither
  // they nor the pages know the verb.
  if (auto answered = accounts_.control(verb, body)) return *answered;
  if (auto reply = pages_control(verb, body)) return *reply;
  return message(404, "unknown control " + verb);
}

// Takes the mutex around pages_, because handle also uses pages_ while holding it.
std::optional<Reply> FrontCloud::pages_control(const std::string& verb, const json::Json& body) {
  std::lock_guard lock(mutex_);
  return pages_.control(verb, body);
}

}  // namespace vorlix::testsupport
