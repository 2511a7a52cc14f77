#pragma once
// A stateful loopback cloud for the front end: users of organisations sign in (password,
// hand-off ticket, single sign-on ticket) and get unsigned test tokens; refresh tokens
// rotate; the product access, organisations, device registration and snapshot, the
// notification feed with its event stream, the Socket.IO channel, the update check,
// the task list and the compliance mode answer from the same state. The native session
// store refreshes against the same /auth/refresh, so a session the page signed in with
// is the one the native side holds and renews.
//
// Tests steer it through methods or, from another process, through POST /__fake/<verb>
// with a JSON body (see handle_control in the source).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/front_accounts.h"
#include "vorlix/testsupport/front_pages.h"

namespace vorlix::testsupport {

class FrontCloud {
 public:
  struct Org {
    std::string id;
    std::string name;
  };
  struct User {
    std::string sub;
    std::string company;
    std::string username;
    std::string password;
    std::string email;
    std::string display_name;
    std::vector<Org> orgs;
    std::vector<std::string> scopes;
    bool product_access = true;
  };
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // milliseconds
    std::string org_id;
    json::Json reply;  // as the sign-in endpoints answer
  };

  struct Options {
    // Serve HTTPS (and the channel over TLS): the native commands that carry the token
    // accept only an HTTPS base. Clients trust http().ca_file().
    bool tls = false;
  };

  FrontCloud();
  explicit FrontCloud(Options options);
  ~FrontCloud();
  FrontCloud(const FrontCloud&) = delete;
  FrontCloud& operator=(const FrontCloud&) = delete;

  std::string origin() const { return http_.base(); }
  std::string api() const { return http_.base() + "/api/v1"; }
  FakeCloud& http() { return http_; }
  AccountCloud& accounts() { return accounts_; }

  void add_user(User user);
  // Mints a session for a user in one of its organisations, as a sign-in would.
  Tokens issue(const std::string& sub, const std::string& org_id, std::chrono::seconds lifetime);
  // One-time tickets for the launcher hand-off and the single sign-on result.
  std::string handoff_ticket(const std::string& sub, const std::string& org_id);
  std::string sso_ticket(const std::string& sub, const std::string& org_id, bool enterprise);

  void set_token_lifetime(std::chrono::seconds lifetime);
  void set_compliance(const std::string& org_id, bool on);
  void set_release_train(json::Json train);
  // Pages of the background task list; page i answers cursor "c<i>", its nextCursor as given.
  void set_task_pages(std::vector<json::Json> pages);
  // A control verb of the page families ("vm-credential", "script", ...), as POST
  // /__fake/<verb> would send it.
  std::optional<Reply> pages_control(const std::string& verb, const json::Json& body);
  // Adds a notification for the user and pushes it to the user's open streams.
  void notify(const std::string& sub, json::Json notification);
  // Sends an event to every Socket.IO client connected as `sub` (every client when empty).
  void emit(const std::string& sub, const std::string& event, const json::Json& payload);
  // What Socket.IO clients sent ([event, payload] pairs), in order.
  std::vector<json::Json> socket_messages() const;

  // Requests of a path, without the browsers' preflight requests.
  std::size_t count(const std::string& path) const;
  // Whether a refresh token is still accepted (rotated ones are not).
  bool refresh_token_live(const std::string& token) const;
  std::vector<json::Json> reports() const;

 private:
  struct Session {
    std::string sub;
    std::string org_id;
    std::int64_t expires_at = 0;
  };
  struct SocketClient;

  Reply handle(const Recorded& request);
  Reply handle_control(const Recorded& request);
  Reply token_reply(const Tokens& tokens) const;
  Tokens mint(const User& user, const std::string& org_id, std::chrono::seconds lifetime);
  std::optional<Session> bearer(const Recorded& request);
  const User* find_user(const std::string& sub) const;
  void socket_message(const std::shared_ptr<WsPeer>& peer, const std::string& text);

  mutable std::mutex mutex_;
  std::vector<User> users_;
  std::map<std::string, Session> access_;
  std::map<std::string, Session> refresh_;
  std::map<std::string, std::pair<Session, bool>> sso_tickets_;
  std::map<std::string, Session> handoff_tickets_;
  std::map<std::string, bool> compliance_;
  std::map<std::string, std::string> avatars_;  // sub → avatar address
  std::map<std::string, std::string> avatar_pictures_;  // path of an uploaded avatar → its PNG
  std::map<std::string, std::vector<json::Json>> notifications_;
  std::vector<std::pair<std::string, std::shared_ptr<PushStream>>> streams_;
  std::map<std::string, int> streams_opened_;
  std::map<std::string, int> sockets_opened_;
  std::map<std::shared_ptr<WsPeer>, std::string> sockets_;  // peer → sub once connected
  std::vector<json::Json> socket_messages_;
  std::vector<json::Json> reports_;
  std::optional<json::Json> release_train_;
  std::vector<json::Json> task_pages_;
  std::chrono::seconds lifetime_{3600};
  std::uint64_t serial_ = 0;
  int devices_ = 0;
  AccountCloud accounts_;
  PageFamilies pages_;  // the pages' families (machines, imports, lists)

  FakeCloud http_;
};

}  // namespace vorlix::testsupport
