#include "net/websocket_stream.hpp"
#include "net/tls.hpp"
#include "net/websocket_limits.hpp"

#include <pthread.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/fork.hpp"
#include "net/http_pool.hpp"
#include "net/runtime.hpp"

namespace marlune::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace detail {
struct WsState {
  explicit WsState(Placement where) : placement(std::move(where)), executor(placement.executor()) {}
  // A forked child inherits the connection but not the worker of its context:
  // an operation posted there would wait for ever, and the socket and its
  // registration with the parent's reactor are the parent's to use and close.
  bool inherited() const noexcept { return epoch != fork_epoch(); }
  std::uint64_t epoch = fork_epoch();
  // The connection lives on one single-threaded context for its whole life:
  // every operation and handler runs on that context's worker, and it counts
  // as load there, so new calls go to the other contexts first.
  Placement placement;
  asio::any_io_executor executor;
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  beast::flat_buffer buffer;

  // While the connection opens: the step in progress, for a cancellation to
  // stop. Only touched on `executor`'s thread.
  bool opening = true;
  bool opening_cancelled = false;
  tcp::resolver* resolving = nullptr;
  beast::tcp_stream* connecting = nullptr;

  // Closes whatever the opening waits on; each step then fails at once and
  // the opening ends as cancelled. A no-op once the opening has ended, so a
  // late cancellation never touches an open connection.
  void abort_opening() {
    if (!opening) return;
    opening_cancelled = true;
    if (resolving != nullptr) resolving->cancel();
    beast::tcp_stream* lowest = connecting;
    if (lowest == nullptr && plain) lowest = &beast::get_lowest_layer(*plain);
    if (lowest == nullptr && tls) lowest = &beast::get_lowest_layer(*tls);
    if (lowest != nullptr) lowest->close();
  }

  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
};
}  // namespace detail

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes and the close frame must not be abandoned half-way: the caller's
// cancellation is not passed on to them.
auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

