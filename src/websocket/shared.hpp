// What all clones of one WebSocketClient share, and the dispatcher with them.
//
// The shared state belongs to one process: Home hands every clone the state
// of the process it runs in, and makes a fresh one the first time a forked
// child asks for it.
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
#include "net/fork.hpp"
#include "net/sync.hpp"
#include "net/websocket_stream.hpp"
#include "client/schema_cache.hpp"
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

// Where every clone of one client finds the shared state of this process.
//
// In a forked child a parent's worker may have held one of the state's locks
// at the fork (an asynchronous lock's waiting room, or the routing state's
// mutex), and nothing there will ever let it go; the connection, its waiters
// and its streams are the parent's too. So a state is good only in the fork
// epoch it was made in (net::PerProcess): the first use in a child puts a
// fresh one in its place, disconnected and with nothing registered, once for
// all clones (a compare-and-swap settles a race between the child's threads).
// The parent's state is never touched in the child again, nor freed: freeing
// it would take its locks and wake or close what is the parent's.
class Home {
 public:
  Home();
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  std::shared_ptr<Shared> current();

  // Remembered apart from any state, so that a fresh state starts with the
  // cache attached last. The caller also puts it into the current state.
  void remember_schema_cache(std::shared_ptr<schema_cache::SchemaCache> cache);

 private:
  // Each attachment is a node of its own, never changed once published and
  // freed only with the home, so that reading the last one takes no lock.
  struct Attached {
    std::shared_ptr<schema_cache::SchemaCache> cache;
    Attached* previous = nullptr;
  };

  std::shared_ptr<Shared> fresh_state() const;

  net::PerProcess<std::shared_ptr<Shared>> state_;
  std::atomic<Attached*> attached_{nullptr};
};

}  // namespace marlune::websocket::detail
