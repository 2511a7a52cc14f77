#pragma once
// One running instance per user: a later start hands its arguments to the running one
// over a Unix socket and ends. The socket is checked and bound under a lock file
// beside it, so two simultaneous starts cannot both become the running instance.

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorlix/error/error.h"

namespace vorlix::shell::detail {

// The longest hand-over line the running instance takes, without its newline.
inline constexpr std::size_t kMaxLaunchLine = std::size_t{1} << 20;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// The running instance's end of the socket. Connections are served on the default
// main context; the socket file is removed when this object goes.
class InstanceServer {
 public:
  using OnLaunch = std::function<void(Launch)>;

  InstanceServer(int listen_fd, std::filesystem::path socket_path);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts accepting; `on_launch` runs on the main thread for every later start.
  void start(OnLaunch on_launch);

 private:
  struct Connection;
  // How a connection ends: with a whole line, with a line over the limit, or early.
  enum class Ending { line, too_long, dropped };
  static gboolean on_accept(gint fd, GIOCondition, gpointer self);
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer connection);
  static gboolean on_timeout(gpointer connection);
  void finish(Connection* connection, Ending ending);

  int listen_fd_;
  std::filesystem::path socket_path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  guint accept_source_ = 0;
  OnLaunch on_launch_;
  std::set<Connection*> connections_;
};

// Either hands `launch` to the running instance (null result: this start is done) or
// becomes the running instance (the server, not yet serving).
Result<std::unique_ptr<InstanceServer>> claim_instance(const std::filesystem::path& socket_path, const Launch& launch);

}  // namespace vorlix::shell::detail
