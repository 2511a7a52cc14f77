/*
 * Gives AnyStream its two kinds of connection: a bare TCP stream, and a TLS stream in the server
 * role laid over one. The factories at the end move an accepted socket into one of them, and
 * AnyStream then reaches it through virtual calls. Type-erased handlers are bound to the stream's
 * own executor before Beast gets them. Over TLS, the handshake has to complete before application
 * data can be read or written.
 */
#include "any_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vorlix::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Beast's operations post their handler, which this Asio cannot do through a type-erased
// handler's own executor: it completes on the stream's, where its coroutine runs anyway.
template <class Stream, class Handler>
auto on_stream(Stream& stream, Handler handler) {
  return asio::bind_executor(stream.get_executor(), std::move(handler));
}

class PlainTransport final : public AnyStream::Transport {
 public:
  explicit PlainTransport(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  asio::ip::tcp::socket& socket() override { return stream_.socket(); }
  AnyStream::executor_type get_executor() override { return stream_.get_executor(); }
  void handshake(AnyStream::DoneHandler handler) override {
    // There is nothing to negotiate, yet the handler is posted and not called here, so the
    // caller's coroutine is not resumed while it is still starting the operation. The lambda is
    // mutable so that the handler can be moved out.
    asio::post(stream_.get_executor(), [handler = std::move(handler)]() mutable { std::move(handler)(beast::error_code()); });
  }
  void read_some(asio::mutable_buffer buffer, AnyStream::IoHandler handler) override {
    stream_.async_read_some(buffer, on_stream(stream_, std::move(handler)));
  }
  void write_some(const AnyStream::ConstBuffers& buffers, AnyStream::IoHandler handler) override {
    stream_.async_write_some(buffers, on_stream(stream_, std::move(handler)));
  }
  void teardown(beast::role_type role, AnyStream::DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, on_stream(stream_, std::move(handler)));
  }
  // The using-declaration below hides the member functions of the same name. Lookup would
  // otherwise stop at them and not reach Beast's overload for this stream's type.
  void teardown(beast::role_type role, beast::error_code& error) override {
    using beast::websocket::teardown;
    teardown(role, stream_, error);
  }

 private:
  beast::tcp_stream stream_;
};

class TlsTransport final : public AnyStream::Transport {
 public:
  TlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : stream_(beast::tcp_stream(std::move(socket)), context) {}
  // Reaches below the TLS layer, so shutting down or closing this socket sends the peer no TLS
  // close message.
  asio::ip::tcp::socket& socket() override { return stream_.next_layer().socket(); }
  AnyStream::executor_type get_executor() override { return stream_.get_executor(); }
  void handshake(AnyStream::DoneHandler handler) override {
    stream_.async_handshake(asio::ssl::stream_base::server, on_stream(stream_, std::move(handler)));
  }
  void read_some(asio::mutable_buffer buffer, AnyStream::IoHandler handler) override {
    stream_.async_read_some(buffer, on_stream(stream_, std::move(handler)));
  }
  void write_some(const AnyStream::ConstBuffers& buffers, AnyStream::IoHandler handler) override {
    stream_.async_write_some(buffers, on_stream(stream_, std::move(handler)));
  }
  void teardown(beast::role_type role, AnyStream::DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, on_stream(stream_, std::move(handler)));
  }
  void teardown(beast::role_type role, beast::error_code& error) override {
    using beast::websocket::teardown;
    teardown(role, stream_, error);
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

AnyStream AnyStream::plain(asio::ip::tcp::socket socket) {
  // The transport lives on the heap, so moving the AnyStream leaves its address, and the stream
  // that pending operations refer to, unchanged.
  return AnyStream(std::make_unique<PlainTransport>(std::move(socket)));
}

AnyStream AnyStream::tls(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  return AnyStream(std::make_unique<TlsTransport>(std::move(socket), context));
}

}  // namespace vorlix::testsupport
