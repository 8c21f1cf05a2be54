// What all clones of one WebSocketClient share, and the dispatcher with them.
//
// Locks: the write-half lock before the connected-flag lock when both are
// held; the connect lock only around a whole connection attempt. The routing
// state has a short blocking lock of its own: nothing waits while holding it
// (every hold is a few map operations, and chat events are sent after it is
// released), so it may be taken anywhere, also where a cancelled caller's
// clean-up cannot wait, and the schema cache's own lock may be taken inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include "net/channel.hpp"
#include "net/sync.hpp"
#include "net/websocket_stream.hpp"
#include "websocket/dispatch.hpp"

namespace marlune::websocket::detail {

struct Shared {
  Shared() { (void)keyless_gate.try_send(std::monostate{}); }

  net::AsyncMutex sink_lock;
  std::shared_ptr<net::WsConnection> sink;  // under sink_lock: the write half
  std::uint64_t sink_generation = 0;        // under sink_lock: the number of the connection in `sink`

  net::AsyncMutex connected_lock;
  bool connected = false;  // under connected_lock

  std::atomic<bool> use_msgpack{false};

  // Connection attempts take turns: two callers that find the client
  // disconnected at once open one connection, not two.
  net::AsyncMutex connect_lock;
  std::atomic<std::uint64_t> last_generation{0};

  std::mutex state_mutex;
  DispatchState state;  // under state_mutex

  // One token: whoever holds it may have a call without a message id out.
  net::Channel<std::monostate> keyless_gate{1};
};

}  // namespace marlune::websocket::detail