bool valid_field_text(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::mutex& wrappers_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Held by the forking thread across fork(): a worker that looks up a wrapper
// at that moment would otherwise leave the child's copy locked for good, and
// the child's first TLS WebSocket would wait on it forever.
void hold_wrappers_across_fork() {
  static const bool installed = [] {
    return ::pthread_atfork([] { wrappers_mutex().lock(); }, [] { wrappers_mutex().unlock(); },
                            [] { wrappers_mutex().unlock(); }) == 0;
  }();
  (void)installed;
}

// The process's TLS context wrapped for Beast's stream, one per context of
// net::tls (the same settings and trust store as the HTTP connections).
// Wrapping takes a reference of its own, and the wrappers are never freed.
Result<asio::ssl::context*> ws_tls_context() {
  auto native = tls::client_context();
  if (!native) return std::unexpected(std::move(native.error()));
  static auto& wrappers = *new std::map<SSL_CTX*, asio::ssl::context*>;  // never destroyed, as the contexts
  hold_wrappers_across_fork();
  std::lock_guard lock(wrappers_mutex());
  if (auto it = wrappers.find(*native); it != wrappers.end()) return it->second;
  SSL_CTX_up_ref(*native);
  return wrappers.emplace(*native, new asio::ssl::context(*native)).first->second;
}

// The address a host names literally, or none for a name to look up.
std::optional<asio::ip::address> ip_literal(const std::string& host) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

std::string where(const WsTarget& t) { return t.host + ":" + std::to_string(t.port); }

using Clock = std::chrono::steady_clock;

std::unexpected<Error> opening_timed_out(const WsTarget& t) {
  return fail(ErrorKind::Timeout, "opening a WebSocket to " + where(t) + " timed out after " +
                                      std::to_string(t.open_timeout.count()) + " ms");
}

std::unexpected<Error> cancelled_opening() { return fail(ErrorKind::Cancelled, "operation cancelled"); }

template <class Ws>
asio::awaitable<Result<void>> upgrade(Ws& ws, const WsTarget& target, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) co_return opening_timed_out(target);
  ws.set_option(opening_limits(left));
  // Each message goes out as one frame (Beast would cut it into frames of
  // its write buffer's size), and an answer may be as large as a REST one:
  // past Beast's own 16 MiB limit a read fails and ends the connection for
  // every waiter on it.
  ws.auto_fragment(false);
  ws.read_message_max(kMaxAnswerBytes);
  auto headers = target.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  auto [ec] = co_await ws.async_handshake(target.host_header, target.target, kTuple);
  if (ec == beast::error::timeout) co_return opening_timed_out(target);
  if (ec) co_return fail(ErrorKind::Protocol, "WebSocket handshake with " + where(target) + " failed: " + ec.message());
  ws.set_option(open_limits());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> open_steps(detail::WsState& state, const WsTarget& target) {
  // One deadline for the whole opening: the time the name takes to resolve
  // counts against it, and connecting, TLS and the upgrade share what is left.
  const auto deadline = Clock::now() + target.open_timeout;
  const auto address = ip_literal(target.host);
  std::vector<tcp::endpoint> endpoints;
  if (address) {
    // An address needs no lookup, and so no lookup thread, as for HTTP.
    endpoints.emplace_back(*address, target.port);
  } else {
    tcp::resolver resolver(state.executor);
    state.resolving = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kTuple);
    state.resolving = nullptr;
    if (rec && !state.opening_cancelled) {
      co_return fail(ErrorKind::Connect, "cannot resolve host " + target.host + ": " + rec.message());
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // A lookup already under way runs to its end whatever the cancellation; one
  // that came before the connecting began has nothing to close yet.
  if (state.opening_cancelled) co_return cancelled_opening();

  beast::tcp_stream stream(state.executor);
  stream.expires_at(deadline);
  state.connecting = &stream;
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  state.connecting = nullptr;
  if (cec) {
    if (cec == beast::error::timeout) co_return opening_timed_out(target);
    co_return fail(ErrorKind::Connect, "cannot connect to " + where(target) + ": " + cec.message());
  }
  (void)endpoint;
  // Requests are small frames written back to back: Nagle's delay would hold
  // each one behind the acknowledgement of the previous.
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (!target.tls) {
    stream.expires_never();  // the WebSocket layer keeps its own time-outs
    state.plain.emplace(std::move(stream));
    co_return co_await upgrade(*state.plain, target, deadline);
  }

  auto ctx = ws_tls_context();
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  state.tls.emplace(std::move(stream), **ctx);
  SSL* ssl = state.tls->next_layer().native_handle();
  if (auto named = tls::expect_peer(ssl, target.host, address.has_value()); !named)
    co_return std::unexpected(std::move(named.error()));
  auto [hec] = co_await state.tls->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec == beast::error::timeout) co_return opening_timed_out(target);
  if (hec) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK)
      co_return fail(ErrorKind::Tls, "certificate of " + where(target) + " rejected: " +
                                         X509_verify_cert_error_string(verdict));
    co_return fail(ErrorKind::Tls, "TLS handshake with " + where(target) + " failed: " + hec.message());
  }
  beast::get_lowest_layer(*state.tls).expires_never();
  co_return co_await upgrade(*state.tls, target, deadline);
}

// However the steps end (an exception included), a cancellation that comes
// later finds nothing left to close. A step that a cancellation cut short
// fails on its closed socket; the opening then reports the cancellation.
struct OpeningEnd {
  detail::WsState& state;
  ~OpeningEnd() {
    state.opening = false;
    state.resolving = nullptr;
    state.connecting = nullptr;
  }
};

asio::awaitable<Result<void>> open_on_context(std::shared_ptr<detail::WsState> state, WsTarget target) {
  OpeningEnd end{*state};
  auto opened = co_await open_steps(*state, target);
  if (state->opening_cancelled) co_return cancelled_opening();
  co_return opened;
}

}  // namespace

websocket::stream_base::timeout opening_limits(std::chrono::milliseconds left) {
  auto limits = open_limits();
  limits.handshake_timeout = left;
  return limits;
}

websocket::stream_base::timeout open_limits() {
  return websocket::stream_base::timeout::suggested(beast::role_type::client);
}

