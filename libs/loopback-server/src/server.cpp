// The one translation unit that instantiates Beast's HTTP reading and writing for the
// loopback servers, with the accept loop and the connection bookkeeping around it.

#include "vorlix/loopback_server/server.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "vorlix/loopback_server/checks.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::loopback_server {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class OpenConnection final : public Connection {
 public:
  explicit OpenConnection(tcp::socket socket) : stream_(std::move(socket)) {}
  beast::tcp_stream& stream() override { return stream_; }

  // On the connection's strand only.
  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  beast::tcp_stream stream_;
};

// Failures that pass: the process is out of descriptors or memory for the moment.
bool transient_accept_failure(const error_code& ec) {
  const int value = ec.value();
  return ec.category() == boost::system::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// Whether a client waits in the listener's queue. The system reports a full descriptor
// table before it looks at the queue: an accept fails so even with nobody waiting, and
// only a waiting client is worth a connection closed for it.
bool client_waiting(tcp::acceptor& acceptor) {
  pollfd listener{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN) != 0;
}

// Runs `on_exit` when the scope ends, however it ends.
template <class F>
struct AtExit {
  F on_exit;
  ~AtExit() { on_exit(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

struct Server::Impl {
  Impl(asio::any_io_executor executor, Limits l)
      : io(std::move(executor)), limits(l), accept_strand(asio::make_strand(io)), acceptor(accept_strand) {}

  struct Tracked {
    std::function<void()> close;
    bool idle = true;
  };

  // Registers a connection so `stop` can close it; none once stopped, or when the
  // connections are at their limit and none of the others is idle. A new connection
  // counts as idle until its first request has arrived.
  std::optional<std::uint64_t> track(const std::shared_ptr<OpenConnection>& connection) {
    std::function<void()> evict;
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(mutex);
      if (stopped.load()) return std::nullopt;
      if (open.size() >= limits.max_connections) {
        evict = take_oldest_idle();
        if (!evict) return std::nullopt;
      }
      id = next_id++;
      open.emplace(*id, Tracked{closer(connection), true});
    }
    if (evict) evict();
    return id;
  }

  static std::function<void()> closer(const std::shared_ptr<OpenConnection>& connection) {
    return [weak = std::weak_ptr<OpenConnection>(connection), strand = connection->stream().get_executor()] {
      asio::post(strand, [weak] {
        if (auto live = weak.lock()) live->close();
      });
    };
  }

  void set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex);
    if (auto it = open.find(id); it != open.end()) it->second.idle = idle;
  }

  void untrack(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open.erase(id);
  }

  // Under `mutex`: the oldest idle connection's closer, taken out of the map (it closes
  // shortly after, so it is never picked twice); empty when none is idle.
  std::function<void()> take_oldest_idle() {
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (!it->second.idle) continue;
      auto close = std::move(it->second.close);
      open.erase(it);
      return close;
    }
    return {};
  }

  void close_oldest_idle() {
    std::function<void()> evict;
    {
      std::lock_guard lock(mutex);
      evict = take_oldest_idle();
    }
    if (evict) evict();
  }

  // Starts a task of the server: in the owner's group when there is one.
  bool spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    if (!grouped) {
      asio::co_spawn(std::move(executor), std::move(task), asio::detached);
      return true;
    }
    auto group = tasks.lock();
    return group && group->spawn(executor, std::move(task));
  }

  asio::any_io_executor io;
  const Limits limits;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  Handler handler;
  bool grouped = false;
  std::weak_ptr<runtime::TaskGroup> tasks;

  std::mutex mutex;
  std::map<std::uint64_t, Tracked> open;  // by arrival: the first idle one is the longest idle
  std::uint64_t next_id = 1;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, Server::Impl& impl,
                                       std::shared_ptr<OpenConnection> connection) {
  const auto id = impl.track(connection);
  if (!id) {
    connection->close();
    co_return;
  }
  AtExit done{[&impl, &connection, id] {
    connection->close();
    impl.untrack(*id);
  }};
  auto& stream = connection->stream();
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(impl.limits.max_head);
    parser.body_limit(impl.limits.max_body);
    impl.set_idle(*id, true);
    stream.expires_after(impl.limits.request_timeout);
    auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    if (read_error == bhttp::error::body_limit) {
      Response refused{bhttp::status::payload_too_large, parser.get().version()};
      refused.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      refused.body() = "Failed to buffer the request body: length limit exceeded";
      refused.keep_alive(false);
      refused.prepare_payload();
      stream.expires_after(impl.limits.request_timeout);
      (void)co_await bhttp::async_write(stream, refused, kNoThrow);
      break;
    }
    if (read_error) break;
    // Answering may wait (for the cloud, for the person at the front end): no deadline
    // then; the handler keeps its own.
    stream.expires_never();
    impl.set_idle(*id, false);
    Request request = parser.release();

    Reply reply;
    if (!names_this_server(request, impl.port)) {
      reply = plain(request, bhttp::status::misdirected_request, "Misdirected Request");
    } else {
      reply = co_await impl.handler(request, *connection);
      if (!reply) break;
    }
    if (!stream.socket().is_open() || impl.stopped.load()) break;
    if (!request.keep_alive()) reply->keep_alive(false);
    stream.expires_after(impl.limits.request_timeout);
    auto [write_error, written] = co_await bhttp::async_write(stream, *reply, kNoThrow);
    if (write_error || !reply->keep_alive()) break;
  }
  (void)server;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, Server::Impl& impl) {
  AtExit done{[&server] { server->stop(); }};
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(asio::make_strand(impl.io), kNoThrow);
    if (impl.stopped.load()) co_return;
    if (ec == asio::error::connection_aborted) continue;
    if (transient_accept_failure(ec)) {
      // Free what the server holds needlessly for a client that waits, wait, and take
      // connections again: a flood that has passed must not leave the server's clients
      // without it, and a connection just taken is not closed for nobody.
      if (client_waiting(impl.acceptor)) impl.close_oldest_idle();
      asio::steady_timer pause(co_await asio::this_coro::executor, impl.limits.accept_retry);
      co_await pause.async_wait(kNoThrow);
      if (impl.stopped.load()) co_return;
      continue;
    }
    // Any other failure: the listener is gone for good, and so is the server.
    if (ec) co_return;
    auto connection = std::make_shared<OpenConnection>(std::move(socket));
    auto strand = connection->stream().get_executor();
    if (!impl.spawn(strand, serve_connection(server, impl, connection))) co_return;
  }
}

}  // namespace

