// The scripted test server, certificates and gzip of net_support.hpp.
#include "support/net_support.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace marlune::net::testing {

using tcp = asio::ip::tcp;

// The output is sized from deflateBound plus 32 bytes, so one deflate call with Z_FINISH writes
// the whole stream; total_out then trims the buffer to what was written.
std::string gzip(std::string_view data) {
  z_stream z{};
  // 16 + MAX_WBITS asks zlib for the gzip header and trailer rather than the zlib wrapper.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Certificate make_certificate(const std::string& alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // A version field of 2 means X.509 v3, which the extensions below require.
  X509_set_version(x, 2);
  // The counter is shared across calls. The first certificate gets serial 1, but serial is already
  // 2 when the name is built, so its common name is "marlune test 2".
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from one hour ago until one day ahead, so a small clock difference cannot make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // Distinct subjects: a trust store finds its anchors by subject name.
  const std::string common_name = "marlune test " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate be loaded as a trust anchor for itself. A client
  // matches the host against the SAN list.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt_names.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  // Writes PEM into a memory BIO and copies the text out before the BIO is freed, since
  // BIO_get_mem_data only points into the BIO.
  auto to_text = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  };
  Certificate c;
  c.cert_pem = to_text([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = to_text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

class TestServer::Impl {
 public:
  using Handler = TestServer::Handler;
  using Mode = TestServer::Mode;

  // With TLS, the callback records the name the client sends. Binding port 0 lets the system
  // choose a free port, which is read back into port_. All connections run on the single thread
  // that runs io_.
  Impl(Handler handler, Mode mode, SSL_CTX* tls)
      : handler_(std::move(handler)), mode_(mode), tls_(tls), acceptor_(io_) {
    if (tls_ != nullptr) {
      SSL_CTX_set_tlsext_servername_callback(tls_, &Impl::on_server_name);
      SSL_CTX_set_tlsext_servername_arg(tls_, this);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    // The drain gate is opened, then the io_context is stopped, and its thread is joined before
    // the members it uses are destroyed.
    drain_gate_->open();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::size_t closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::optional<std::string> last_server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

  // The waits have no timeout. cv_ is notified after every change to the counters and to the
  // request list.
  void wait_accepted(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return accepted_ >= n; });
  }
  void wait_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }
  // Waits until the server has seen n connections end (the client closed them).
  void wait_closed(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ >= n; });
  }
  // Silent and hanging connections start reading (and discarding) so that they
  // notice when the client goes away.
  void drain() { drain_gate_->open(); }

  asio::io_context& context() { return io_; }

  // Runs on the server thread during each handshake. A client that sends no name leaves the
  // earlier name in place, and the handshake always continues.
  static int on_server_name(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(self->mutex_);
      self->server_name_ = name;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  // Ends at the first accept error, such as when the io_context stops. Ids start at 1 and are
  // stamped on each SeenRequest of the connection.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t id;
      {
        std::lock_guard lock(mutex_);
        id = ++accepted_;
      }
      cv_.notify_all();
      asio::co_spawn(io_, serve(std::move(socket), id), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
    boost::system::error_code ignored;
    // Silent mode reads nothing until drain(). A failed TLS handshake is followed by reading until
    // the client closes. Every path ends by counting the connection as closed.
    if (mode_ == Mode::Silent) {
      co_await wait_for_drain();
      co_await discard_until_closed(socket);
      socket.close(ignored);
    } else if (tls_ != nullptr) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), SSL_new(tls_));
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await answer(stream, id);
      else co_await discard_until_closed(stream.next_layer());
      stream.next_layer().close(ignored);
    } else {
      co_await answer(socket, id);
      socket.close(ignored);
    }
    {
      std::lock_guard lock(mutex_);
      ++closed_;
    }
    cv_.notify_all();
  }

  asio::awaitable<void> wait_for_drain() { co_await wait_on(drain_gate_); }

  template <class Socket>
  asio::awaitable<void> discard_until_closed(Socket& socket) {
    char buffer[65536];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> answer(Stream& stream, std::size_t id) {
    namespace http = boost::beast::http;
    // One buffer per connection keeps any bytes read past one request for the next request. A
    // fresh parser is made for each message, with a body limit of 1 GiB.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1u << 30);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& message = parser.get();
      SeenRequest seen;
      seen.connection = id;
      seen.method = std::string(message.method_string());
      seen.target = std::string(message.target());
      for (const auto& field : message) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      seen.body = message.body();
      // The handler runs before the request is recorded, and the reply is written only after the
      // record and the notify. So wait_requests(n) can return before the nth reply has gone out.
      Reply r = handler_(seen);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
      }
      cv_.notify_all();
      // Before piece i the server waits on gates[i] if it is set, then on the pause unless i is 0.
      // For example, three pieces with a 10 ms pause wait 0, 10 and 10 ms. A failed write ends the
      // connection.
      for (std::size_t i = 0; i < r.pieces.size(); ++i) {
        if (i < r.gates.size() && r.gates[i]) co_await wait_on(r.gates[i]);
        if (i > 0 && r.pause.count() > 0) {
          asio::steady_timer timer(io_, r.pause);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(r.pieces[i]), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      // forever is written again and again until a write fails, which happens once the client has
      // gone.
      while (!r.forever.empty()) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(r.forever), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      // Close returns so that serve closes the socket; Keep loops back to read the next request on
      // the same connection.
      if (r.after == Reply::After::Close) co_return;
      if (r.after == Reply::After::Hang) {
        co_await wait_for_drain();
        // A TLS stream is drained on its TCP socket, because the bytes are only thrown away.
        if constexpr (requires { stream.next_layer(); }) co_await discard_until_closed(stream.next_layer());
        else co_await discard_until_closed(stream);
        co_return;
      }
    }
  }

  // Polls: the gate is opened from the test thread, and a millisecond of
  // latency in a test server costs nothing.
  asio::awaitable<void> wait_on(std::shared_ptr<Gate> gate) {
    asio::steady_timer timer(io_);
    while (!gate->is_open()) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  Handler handler_;
  Mode mode_;
  SSL_CTX* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<Gate> drain_gate_ = std::make_shared<Gate>();

  // Guards seen_, accepted_, closed_ and server_name_, which the server thread writes and the test
  // thread reads; it is mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
  std::optional<std::string> server_name_;
};

TestServer::TestServer(Handler handler, Mode mode, SSL_CTX* tls)
    : impl_(std::make_unique<Impl>(std::move(handler), mode, tls)) {}
TestServer::~TestServer() = default;

std::uint16_t TestServer::port() const { return impl_->port(); }
std::vector<SeenRequest> TestServer::requests() const { return impl_->requests(); }
std::size_t TestServer::accepted() const { return impl_->accepted(); }
std::size_t TestServer::closed() const { return impl_->closed(); }
std::optional<std::string> TestServer::last_server_name() const { return impl_->last_server_name(); }
void TestServer::wait_accepted(std::size_t n) { impl_->wait_accepted(n); }
void TestServer::wait_requests(std::size_t n) { impl_->wait_requests(n); }
void TestServer::wait_closed(std::size_t n) { impl_->wait_closed(n); }
void TestServer::drain() { impl_->drain(); }

pid_t fork_quietly(std::initializer_list<TestServer*> servers) {
  std::vector<asio::any_io_executor> threads;
  auto& rt = runtime();
  for (std::size_t i = 0; i < rt.thread_count(); ++i) threads.push_back(rt.executor(i));
  for (TestServer* server : servers) threads.push_back(server->impl_->context().get_executor());

  // Each parked thread counts itself in and then waits without allocating;
  // whatever it was doing before reached our handler has finished.
  auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  for (const auto& executor : threads) {
    // Each handler counts itself in, wakes the waiter, and blocks on released. The shared_ptr
    // copies keep both atomics alive while any handler still holds them.
    asio::post(executor, [arrived, released] {
      arrived->fetch_add(1);
      arrived->notify_all();
      released->wait(false);
    });
  }
  // An atomic wait blocks while the count still equals seen, so this loop ends only once every
  // posted handler has arrived.
  for (std::size_t seen = arrived->load(); seen < threads.size(); seen = arrived->load()) arrived->wait(seen);
  const pid_t child = ::fork();
  // Only the parent releases the threads, because the child has no parked threads. A failed fork
  // returns -1, which also takes this branch, so the threads are freed.
  if (child != 0) {
    released->store(true);
    released->notify_all();
  }
  return child;
}

}  // namespace marlune::net::testing
