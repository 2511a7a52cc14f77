// The only translation unit that instantiates Beast/Asio for the fake cloud.
#include "vorlix/testsupport/fake_cloud.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "vorlix/text/ascii.h"

namespace vorlix::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Reply not_scripted() { return Reply::json(404, R"({"error":"not scripted"})"); }

Recorded record(const bhttp::request<bhttp::string_body>& request) {
  Recorded r;
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& field : request) {
    auto [it, inserted] = r.headers.try_emplace(text::ascii_lower(field.name_string()), std::string(field.value()));
    // A repeated field reads as one comma-joined value, as HTTP defines it.
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  r.body = request.body();
  return r;
}

bhttp::response<bhttp::string_body> build_response(const Reply& reply, const bhttp::request<bhttp::string_body>& request) {
  bhttp::response<bhttp::string_body> response;
  response.version(request.version());
  response.result(static_cast<unsigned>(reply.status));
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  if (response.find(bhttp::field::content_type) == response.end()) {
    response.set(bhttp::field::content_type, "application/json");
  }
  response.body() = reply.body;
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

}  // namespace

struct FakeCloud::Impl {
  // Declared first so it is destroyed last: its destruction frees the coroutine frames
  // (and so the sockets) of connections still open when the server stops.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<Recorded> recorded;

  std::thread thread;

  Reply answer(const Recorded& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      if (auto it = routes.find({request.method, request.path}); it != routes.end()) handler = it->second;
    }
    if (!handler) return not_scripted();
    // The handler runs unlocked so it may inspect the server (requests(), on(...)).
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Reply{500, std::string("fake cloud handler threw: ") + e.what(), {{"Content-Type", "text/plain"}}};
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
      if (read_error) co_return;
      const auto request = parser.release();
      const Reply reply = answer(record(request));

      if (reply.hang || reply.delay.count() > 0) {
        // A timer, not a sleep: other connections keep being served meanwhile.
        asio::steady_timer timer(stream.get_executor());
        if (reply.hang) {
          timer.expires_at(asio::steady_timer::time_point::max());
        } else {
          timer.expires_after(reply.delay);
        }
        co_await timer.async_wait(kNoThrow);
        if (reply.hang) co_return;
      }
      if (reply.drop) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
        co_return;
      }

      auto response = build_response(reply, request);
      if (reply.cut_after) {
        co_await send_cut(stream, response, *reply.cut_after, reply.stall_after_cut);
        co_return;
      }
      beast::error_code write_error;
      if (request.method() == bhttp::verb::head) {
        bhttp::response_serializer<bhttp::string_body> serializer(response);
        std::tie(write_error, std::ignore) = co_await bhttp::async_write_header(stream, serializer, kNoThrow);
      } else {
        std::tie(write_error, std::ignore) = co_await bhttp::async_write(stream, response, kNoThrow);
      }
      if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The head as announced, then only the first `cut` body bytes; then silence or a close.
  static asio::awaitable<void> send_cut(beast::tcp_stream& stream, bhttp::response<bhttp::string_body>& response,
                                        std::size_t cut, bool stall) {
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    auto [head_error, head_bytes] = co_await bhttp::async_write_header(stream, serializer, kNoThrow);
    if (!head_error) {
      const auto& body = response.body();
      co_await asio::async_write(stream, asio::buffer(body.data(), std::min(cut, body.size())), kNoThrow);
    }
    if (stall && !head_error) {
      asio::steady_timer timer(stream.get_executor());
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kNoThrow);
      co_return;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (error) continue;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

Reply Reply::ranged(const Recorded& request, std::string_view body) {
  const std::vector<std::pair<std::string, std::string>> octets = {{"Content-Type", "application/octet-stream"}};
  const auto range = request.headers.find("range");
  constexpr std::string_view kPrefix = "bytes=";
  if (range == request.headers.end() || !range->second.starts_with(kPrefix) || !range->second.ends_with("-")) {
    return Reply{200, std::string(body), octets};
  }
  const auto digits = std::string_view(range->second).substr(kPrefix.size(), range->second.size() - kPrefix.size() - 1);
  std::size_t start = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (error != std::errc() || end != digits.data() + digits.size()) return Reply{200, std::string(body), octets};
  const auto size = std::to_string(body.size());
  if (start >= body.size()) {
    auto reply = Reply{416, "", octets};
    reply.headers.emplace_back("Content-Range", "bytes */" + size);
    return reply;
  }
  auto reply = Reply{206, std::string(body.substr(start)), octets};
  reply.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" + size);
  return reply;
}

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Listening before the constructor returns: clients may connect at once.
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeCloud::~FakeCloud() {
  // Stopping abandons hanging and delayed replies; the io_context's destruction in ~Impl
  // closes every socket they held.
  impl_->io.stop();
  impl_->thread.join();
}

int FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeCloud::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), Handler([reply = std::move(reply)](const Recorded&) { return reply; }));
}

void FakeCloud::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeCloud::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) {
    on(std::move(method), std::move(path), not_scripted());
    return;
  }
  // Handlers only ever run on the server's one thread, so the counter needs no lock.
  auto next = std::make_shared<std::size_t>(0);
  on(std::move(method), std::move(path), Handler([replies = std::move(replies), next](const Recorded&) {
       const auto index = std::min(*next, replies.size() - 1);
       ++*next;
       return replies[index];
     }));
}

std::vector<Recorded> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<Recorded> FakeCloud::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Recorded> matching;
  std::ranges::copy_if(impl_->recorded, std::back_inserter(matching),
                       [&](const Recorded& r) { return r.path == path; });
  return matching;
}

void FakeCloud::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace vorlix::testsupport
