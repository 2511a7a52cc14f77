/*
 * Decides at start-up whether this process serves the Unix socket or passes its arguments to the
 * process that already does. claim_instance takes the lock and tries to connect; it then either
 * ends in hand_over or binds the socket and wraps it in an InstanceServer. After start(), GLib
 * callbacks drive each connection: on_accept creates it, on_readable gathers one JSON line,
 * on_timeout cuts it short, and finish answers, closes and frees it. Server sockets are
 * non-blocking because they share the main loop, while the client side blocks with a time limit.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "vorlix/files/lock.h"
#include "vorlix/json/json.h"
#include "vorlix/files/unique_fd.h"

namespace vorlix::shell::detail {
namespace {

namespace fs = std::filesystem;

// How long a start waits for the lock and for the running instance's answer; the
// running instance answers from its event loop, which may be busy for a moment.
constexpr auto kWait = std::chrono::seconds(15);
// hand_over reads up to the newline and looks for "ok", so both answers need that key and the line
// end. At 12 and 13 bytes they stay well under kMaxAnswer.
constexpr char kAck[] = "{\"ok\":true}\n";
constexpr char kRefusal[] = "{\"ok\":false}\n";
// The running instance answers one of the two lines above; a longer one is not its answer.
constexpr std::size_t kMaxAnswer = 64;

using Fd = files::UniqueFd;

std::string failure(const std::string& what, int err) { return "single instance: " + what + ": " + os_error_text(err); }

// Creates the missing directories one by one, each private to the user.
Status make_private_dirs(const fs::path& dir) {
  // For /run/app/x this tries "/", "/run", "/run/app" and "/run/app/x" in turn. EEXIST is the
  // normal result for the leading parts, and directories that already exist keep the mode they
  // have.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(failure("cannot create " + built.string(), errno));
  }
  return {};
}

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero: with Linux's 108-byte sun_path, 107 bytes fit
  // and 108 are refused. The zero itself comes from the value-initialised struct, as the copy
  // leaves it out.
  if (path.native().size() >= sizeof(address.sun_path))
    return fail("single instance: socket path too long: " + path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// The kernel supplies these credentials, so the peer cannot choose them. A failed lookup counts as
// another user.
bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an EPIPE error; without it SIGPIPE would by default end the process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return fail(failure("cannot hand over", errno));
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Sends the arguments as one JSON line and waits for the running instance's line.
Status hand_over(int fd, const Launch& launch) {
  // Checked before anything is sent, so the arguments and working directory do not reach a socket
  // served by another user.
  if (!peer_is_this_user(fd)) return fail("single instance: the running instance belongs to another user");
  json::Json message = json::Json::object();
  message["args"] = launch.args;
  message["cwd"] = launch.cwd;
  // JSON escapes newlines inside strings, so an argument containing one cannot end the message
  // early.
  if (auto sent = send_all(fd, json::dump_compact(message) + "\n"); !sent) return sent;

  std::string answer;
  char buffer[256];
  while (answer.find('\n') == std::string::npos) {
    // Tested before each read, so the text can grow to 64 + 256 = 320 bytes before it is given up.
    // Text that already holds a newline leaves the loop first.
    if (answer.size() > kMaxAnswer) return fail("single instance: the running instance did not answer as expected");
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // Covers a closed connection (0) as well as the receive timeout set in claim_instance, which
    // shows up as an error here.
    if (got <= 0) return fail("single instance: the running instance did not answer");
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  auto reply = json::parse(answer.substr(0, answer.find('\n')));
  if (!reply || !reply->is_object() || reply->value("ok", false) != true) {
    return fail("single instance: the running instance refused the hand-over");
  }
  return {};
}

// Returns nullopt, which finish answers with a refusal, unless the line is an object with an
// "args" array made up of strings. "cwd" is optional: when missing or not a string it stays empty.
std::optional<Launch> read_launch(std::string_view line) {
  auto message = json::parse(line, {json::Duplicates::last_wins});
  if (!message || !message->is_object()) return std::nullopt;
  Launch launch;
  auto args = message->find("args");
  if (args == message->end() || !args->is_array()) return std::nullopt;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  if (auto cwd = message->find("cwd"); cwd != message->end() && cwd->is_string()) launch.cwd = cwd->get<std::string>();
  return launch;
}

}  // namespace

Result<std::unique_ptr<InstanceServer>> claim_instance(const fs::path& socket_path, const Launch& launch) {
  // Must come first, because both the lock file and the socket live in this directory.
  if (auto dirs = make_private_dirs(socket_path.parent_path()); !dirs) return std::unexpected(dirs.error());
  auto address = address_of(socket_path);
  if (!address) return std::unexpected(address.error());
  // For app.sock this is app.sock.lock. The lock is a separate file because the socket file itself
  // is removed and bound anew.
  const fs::path lock_path = socket_path.string() + ".lock";
  auto lock = files::FlockFile::lock_within(lock_path, kWait);
  if (!lock) return fail("single instance: another start holds " + lock_path.string());

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return fail(failure("cannot open a socket", errno));
  // Bounds each blocking send and receive in hand_over, so a running instance that hangs cannot
  // hold this start forever.
  const timeval wait{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    lock.reset();  // the running instance is known; later starts need not wait for this one
    if (auto handed = hand_over(client.get(), launch); !handed) return std::unexpected(handed.error());
    return nullptr;
  }
  // ENOENT means no socket file exists, the usual first start. With other errors, such as missing
  // permission, it is unknown whether an instance is running, so nothing is removed.
  if (errno != ECONNREFUSED && errno != ENOENT) return fail(failure("cannot reach " + socket_path.string(), errno));
  // Refused: a socket file left by an instance that ended without removing it.
  if (errno == ECONNREFUSED && ::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return fail(failure("cannot remove the stale socket " + socket_path.string(), errno));
  }

  // Non-blocking because on_accept calls accept until nothing is waiting; on a blocking socket
  // that last call would stall the main loop.
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0) return fail(failure("cannot open a socket", errno));
  if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(failure("cannot bind " + socket_path.string(), errno));
  }
  ::chmod(socket_path.c_str(), 0600);
  // From here on later starts can connect and wait in the queue, even before start() is called.
  // The lock is still held, so they cannot mistake the bound but not yet listening socket for a
  // stale one.
  if (::listen(server.get(), 16) != 0) return fail(failure("cannot listen on " + socket_path.string(), errno));
  return std::make_unique<InstanceServer>(server.release(), socket_path);
}

// One accepted peer. on_accept allocates it, connections_ keeps track of it and finish deletes it;
// a source id of 0 means there is no source left to remove.
struct InstanceServer::Connection {
  InstanceServer* server;
  int fd;
  std::string line;  // so far, without the newline
  bool line_ended = false;
  guint read_source = 0;
  guint timeout_source = 0;
};

// Remembers which file was bound by device and inode, since the path alone could later name
// another instance's socket.
InstanceServer::InstanceServer(int listen_fd, fs::path socket_path)
    : listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  struct stat st {};
  if (::stat(socket_path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

InstanceServer::~InstanceServer() {
  if (accept_source_) g_source_remove(accept_source_);
  // Iterates over a copy, as finish erases from connections_. Ending::dropped closes the peers
  // without an answer and without calling on_launch_.
  for (Connection* connection : std::set<Connection*>(connections_)) finish(connection, Ending::dropped);
  ::close(listen_fd_);
  // Removed only while it is still the file this instance bound.
  struct stat st {};
  if (::stat(socket_path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(socket_path_.c_str());
  }
}

// A second call replaces the handler but keeps the existing watch, so the socket is not watched
// twice.
void InstanceServer::start(OnLaunch on_launch) {
  on_launch_ = std::move(on_launch);
  if (!accept_source_) accept_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
}

gboolean InstanceServer::on_accept(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<InstanceServer*>(data);
  while (true) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: nothing more waiting; anything else is retried at the next wake-up
    }
    if (!peer_is_this_user(peer)) {
      ::close(peer);
      continue;
    }
    auto* connection = new Connection{self, peer};
    // Hang-ups and errors wake the reader too, so a peer that leaves without sending is noticed at
    // once and not only at the timeout.
    connection->read_source = g_unix_fd_add(peer, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, connection);
    // The limit runs from the accept and incoming data does not extend it, so a peer sending
    // slowly is still cut off after 15 seconds.
    connection->timeout_source = g_timeout_add_seconds(static_cast<guint>(kWait.count()), on_timeout, connection);
    self->connections_.insert(connection);
  }
  return G_SOURCE_CONTINUE;
}

// Reads what is available and returns to the loop when the line is incomplete; the text so far
// stays in the Connection between calls.
gboolean InstanceServer::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  std::string& line = connection->line;
  char buffer[4096];
  bool ended = false;
  // The limit is checked chunk by chunk: a peer can put far more than one line's
  // worth into the socket before this runs.
  while (!connection->line_ended && line.size() <= kMaxLaunchLine) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      ended = true;
      break;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    const auto newline = chunk.find('\n');
    // Without a newline, npos makes substr take the whole chunk. Bytes after a newline are
    // discarded, as a connection carries one line.
    line.append(chunk.substr(0, newline));
    connection->line_ended = newline != std::string_view::npos;
  }
  Ending ending = Ending::dropped;
  // Tested before line_ended, so an overlong line is refused even if its newline has arrived.
  // Exactly 1048576 bytes still pass, one more does not.
  if (line.size() > kMaxLaunchLine) {
    ending = Ending::too_long;
  } else if (connection->line_ended) {
    ending = Ending::line;
  } else if (!ended) {
    return G_SOURCE_CONTINUE;
  }
  connection->read_source = 0;  // removed by returning G_SOURCE_REMOVE
  connection->server->finish(connection, ending);
  return G_SOURCE_REMOVE;
}

gboolean InstanceServer::on_timeout(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  // Cleared so that finish does not remove the source that is running now; the return value does
  // that.
  connection->timeout_source = 0;
  connection->server->finish(connection, Ending::dropped);
  return G_SOURCE_REMOVE;
}

// The single exit for a connection, after which the pointer is dead: callers may only return. Both
// sources go first, so no callback can fire on the freed object.
void InstanceServer::finish(Connection* connection, Ending ending) {
  if (connection->read_source) g_source_remove(connection->read_source);
  if (connection->timeout_source) g_source_remove(connection->timeout_source);
  connections_.erase(connection);
  if (ending != Ending::dropped) {
    auto launch = ending == Ending::line ? read_launch(connection->line) : std::nullopt;
    // Moving the Launch out leaves the optional engaged, so the test for kAck below still sees a
    // valid launch. The handler runs before the answer is sent, and the waiting start ends only
    // after that.
    if (launch && on_launch_) on_launch_(std::move(*launch));
    // The answer is a dozen bytes into an empty socket buffer; a peer that went away
    // in the meantime only loses its answer.
    (void)send_all(connection->fd, launch ? kAck : kRefusal);
  }
  ::close(connection->fd);
  delete connection;
}

}  // namespace vorlix::shell::detail
