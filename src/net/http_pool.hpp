// HTTP/1.1 client connections, pooled per origin (scheme, host, port).
//
// One HttpPool is shared by every request of a client; copies of the handle
// share the pool. A request either returns the whole response (send) or its
// status and headers with the body still to be read piece by piece (open).
//
// What the pool guarantees:
//  - Connections are kept alive and reused, most recently used first; one idle
//    longer than idle_timeout is closed instead.
//  - A connection is reused only after its response was read to the end with
//    nothing left over; a cancelled, timed-out or half-read exchange closes it.
//  - Servers drop idle connections at will, sometimes just as a request goes
//    out on one. A reused connection that refuses the request's first byte is
//    replaced by a fresh one and the request sent there. One that takes the
//    request and closes before the first byte of a response may have applied
//    it, so only GET and HEAD are sent once more in that case; any other
//    request fails, and its caller decides. Closing idle connections before
//    the common keep-alive limits of servers keeps this race rare.
//  - A whole body is held up to max_body_bytes, without ever holding much
//    more: a body that grows past the cap is refused when it reaches it.
//  - A large whole body (by its Content-Length) is read only within the
//    process's read-ahead budget (read_budget.hpp); its Response carries the
//    lease, which its consumer keeps as long as it keeps what the body became.
//  - Requests go out in one write with TCP_NODELAY; TLS verifies the peer
//    against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured,
//    as they stand when each connection opens: tls.hpp) and its host name.
//  - gzip is always offered; by default a gzip answer is inflated and its
//    Content-Encoding and Content-Length fields are removed.
//
// Requests must be awaited from a coroutine whose executor is a strand or a
// single-threaded context (every body started with net::spawn is): time-outs
// close the socket from a timer handler on that same executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/headers.hpp"
#include "net/read_budget.hpp"

namespace marlune::net {

enum class Scheme : std::uint8_t { Http, Https };

// The largest answer held whole: a REST body (the pool's default
// max_body_bytes) and one WebSocket message alike. One answer is decoded whole
// and then becomes Python objects several times its size, so an answer near
// this size is already more than a caller can use; the cap bounds what one
// broken or hostile answer costs.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// A view of the request: the texts it refers to must outlive the await.
struct Request {
  std::string_view method = "GET";
  Scheme scheme = Scheme::Http;
  std::string_view host;            // name, IPv4 address, or IPv6 address with or without brackets
  std::uint16_t port = 0;           // 0: the scheme's default port
  std::string_view target = "/";    // path and query, already percent-encoded
  // Host, Content-Length and Accept-Encoding are added by the pool (a given Host
  // or Accept-Encoding replaces its own); Content-Length and Transfer-Encoding
  // may not be given, the pool frames the body itself.
  std::span<const Header> headers = {};
  std::string_view body = {};
  // Replaces the pool's whole-exchange time-out for this request.
  std::optional<std::chrono::milliseconds> timeout = {};
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  // A large body's share of the read-ahead budget: whoever holds what became
  // of the body last keeps it, and drops it when that is let go.
  BodyLease lease;
};

struct PoolOptions {
  // Covers name resolution, TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // From the start of a request to the last byte of its response (streams
  // included); none by default.
  std::optional<std::chrono::milliseconds> exchange_timeout = {};
  // Below the 5 s after which many servers close an idle connection, so that
  // the pool seldom picks one the server is closing.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(4);
  // Per origin and run-time context. Calls in flight release their
  // connections in bursts, and the calls that follow want them back at once:
  // a cap below the calls in flight closes connections only to open new ones
  // (at 256 in flight a cap of 64 made two calls in five reconnect). Idle
  // connections close after idle_timeout anyway.
  std::size_t max_idle_per_origin = 1024;
  // False keeps gzip bodies compressed and their Content-Encoding field in place.
  bool decompress = true;
  // Largest body send() and read_rest() accept (after inflating: a gzip body
  // may take a little more on the wire, by the framing of data that does not
  // compress); next() has no total cap.
  std::size_t max_body_bytes = kMaxAnswerBytes;
  std::uint32_t max_header_bytes = 64 * 1024;
};

struct PoolStats {
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_reused = 0;
  std::size_t idle = 0;
};

namespace detail {
struct PoolCore;
struct StreamState;
}  // namespace detail

// A response whose body is read as it arrives. Dropping it before the body's
// end closes the connection.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  unsigned status() const noexcept;
  std::string_view reason() const noexcept;
  const Headers& headers() const noexcept;

  // The next piece of the body (inflated if the pool decompresses), at most a
  // few tens of KiB; an empty piece once the body is complete. The piece stays
  // valid until the next call. One reader at a time; after a failure (or a
  // cancelled read) the connection is closed and later calls fail.
  boost::asio::awaitable<Result<std::string_view>> next();
  // All that remains of the body, up to the pool's max_body_bytes.
  boost::asio::awaitable<Result<std::string>> read_rest();
  bool done() const noexcept;

 private:
  friend class HttpPool;
  explicit ResponseStream(std::unique_ptr<detail::StreamState> state);

  std::unique_ptr<detail::StreamState> state_;
};

class HttpPool {
 public:
  explicit HttpPool(PoolOptions options = {});

  // The whole response, its body read to the end.
  boost::asio::awaitable<Result<Response>> send(const Request& request) const;
  // Status and headers; the body is read through the stream.
  boost::asio::awaitable<Result<ResponseStream>> open(const Request& request) const;

  const PoolOptions& options() const noexcept;
  PoolStats stats() const;

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace marlune::net
