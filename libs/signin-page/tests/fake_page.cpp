#include "fake_page.h"

#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace vorlix::signin_page::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json::Json;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct FakePage::Impl {
  // Declared first so it is destroyed last: that frees the frames of open connections.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  mutable std::mutex mutex;
  std::vector<Request> requests;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [accepted] = co_await ws.async_accept(kNoThrow);
    if (accepted) co_return;
    for (;;) {
      beast::flat_buffer buffer;
      auto [read, read_bytes] = co_await ws.async_read(buffer, kNoThrow);
      if (read) co_return;
      auto parsed = json::parse(beast::buffers_to_string(buffer.data()));
      if (!parsed || !parsed->is_object()) continue;
      Request request{(*parsed)["method"].get<std::string>(), (*parsed)["params"]};
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      Json reply = Json::object();
      reply["id"] = (*parsed)["id"];
      const Json answer = handler(request);
      for (const auto& [key, value] : answer.items()) reply[key] = value;
      ws.text(true);
      const auto text = reply.dump();
      auto [written, written_bytes] = co_await ws.async_write(asio::buffer(text), kNoThrow);
      if (written) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakePage::FakePage(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakePage::~FakePage() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakePage::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/devtools/page/FAKE";
}

std::vector<Request> FakePage::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vorlix::signin_page::testing