asio::awaitable<Result<std::shared_ptr<WsConnection>>> WsConnection::connect(WsTarget target) {
  for (const auto& [name, value] : target.headers) {
    if (!valid_field_text(name) || !valid_field_text(value))
      co_return fail(ErrorKind::InvalidRequest, "invalid value of the header field " + name);
  }
  if (!valid_field_text(target.host_header) || !valid_field_text(target.target) || target.target.find(' ') != std::string::npos)
    co_return fail(ErrorKind::InvalidRequest, "invalid request target " + target.target);
  // In a forked child the state is let go of without being destroyed: its
  // destructor would close the parent's socket and deregister it from the
  // reactor the two processes share.
  std::shared_ptr<detail::WsState> state(new detail::WsState(runtime().place_connection()),
                                         [](detail::WsState* s) {
                                           if (!s->inherited()) delete s;
                                         });
  // A cancellation of the caller reaches the opening through a post that
  // owns the state, never through Asio's own forwarding across executors,
  // whose posted handler points into the caller's frame and would outlive it
  // when a second cancellation races the opening's end.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) {
    slot.assign([state](asio::cancellation_type) {
      asio::post(state->executor, [state] { state->abort_opening(); });
    });
  }
  try {
    auto opened = co_await asio::co_spawn(state->executor, open_on_context(state, std::move(target)), uncancellable());
    if (slot.is_connected()) slot.clear();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Internal, std::string("opening a WebSocket failed: ") + e.what());
  }
  co_return std::make_shared<WsConnection>(std::move(state));
}

namespace {
constexpr std::string_view kInherited = "the connection belongs to the process this one was forked from";
}  // namespace

asio::awaitable<Result<WsFrame>> WsConnection::read() const {
  auto state = state_;
  if (state->inherited()) co_return fail(ErrorKind::Closed, std::string(kInherited));
  auto op = [](std::shared_ptr<detail::WsState> s) -> asio::awaitable<Result<WsFrame>> {
    co_return co_await s->visit([&](auto& ws) -> asio::awaitable<Result<WsFrame>> {
      s->buffer.clear();
      auto [ec, n] = co_await ws.async_read(s->buffer, kTuple);
      if (ec) {
        if (ec == websocket::error::closed) co_return fail(ErrorKind::Io, "the server closed the connection");
        co_return fail(ErrorKind::Io, "reading a frame failed: " + ec.message());
      }
      WsFrame frame{ws.got_binary(), beast::buffers_to_string(s->buffer.data())};
      s->buffer.consume(n);
      co_return frame;
    });
  };
  try {
    co_return co_await asio::co_spawn(state->executor, op(state), uncancellable());
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Internal, std::string("reading a frame failed: ") + e.what());
  }
}

asio::awaitable<Result<void>> WsConnection::write(std::string data, bool binary) const {
  auto state = state_;
  if (state->inherited()) co_return fail(ErrorKind::Closed, std::string(kInherited));
  auto op = [](std::shared_ptr<detail::WsState> s, std::string d, bool b) -> asio::awaitable<Result<void>> {
    co_return co_await s->visit([&](auto& ws) -> asio::awaitable<Result<void>> {
      ws.binary(b);
      auto [ec, n] = co_await ws.async_write(asio::buffer(d), kTuple);
      (void)n;
      if (ec) co_return fail(ErrorKind::Io, ec.message());
      co_return Result<void>{};
    });
  };
  try {
    co_return co_await asio::co_spawn(state->executor, op(state, std::move(data), binary), uncancellable());
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Internal, e.what());
  }
}

void WsConnection::start_close() const {
  if (state_->inherited()) return;
  auto op = [](std::shared_ptr<detail::WsState> s) -> asio::awaitable<void> {
    co_await s->visit([&](auto& ws) -> asio::awaitable<void> {
      auto [ec] = co_await ws.async_close(websocket::close_reason{}, kTuple);
      (void)ec;  // the outcome changes nothing: the connection is given up either way
    });
  };
  asio::co_spawn(state_->executor, op(state_), asio::detached);
}

Placement WsConnection::beside() const { return state_->placement.again(); }

}  // namespace marlune::net
