// Test support for the network layer: running coroutines on the run time from
// a test thread, owned requests, gzip bodies, self-signed certificates, and a
// scripted HTTP/1.1 server on 127.0.0.1 that runs on its own thread and
// io_context (so it never competes with the client for the run time).
//
// The server, the certificates and gzip live in net_support.cpp, built once
// into the test support library: Beast and the TLS stream are costly to
// compile, and only that one file sees them.
#pragma once

#include <openssl/types.h>

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/headers.hpp"
#include "net/http_pool.hpp"
#include "net/runtime.hpp"

namespace marlune::net::testing {

namespace asio = boost::asio;

// ---- running coroutines from a test thread ----

// A body returning Result<U> reports Result<U> (an error of the run time, such
// as cancellation, takes the place of the body's own); any other T gives Result<T>.
template <class T>
struct Flat {
  using type = Result<T>;
  static type from(Result<T> r) { return r; }
};
template <class U>
struct Flat<Result<U>> {
  using type = Result<U>;
  static type from(Result<Result<U>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
  }
};

template <class T>
struct Started {
  using Outcome = typename Flat<T>::type;
  CancelHandle handle;
  std::future<Outcome> result;

  // Waits for the outcome. The guard only turns a hang into a failure: a body
  // still running afterwards would touch freed test state, so it aborts.
  Outcome get() {
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "a coroutine under test never finished\n");
      std::abort();
    }
    return result.get();
  }
};

template <class T>
Started<T> start(asio::awaitable<T> body) {
  using Outcome = typename Flat<T>::type;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  auto handle = spawn(std::move(body), [promise](Result<T> r) { promise->set_value(Flat<T>::from(std::move(r))); });
  return {std::move(handle), std::move(future)};
}

// The same on a context the test chose (a Placement from runtime().place()).
template <class T>
Started<T> start_on(Placement placement, asio::awaitable<T> body) {
  using Outcome = typename Flat<T>::type;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  auto handle = spawn(std::move(placement), std::move(body),
                      [promise](Result<T> r) { promise->set_value(Flat<T>::from(std::move(r))); });
  return {std::move(handle), std::move(future)};
}

template <class T>
typename Flat<T>::type run(asio::awaitable<T> body) {
  return start(std::move(body)).get();
}

// Runs a body that must end on its own; one still running after `guard` is
// cancelled and gives no outcome. The guard only turns a hang into a failure
// the test can report: it times nothing.
template <class T>
std::optional<typename Flat<T>::type> run_bounded(asio::awaitable<T> body,
                                                  std::chrono::seconds guard = std::chrono::seconds(10)) {
  auto started = start(std::move(body));
  if (started.result.wait_for(guard) == std::future_status::ready) return started.result.get();
  started.handle.cancel();
  started.get();
  return std::nullopt;
}

// Runs a body whose own outcome the test inspects; only a failure of the run
// time itself (cancellation, an escaped exception) fails the test here.
template <class T>
T run_ok(asio::awaitable<T> body) {
  auto result = run(std::move(body));
  EXPECT_TRUE(result.has_value()) << result.error().message;
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// ---- requests that own their text ----

struct OwnedRequest {
  std::string method = "GET";
  Scheme scheme = Scheme::Http;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;
};

inline asio::awaitable<Result<Response>> send(HttpPool pool, OwnedRequest r) {
  std::vector<Header> headers;
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  Request request{r.method, r.scheme, r.host, r.port, r.target, headers, r.body, r.timeout};
  co_return co_await pool.send(request);
}

inline asio::awaitable<Result<ResponseStream>> open(HttpPool pool, OwnedRequest r) {
  std::vector<Header> headers;
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  Request request{r.method, r.scheme, r.host, r.port, r.target, headers, r.body, r.timeout};
  co_return co_await pool.open(request);
}

// ---- bodies ----

std::string gzip(std::string_view data);

// Text that does not compress to nothing, so sizes stay meaningful.
inline std::string sample_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  std::uint32_t x = 12345;
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    text.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return text;
}

inline std::string response(int status, std::string_view body, std::string_view extra_headers = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += extra_headers;
  text += "\r\n";
  text += body;
  return text;
}

inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// ---- certificates ----

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate valid for the given subjectAltName list
// ("IP:127.0.0.1", "DNS:localhost", ...).
Certificate make_certificate(const std::string& alt_names);

// ---- a gate the server waits on and the test opens ----

class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

// ---- the scripted server ----

struct SeenRequest {
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

struct Reply {
  enum class After { Keep, Close, Hang };
  // Written in order; before piece i the server waits for gates[i] if there is one.
  std::vector<std::string> pieces;
  std::vector<std::shared_ptr<Gate>> gates;
  // Waited before each write but the first: a server that trickles its answer.
  std::chrono::milliseconds pause{0};
  // Written again and again after the rest until the client goes away: a body
  // that never ends.
  std::string forever;
  After after = After::Keep;
};

// The answer written `size` bytes at a time, `pause` apart.
inline Reply trickle(std::string_view bytes, std::size_t size, std::chrono::milliseconds pause) {
  Reply r;
  for (std::size_t at = 0; at < bytes.size(); at += size) r.pieces.emplace_back(bytes.substr(at, size));
  r.pause = pause;
  r.after = Reply::After::Hang;
  return r;
}

inline Reply reply(std::string bytes, Reply::After after = Reply::After::Keep) {
  Reply r;
  r.pieces.push_back(std::move(bytes));
  r.after = after;
  return r;
}

class TestServer {
 public:
  enum class Mode {
    Http,    // read requests, answer with the handler's replies
    Silent,  // accept and hold the connection without reading a byte until drain()
  };
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestServer(Handler handler, Mode mode = Mode::Http, SSL_CTX* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  std::vector<SeenRequest> requests() const;
  std::size_t accepted() const;
  std::size_t closed() const;
  std::optional<std::string> last_server_name() const;

  void wait_accepted(std::size_t n);
  void wait_requests(std::size_t n);
  // Waits until the server has seen n connections end (the client closed them).
  void wait_closed(std::size_t n);
  // Silent and hanging connections start reading (and discarding) so that they
  // notice when the client goes away.
  void drain();

 private:
  friend pid_t fork_quietly(std::initializer_list<TestServer*> servers);
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// fork() with every worker of the run time, and the threads of the given
// servers, parked in a handler of ours: none of them is then half-way through
// a step of its own (a coroutine frame being freed after its outcome was
// handed over) when the fork happens. A sanitizer's allocator, unlike
// glibc's, holds no lock across fork(), and one held by a thread that the
// child lacks would stop the child's first allocation for good. The parent's
// threads resume as soon as the fork is done.
pid_t fork_quietly(std::initializer_list<TestServer*> servers = {});

}  // namespace marlune::net::testing
