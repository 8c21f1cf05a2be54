// The run-time bridge: turns an asynchronous body into an asyncio future of
// the caller's running event loop.
//
// A body is a coroutine on the run time's worker threads. It never touches
// the interpreter: it produces an Outcome, a recipe that is run later on the
// event loop's thread, with the GIL held, to make the awaitable's result or
// exception. Completion is delivered through a per-loop queue drained by the
// loop itself, so no worker thread ever waits for the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors.hpp"
#include "net/runtime.hpp"
#include "py/core.hpp"

namespace marlune::python {

class Outcome {
 public:
  // Run on the loop thread with the GIL held: a new reference, or nullptr with
  // a Python exception set. Whatever it captures must be plain C++ data.
  using Make = std::move_only_function<PyObject*()>;

  Outcome(Make make) : v_(std::move(make)) {}
  Outcome(ErrorValue error) : v_(std::move(error)) {}
  static Outcome none() { return Outcome(None{}); }

  // The result object (a new reference) or nullptr with the exception set.
  PyObject* produce();

 private:
  struct None {};
  explicit Outcome(None) : v_(None{}) {}
  std::variant<None, Make, ErrorValue> v_;
};

using Body = boost::asio::awaitable<Outcome>;

// Starts `body` on the run time at once and returns a new future of the
// calling thread's running event loop (nullptr with asyncio's RuntimeError set
// when no loop runs there; the body is then dropped without running).
// Cancelling the future cancels the body at its current await point; nothing
// is delivered to a cancelled future. GIL held.
//
// The body runs on the context of `where` when one is given (calls that must
// start in the order they were made, such as the turns of one receiver), else
// on the context with the fewest calls in flight.
PyObject* start(Body body, net::Placement where = {});

// A body that names the context it must run on.
struct PlacedBody {
  Body body;
  net::Placement where;
};

// Counters for tests: bodies started and not yet finished, calls whose future
// is still referenced by the bridge, and event loops with a completion queue.
struct BridgeStats {
  std::int64_t running_bodies;
  std::int64_t pending_calls;
  std::size_t loops;
};
BridgeStats bridge_stats() noexcept;

// A body that waits on the run time's timer and then yields `value`; for tests
// of delivery and cancellation that must not depend on a network.
Body sleep_body(std::uint64_t millis, std::int64_t value);

}  // namespace marlune::python
