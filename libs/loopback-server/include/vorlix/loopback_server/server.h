#pragma once
// One HTTP server on 127.0.0.1, as every loopback server of the programs runs it: the
// system picks the port; a transient accept failure (no descriptor or memory left)
// closes the longest-idle connection when a client waits, pauses and accepts again; past the connection cap
// the longest-idle connection makes room (with none idle, the newcomer is closed); a
// client has `request_timeout` to send each whole request, and as long to take its
// answer; a request that does not name the server ("Host: 127.0.0.1:<port>") is
// answered 421 and never reaches the handler; a body past the limit is answered 413.
//
//   auto server = loopback_server::Server::bind(rt.io, limits);
//   if (!server) ...;                                     // BindError: step and system error
//   (*server)->start([state](Request& request, Connection& connection) -> asio::awaitable<Reply> {
//     co_return answer(*state, request);
//   }, tasks);                                             // the owner's group, or none
//   ...
//   (*server)->stop();                                     // listener and connections closed
//
// Every connection runs as one coroutine on a strand of its own; the handler runs
// there, so it may use the connection's stream (to upgrade it to a WebSocket, say)
// until it returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "vorlix/loopback_server/message.h"

namespace vorlix::runtime {
class TaskGroup;
}

namespace vorlix::loopback_server {

namespace asio = boost::asio;

struct Limits {
  // Connections open at once.
  std::size_t max_connections = 128;
  // Time a client has to send a whole request once connected or after the last answer
  // (an idle connection is closed after it), and to take an answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The pause before accepting again when the process is out of descriptors or memory.
  std::chrono::milliseconds accept_retry{250};
  std::uint32_t max_head = 16 * 1024;
  std::uint64_t max_body = 1u << 20;
};

// One accepted connection, as the handler of one of its requests sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // The connection's stream, on the connection's strand only. The server closes it when
  // the handler has done, and whenever the server stops.
  virtual boost::beast::tcp_stream& stream() = 0;
};

// The answer to write, or none when the handler has done with the connection (an
// upgraded session has ended, the client left): the connection then closes.
using Reply = std::optional<Response>;
using Handler = std::function<asio::awaitable<Reply>(Request& request, Connection& connection)>;

struct BindError {
  enum class Step { bind, port } step;  // binding and listening, or reading the bound port
  boost::system::error_code error;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Impl;

  // Binds 127.0.0.1 on a port the system picks and listens; nothing is accepted before
  // `start`.
  static std::expected<std::shared_ptr<Server>, BindError> bind(asio::any_io_executor io, Limits limits = {});

  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Starts accepting. With `tasks`, the accept loop and every connection are tasks of
  // that group (closing it stops the server); false when the group is closed already.
  bool start(Handler handler, std::shared_ptr<runtime::TaskGroup> tasks = nullptr);

  // Closes the listener and every open connection. Safe from any thread, more than once.
  void stop();
  bool stopped() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::loopback_server