std::expected<std::shared_ptr<Server>, BindError> Server::bind(asio::any_io_executor io, Limits limits) {
  auto impl = std::make_unique<Impl>(std::move(io), limits);
  error_code ec;
  // The loopback address only: nothing off this machine may reach a loopback server.
  const tcp::endpoint loopback{asio::ip::address_v4::loopback(), 0};
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(BindError{BindError::Step::bind, ec});
  const auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(BindError{BindError::Step::port, ec});
  impl->port = bound.port();
  return std::make_shared<Server>(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t Server::port() const { return impl_->port; }

bool Server::start(Handler handler, std::shared_ptr<runtime::TaskGroup> tasks) {
  impl_->handler = std::move(handler);
  impl_->grouped = tasks != nullptr;
  impl_->tasks = tasks;
  if (impl_->spawn(impl_->accept_strand, accept_loop(shared_from_this(), *impl_))) return true;
  stop();
  return false;
}

void Server::stop() {
  std::map<std::uint64_t, Impl::Tracked> closing;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped.exchange(true)) return;
    closing.swap(impl_->open);
  }
  // A weak handle: a pending close must not keep the server (and what its handler
  // holds) alive past its last task; a server that is gone has closed its listener.
  asio::post(impl_->accept_strand, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      error_code ec;
      self->impl_->acceptor.close(ec);
    }
  });
  for (auto& [id, tracked] : closing) tracked.close();
}

bool Server::stopped() const { return impl_->stopped.load(); }

Response plain(const Request& request, bhttp::status status, std::string body) {
  Response response{status, request.version()};
  if (!body.empty()) response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

}  // namespace vorlix::loopback_server
