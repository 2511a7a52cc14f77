// DevTools over wss: the peer's certificate is verified against the trust store and
// against the host in the URL. The trust store of this process is a directory of the
// test's own (SSL_CERT_DIR, read when the client's TLS context is first made), so the
// cases decide which certificates are trusted.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "support.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::cdp {
namespace {

using namespace testkit;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Each operation yields a tuple that begins with its error code instead of throwing, so a refused
// handshake or a closed connection is a plain value that ends its coroutine with co_return.
constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The process's trust store: empty until a case adds a certificate to it.
testsupport::TempDir& trust_store() {
  // Declared before `in_use`, whose initializer reads it; as a static it needs no capture in the
  // lambda.
  static testsupport::TempDir dir;
  // Runs once, on the first call. Nothing here writes none.pem, so the default certificate file
  // adds no trusted certificates to those in the directory.
  static const bool in_use = [] {
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    ::setenv("SSL_CERT_FILE", (dir.path() / "none.pem").c_str(), 1);
    return true;
  }();
  (void)in_use;
  return dir;
}

// A fresh self-signed certificate whose alternative name is `san` ("IP:127.0.0.1").
struct Certificate {
  // Both handles are made before the constructor body runs, so the one check there covers them,
  // and they are freed even when the constructor throws.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

  Certificate(const std::string& common_name, const std::string& san) {
    if (!key || !cert) throw std::runtime_error("cannot make a test key");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions such
    // as the alternative name.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day from now, so the dates never decide a case.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Issuer equals subject, which makes the certificate its own root. The name is copied here, so
    // the entry above has to be added first.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (ext == nullptr || X509_add_ext(cert.get(), ext, -1) != 1) throw std::runtime_error("cannot add the name");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
    // Signed last, because the signature covers every field set above. Success returns the
    // signature's size, hence the test for <= 0 rather than != 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
  }

  // Trusted from now on: written into the store under its subject hash.
  void trust() const {
    // OpenSSL looks a certificate up by this file name: a hash of 0x1a2b3c gives "001a2b3c.0". The
    // number after the dot separates subjects with equal hashes; it is fixed at 0 here, so each
    // trusted certificate needs a subject of its own.
    const auto path = trust_store() / fmt::format("{:08x}.0", X509_subject_name_hash(cert.get()));
    // Closed, and so flushed, when trust() returns; a client that connects afterwards reads a
    // complete file.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), std::fclose);
    if (!file || PEM_write_X509(file.get(), cert.get()) != 1) throw std::runtime_error("cannot write the store");
  }
};

// A DevTools page over wss on 127.0.0.1: every request {"id":N,...} is answered with
// {"id":N,"result":{"secure":true}}.
class WssPeer {
 public:
  explicit WssPeer(const Certificate& certificate) {
    // The certificate goes in first, so OpenSSL can check the key against it. The context keeps
    // its own references to both.
    if (SSL_CTX_use_certificate(tls_.native_handle(), certificate.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_.native_handle(), certificate.key.get()) != 1) {
      throw std::runtime_error("cannot use the test certificate");
    }
    // Port 0 lets the system choose a free port; url() reads the chosen one back from the
    // acceptor.
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Spawned before the thread starts, since run() returns at once when there is no work. The
    // socket already listens, so a client may connect as soon as the constructor returns.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WssPeer() {
    // stop() makes run() return with coroutines still suspended; the join must follow before the
    // members that the thread uses are destroyed.
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return fmt::format("wss://127.0.0.1:{}/devtools/page/T", acceptor_.local_endpoint().port());
  }

 private:
  boost::asio::awaitable<void> serve(tcp::socket socket) {
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
    // The deadline covers the TLS handshake alone. It is lifted afterwards, or it would cut off a
    // session that stays open longer than 30 seconds.
    beast::get_lowest_layer(ws).expires_after(30s);
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kNoThrow); ec) co_return;
    beast::get_lowest_layer(ws).expires_never();
    if (auto [ec] = co_await ws.async_accept(kNoThrow); ec) co_return;
    for (;;) {
      // A new buffer for each message, because async_read appends to what the buffer already
      // holds.
      beast::flat_buffer buffer;
      if (auto [ec, n] = co_await ws.async_read(buffer, kNoThrow); ec) co_return;
      // With exceptions off, malformed text parses to a discarded value, which is not an object
      // and is skipped without a reply.
      auto request = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!request.is_object()) continue;
      // {"id":7,"method":"Page.enable"} gives {"id":7,"result":{"secure":true}}. The text is a
      // named local because async_write refers to its bytes until it completes.
      const std::string reply = Json{{"id", request["id"]}, {"result", {{"secure", true}}}}.dump();
      ws.text(true);
      if (auto [ec, n] = co_await ws.async_write(boost::asio::buffer(reply), kNoThrow); ec) co_return;
    }
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  // First member, so it exists before the acceptor built on it and is destroyed after it.
  boost::asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

TEST(Wss, OnlyAPeerWithATrustedCertificateForTheHostIsReached) {
  trust_store();  // before the client's TLS context exists

  Certificate trusted("vorlix wss peer", "IP:127.0.0.1");
  trusted.trust();
  // Differs from `trusted` in its name and in never being added to the store, so its refusal shows
  // the check against the store.
  Certificate unknown("vorlix unknown peer", "IP:127.0.0.1");
  // In the store but naming another host, so only the host check can refuse it.
  Certificate other_host("vorlix other host", "DNS:devtools.example");
  other_host.trust();

  struct Case {
    std::string_view name;
    const Certificate& certificate;
    bool reached;
  };
  const Case cases[] = {
      {"a trusted certificate naming the host", trusted, true},
      {"a certificate nobody trusts", unknown, false},
      {"a trusted certificate for another host", other_host, false},
  };
  for (const auto& c : cases) {
    WssPeer peer(c.certificate);
    auto session = run(cdp_connect(blocking(), peer.url(), quick()));
    if (!c.reached) {
      EXPECT_TRUE(error_of(session).starts_with("CDP WebSocket 连接失败 [" + peer.url() + "]: ")) << c.name;
      // The verification text rules out a failure for another reason, such as a refused
      // connection.
      EXPECT_NE(error_of(session).find("certificate verify failed"), std::string::npos) << error_of(session);
      continue;
    }
    ASSERT_TRUE(session) << c.name << ": " << error_of(session);
    // Two requests on one session show that the connection stays usable after its first reply. A
    // failed call becomes null, which differs from the expected object and so fails the
    // comparison.
    auto first = run(send_recv(*session, "Page.enable", Json::object()));
    auto second = run(send_recv(*session, "Runtime.enable", Json::object()));
    EXPECT_EQ(first.value_or(nullptr), Json({{"secure", true}})) << c.name << ": " << error_of(first);
    EXPECT_EQ(second.value_or(nullptr), Json({{"secure", true}})) << c.name << ": " << error_of(second);
    run(close(std::move(*session)));
  }
}

}  // namespace
}  // namespace vorlix::cdp
