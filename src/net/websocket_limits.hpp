// The WebSocket layer's time limits on a client connection, apart so that
// they can be checked without opening one.
#pragma once

#include <chrono>

#include <boost/beast/websocket/stream_base.hpp>

namespace marlune::net {

// While the opening handshake waits for the server's answer: what is left of
// the opening's time-out, however long, in place of the layer's own 30 s.
boost::beast::websocket::stream_base::timeout opening_limits(std::chrono::milliseconds left);

// Once open: the layer's usual client limits (30 s for the closing
// handshake, no idle limit, no pings of its own).
boost::beast::websocket::stream_base::timeout open_limits();

}  // namespace marlune::net
