// One client WebSocket connection (RFC 6455) over TCP or TLS: the only place
// that sees Beast's websocket stream. A connection allows one read and one
// write in flight at a time, from any thread: every operation runs on the
// one single-threaded context the connection was placed on. Writes and the close frame are never cut short by
// a caller's cancellation, so a frame is either written whole or the
// connection has failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/runtime.hpp"

namespace marlune::net {

struct WsTarget {
  bool tls = false;             // wss: verified against the system trust store and the host name
  std::string host;             // what is resolved and verified (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string host_header;      // the Host field sent in the opening handshake
  std::string target = "/";     // request target: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // added to the opening handshake, in order
  // Bounds the whole opening: connecting (each address), TLS and the wait for
  // the upgrade's answer, together; the layer's own 30 s handshake limit does
  // not apply to the opening.
  std::chrono::milliseconds open_timeout = std::chrono::seconds(30);
};

struct WsFrame {
  bool binary = false;
  std::string data;
};

namespace detail {
struct WsState;
}

class WsConnection {
 public:
  // Resolves, connects (each address in turn), runs TLS when asked, and
  // completes the opening handshake. A header value holding a line break or
  // another control character is refused before anything is sent
  // (ErrorKind::InvalidRequest).
  static boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> connect(WsTarget target);

  // The next data message (control frames are answered inside). Fails once
  // the peer closed the connection or it broke. One reader at a time.
  boost::asio::awaitable<Result<WsFrame>> read() const;
  // One message in one frame. One writer at a time.
  boost::asio::awaitable<Result<void>> write(std::string data, bool binary) const;
  // Starts the closing handshake (a close frame without a code) and returns
  // without waiting for it; the pending read ends when the peer answers, or
  // the connection is torn down after the handshake time-out.
  void start_close() const;
  // Another claim on the context the connection lives on: the body that
  // reads it (the dispatcher) runs there, so a frame is handled where it was
  // read, without a hop to another worker.
  Placement beside() const;

  explicit WsConnection(std::shared_ptr<detail::WsState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::WsState> state_;
};

}  // namespace marlune::net
