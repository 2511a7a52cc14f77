#pragma once
// One stream type for a test server that speaks plain TCP or TLS, chosen when a
// connection is accepted. Beast's HTTP and WebSocket code is then compiled once, for this
// type, instead of once per transport; the transport's own operations sit behind a
// virtual call with a type-erased completion handler.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/container/static_vector.hpp>

namespace vorlix::testsupport {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;
  // Beast hands over its buffers as sequences of a few pieces (an HTTP head and its
  // body); a write takes up to this many of them at once, so that they leave in one call.
  using ConstBuffers = boost::container::static_vector<boost::asio::const_buffer, 16>;

  class Transport {
   public:
    virtual ~Transport() = default;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    virtual executor_type get_executor() = 0;
    virtual void handshake(DoneHandler handler) = 0;
    virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(const ConstBuffers& buffers, IoHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, boost::beast::error_code& error) = 0;
  };

  // A connection as it was accepted, or one that is served over TLS with `context`
  // (which must outlive it) once handshake() has completed.
  static AnyStream plain(boost::asio::ip::tcp::socket socket);
  static AnyStream tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() { return transport_->get_executor(); }
  // The connection's socket, below any TLS: for shutting it down or waiting on it.
  boost::asio::ip::tcp::socket& socket() { return transport_->socket(); }

  // Completes at once for plain TCP.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [](auto handler, Transport* transport) { transport->handshake(DoneHandler(std::move(handler))); }, token,
        transport_.get());
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, Transport* transport, boost::asio::mutable_buffer first) {
          transport->read_some(first, IoHandler(std::move(handler)));
        },
        token, transport_.get(), first_of<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && pieces.size() < pieces.capacity(); ++it) {
      const boost::asio::const_buffer piece(*it);
      if (piece.size() > 0) pieces.push_back(piece);
    }
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, Transport* transport, const ConstBuffers& pieces) {
          transport->write_some(pieces, IoHandler(std::move(handler)));
        },
        token, transport_.get(), pieces);
  }

  // The closing of a WebSocket connection over this stream, found by Beast by name.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    stream.transport_->teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }
  friend void teardown(boost::beast::role_type role, AnyStream& stream, boost::beast::error_code& error) {
    stream.transport_->teardown(role, error);
  }
  // Closing the stream's lowest layer, as Beast does when a WebSocket connection fails.
  friend void beast_close_socket(AnyStream& stream) {
    boost::beast::error_code ignored;
    stream.socket().close(ignored);
  }

 private:
  explicit AnyStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // A read may fill fewer bytes than offered: the first non-empty buffer is enough.
  template <class Buffer, class Sequence>
  static Buffer first_of(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer piece(*it);
      if (piece.size() > 0) return piece;
    }
    return Buffer();
  }

  std::unique_ptr<Transport> transport_;
};

}  // namespace vorlix::testsupport
