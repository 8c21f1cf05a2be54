// wss: the WebSocket client verifies the server's certificate and its host
// name as the HTTP connections do, against a server with a certificate made
// at test time.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/net_support.hpp"
#include "websocket/client.hpp"

namespace marlune::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple rather than throw, so the server
// coroutines can test the code and end quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accepts wss connections, answers the Hello with a JSON Welcome and every
// request that has a message id with a Success carrying "tls".
class TlsServer {
 public:
  // The acceptor binds port 0, so the system picks a free port that port() reads back. The
  // certificate and key are loaded before the accept loop is spawned and the thread starts, so
  // every handshake sees them.
  explicit TlsServer(const net::testing::Certificate& cert)
      : context_(asio::ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain(asio::buffer(cert.cert_pem));
    context_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stopping ioc_ abandons the pending accept and reads. Joining before the members are destroyed
  // keeps the thread from touching a destroyed context.
  ~TlsServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }
  // The TLS handshake must finish before the WebSocket upgrade. A failure at any step ends only
  // this connection's coroutine.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), context_);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    auto [aec] = co_await ws.async_accept(kTuple);
    if (aec) co_return;
    // The first message always gets the Welcome, whatever it holds. Each later one is answered
    // only if it carries a messageId.
    for (bool hello = true;; hello = false) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return;
      auto request = json::parse(beast::buffers_to_string(buffer.data()));
      std::string answer = R"({"type":"Welcome","payload":{"format":"json"}})";
      if (!hello) {
        // A body that fails to parse or is not an object yields nullptr and is skipped without a
        // reply. For example, {"messageId":"7"} gets a Success with messageId "7" and data "tls".
        const json::Value* id = request && request->is_object() ? request->as_object().find("messageId") : nullptr;
        if (id == nullptr) continue;
        answer = R"({"type":"Success","messageId":")" + id->as_string() + R"(","payload":{"data":"tls"}})";
      }
      ws.text(true);
      auto [wec, written] = co_await ws.async_write(asio::buffer(answer), kTuple);
      if (wec) co_return;
    }
  }

  // ioc_ is declared before acceptor_ because the acceptor is built from it in the initializer
  // list. Destruction then runs in reverse order.
  asio::io_context ioc_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class WebSocketTls : public ::testing::Test {
 protected:
  // The tests change SSL_CERT_FILE for the whole process, so its earlier value is kept here for
  // TearDown to restore.
  void SetUp() override {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    // Rebuilds the names trust() gave, numbered 1 to trusted_, and removes each file.
    for (int i = 1; i <= trusted_; ++i)
      std::filesystem::remove(std::filesystem::temp_directory_path() /
                              ("marlune-ws-tls-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".pem"));
  }
  // A file of its own per certificate: the trust store is read once per path.
  void trust(const net::testing::Certificate& cert) {
    // The process id and a counter keep the names apart. For example, the second call in process
    // 4242 writes marlune-ws-tls-4242-2.pem.
    trust_file_ = std::filesystem::temp_directory_path() /
                  ("marlune-ws-tls-" + std::to_string(::getpid()) + "-" + std::to_string(++trusted_) + ".pem");
    std::ofstream(trust_file_) << cert.cert_pem;
    ::setenv("SSL_CERT_FILE", trust_file_.c_str(), 1);
  }
  // Sends one FindById request and runs it to completion. A failure is turned into a WebSocket
  // error, and a success returns the server's data value.
  static Result<json::Value> find(const std::string& url) {
    auto client = WebSocketClient::create(url, "t").value();
    auto r = net::testing::run(client.send_crud("FindById", {}));
    if (!r) return error::fail(Error::websocket(r.error().message));
    return std::move(*r);
  }

  std::optional<std::string> saved_;
  std::filesystem::path trust_file_;
  int trusted_ = 0;
};

TEST_F(WebSocketTls, TheCertificateAndTheHostAreVerified) {
  const auto cert = net::testing::make_certificate("IP:127.0.0.1");
  TlsServer server(cert);
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port());

  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = find(url);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), error::ErrorKind::WebSocket);
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().to_string();

  // Once its own certificate is trusted, the same server answers and the payload comes back as
  // "tls".
  trust(cert);
  auto trusted = find(url);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().to_string();
  EXPECT_EQ(trusted->as_string(), "tls");

  // Trusted, but issued for another host.
  const auto other = net::testing::make_certificate("DNS:example.invalid");
  TlsServer elsewhere(other);
  trust(other);
  auto mismatched = find("wss://127.0.0.1:" + std::to_string(elsewhere.port()));
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().text().find("mismatch"), std::string::npos) << mismatched.error().to_string();
}

}  // namespace
}  // namespace marlune::websocket
