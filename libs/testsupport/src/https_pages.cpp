/*
 * Serves the HTML files of one directory over HTTPS, on a loopback port the system picks. The
 * constructor sets up the certificate and the listening socket, then starts a thread that runs all
 * the coroutines: accept_loop starts one serve per connection, and serve gets each response from
 * answer. As they share that single thread, they need no locks among themselves. The destructor
 * stops the loop and joins the thread before the state goes away.
 */
#include "vorlix/testsupport/https_pages.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "vorlix/testsupport/test_certificate.h"
#include "vorlix/url/form.h"
#include "no_throw.h"

namespace vorlix::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;


// A self-signed certificate made now; browsers here are told to accept any certificate,
// so the names in it do not matter.
void use_fresh_certificate(ssl::context& context) {
  const TestCertificate made = make_test_certificate({"127.0.0.1"});
  context.use_certificate_chain(asio::buffer(made.cert_pem));
  context.use_private_key(asio::buffer(made.key_pem), ssl::context::pem);
}

// A missing file and an empty one both give an empty string, and answer turns either into a 404.
std::string read_page(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

struct HttpsPages::Impl {
  // Declared first so it is destroyed last: that frees the frames of open connections.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::filesystem::path pages;
  std::thread thread;

  // Only the query parameter "f" chooses the page; the path and the method are not looked at.
  // "/any?f=login" returns login.html, and if "f" is given more than once the last one counts.
  bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::string_body>& request) {
    bhttp::response<bhttp::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    std::string target(request.target());
    std::string page_name;
    if (auto mark = target.find('?'); mark != std::string::npos) {
      for (auto& [key, value] : url::form_pairs(std::string_view(target).substr(mark + 1))) {
        if (key == "f") page_name = value;
      }
    }
    std::string body;
    // A name with a slash or a dot is refused, so "../x" and "login.html" both get the 404: the
    // name is a bare one and the extension is added here.
    const bool plain_name = !page_name.empty() && page_name.find_first_of("/\\.") == std::string::npos;
    if (plain_name) body = read_page(pages / (page_name + ".html"));
    if (body.empty()) {
      response.result(bhttp::status::not_found);
      response.set(bhttp::field::content_type, "text/plain");
      response.body() = "no such page";
    } else {
      response.result(bhttp::status::ok);
      response.set(bhttp::field::content_type, "text/html; charset=utf-8");
      response.set(bhttp::field::cache_control, "no-store");
      response.body() = std::move(body);
    }
    // Sets the content length from the body, so it has to come after the body is in place. A
    // client that keeps the connection open needs that length to find the end of the response.
    response.prepare_payload();
    return response;
  }

  // Owns its connection: the socket moves into the stream, which lives until the coroutine ends.
  // The 30 seconds cover the handshake and start again for each request, so an idle client is
  // dropped.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::get_lowest_layer(stream).expires_after(30s);
    auto [handshake] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (handshake) co_return;
    // Kept outside the loop because a read may take in bytes of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    for (;;) {
      beast::get_lowest_layer(stream).expires_after(30s);
      bhttp::request<bhttp::string_body> request;
      auto [read, read_bytes] = co_await bhttp::async_read(stream, buffer, request, kNoThrow);
      if (read) co_return;
      auto response = answer(request);
      auto [written, written_bytes] = co_await bhttp::async_write(stream, response, kNoThrow);
      if (written || !response.keep_alive()) break;
    }
    // Reached after a failed write or when the connection is not to be kept. The time limit of the
    // last request still applies.
    co_await stream.async_shutdown(kNoThrow);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
      if (error) co_return;
      // Each connection runs as its own coroutine, so a slow client does not hold up the next
      // accept.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpsPages::HttpsPages(std::filesystem::path pages) : impl_(std::make_unique<Impl>()) {
  impl_->pages = std::move(pages);
  use_fresh_certificate(impl_->tls);
  // Port 0 asks the system for a free port, which port() reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsPages::~HttpsPages() {
  // Makes run() return even with connections open. The join must follow before impl_ is destroyed,
  // as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

int HttpsPages::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace vorlix::testsupport
