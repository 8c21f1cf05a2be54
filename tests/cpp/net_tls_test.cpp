// TLS through the pool against a server with a certificate made at test time:
// refused unless trusted, trusted through SSL_CERT_FILE (read when a pool makes
// its first TLS connection), host names and addresses verified, SNI sent.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_pool.hpp"
#include "support/net_support.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace marlune::net;
using namespace marlune::net::testing;

namespace {

// Builds a server-side OpenSSL context from the PEM certificate and key held in memory. The
// context keeps its own references to the certificate and key, so the local X509, EVP_PKEY and BIO
// handles are released here. The caller owns the returned context and must free it with
// SSL_CTX_free.
SSL_CTX* server_context(const Certificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(x);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

// One server per certificate; the environment variable is restored afterwards.
class NetTls : public ::testing::Test {
 protected:
  // Runs once per suite. It creates one certificate naming the loopback address and one naming
  // "localhost", then writes both into one temporary PEM file whose name carries the process id.
  // They sit behind static pointers so they outlive every test until TearDownTestSuite.
  static void SetUpTestSuite() {
    by_address_ = new Certificate(make_certificate("IP:127.0.0.1"));
    by_name_ = new Certificate(make_certificate("DNS:localhost"));
    trust_file_ = new std::string(std::filesystem::temp_directory_path() /
                                  ("marlune-net-tls-" + std::to_string(::getpid()) + ".pem"));
    std::ofstream(*trust_file_) << by_address_->cert_pem << by_name_->cert_pem;
  }
  // Runs after the last test: removes the trust file, then frees the suite's certificates and
  // path.
  static void TearDownTestSuite() {
    std::filesystem::remove(*trust_file_);
    delete by_address_;
    delete by_name_;
    delete trust_file_;
  }

  // Saves the SSL_CERT_FILE value from before the test so TearDown can put it back. When the
  // variable is unset, saved_ stays empty.
  void SetUp() override {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
  }
  // Restores or clears SSL_CERT_FILE, then frees the server contexts. Servers from serve are
  // unique_ptrs local to the test body, so they are gone before the contexts are freed.
  void TearDown() override {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    for (SSL_CTX* ctx : contexts_) SSL_CTX_free(ctx);
  }

  // The pool reads SSL_CERT_FILE on its first TLS connection, so this must run before the pool
  // sends anything.
  static void trust_test_certificates() { ::setenv("SSL_CERT_FILE", trust_file_->c_str(), 1); }

  // Starts an HTTP test server that speaks TLS with the given certificate. The context is recorded
  // in contexts_ so that TearDown frees it.
  std::unique_ptr<TestServer> serve(const Certificate& cert, TestServer::Handler handler) {
    SSL_CTX* ctx = contexts_.emplace_back(server_context(cert));
    return std::make_unique<TestServer>(std::move(handler), TestServer::Mode::Http, ctx);
  }

  // Builds an HTTPS request to the given port, aimed at the loopback address unless a host name is
  // passed.
  static OwnedRequest https(std::uint16_t port, std::string host = "127.0.0.1") {
    OwnedRequest r;
    r.scheme = Scheme::Https;
    r.host = std::move(host);
    r.port = port;
    return r;
  }

  static inline Certificate* by_address_ = nullptr;
  static inline Certificate* by_name_ = nullptr;
  static inline std::string* trust_file_ = nullptr;
  // SSL_CERT_FILE before the test, or nothing when it was unset.
  std::optional<std::string> saved_;
  std::vector<SSL_CTX*> contexts_;
};

// Answers with the request body's length in decimal, so "0" means an empty body arrived.
Reply echo_size(const SeenRequest& r) { return reply(response(200, std::to_string(r.body.size()))); }

TEST_F(NetTls, AnUntrustedCertificateIsRefused) {
  ::unsetenv("SSL_CERT_FILE");
  auto server = serve(*by_address_, echo_size);
  HttpPool pool;
  // With no trust file the test certificate is unknown, so the handshake fails before any HTTP is
  // exchanged.
  auto r = run(send(pool, https(server->port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls);
  EXPECT_NE(r.error().message.find("rejected"), std::string::npos) << r.error().message;
  EXPECT_TRUE(server->requests().empty());
}

// Fifty GETs, then PUTs of 100 bytes, 16 KiB and 3 MiB, all go through one pool. A single accepted
// connection shows that the TLS connection is kept and reused.
TEST_F(NetTls, ACertificateTrustedThroughSslCertFileIsAcceptedAndReused) {
  trust_test_certificates();
  auto server = serve(*by_address_, echo_size);
  HttpPool pool;
  for (int i = 0; i < 50; ++i) {
    auto r = run(send(pool, https(server->port())));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "0");
  }
  // Small bodies ride in the head's record, large ones follow it.
  for (std::size_t size : {std::size_t{100}, std::size_t{16 * 1024}, std::size_t{3 * 1024 * 1024}}) {
    OwnedRequest put = https(server->port());
    put.method = "PUT";
    put.body = sample_text(size);
    auto r = run(send(pool, put));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, std::to_string(size));
  }
  EXPECT_EQ(server->accepted(), 1u);
  EXPECT_EQ(server->last_server_name(), std::nullopt);  // no SNI for an address
}

TEST_F(NetTls, TheHostNameOrAddressMustMatchTheCertificate) {
  trust_test_certificates();
  auto server = serve(*by_name_, echo_size);  // valid for "localhost" only
  HttpPool pool;
  // The certificate lists only DNS:localhost, so a request by address fails its name check with a
  // Tls error.
  auto by_address = run(send(pool, https(server->port())));
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error().kind, ErrorKind::Tls) << by_address.error().message;

  // By name, when "localhost" stays on 127.0.0.1 here.
  asio::io_context io;
  boost::system::error_code ec;
  auto found = tcp::resolver(io).resolve("localhost", "0", ec);
  for (const auto& entry : found) {
    if (entry.endpoint().address() != asio::ip::make_address("127.0.0.1")) GTEST_SKIP() << "localhost is not only 127.0.0.1";
  }
  // When resolution fails, found is empty and the loop above does nothing, so this check comes
  // after it.
  if (ec || found.empty()) GTEST_SKIP() << "localhost does not resolve";
  auto by_name = run(send(pool, https(server->port(), "localhost")));
  ASSERT_TRUE(by_name) << by_name.error().message;
  // Connecting by name sends that name as SNI, and the server records it.
  EXPECT_EQ(server->last_server_name(), "localhost");
}

TEST_F(NetTls, GzipAnswersAreInflatedOverTls) {
  trust_test_certificates();
  const std::string text = sample_text(100 * 1024);
  // The 100 KiB text is gzipped once when the handler is built. The pool must inflate the answer
  // it reads over TLS back to the same bytes.
  auto server = serve(*by_address_, [packed = gzip(text)](const SeenRequest&) {
    return reply(response(200, packed, "Content-Encoding: gzip\r\n"));
  });
  HttpPool pool;
  auto r = run(send(pool, https(server->port())));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, text);
}

}  // namespace
