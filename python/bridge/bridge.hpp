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
#include <memory>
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

// A strong reference that any thread may drop: released at once where the
// GIL is held, else queued for the next thread that holds it. What a body
// keeps of Python (a callback) is held this way, since its frame may end on
// any worker.
class HeldObject {
 public:
  HeldObject() = default;
  explicit HeldObject(py::Ref object) noexcept : object_(object.release()) {}
  HeldObject(HeldObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  HeldObject& operator=(HeldObject&& other) noexcept {
    if (this != &other) py::release_anywhere(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  ~HeldObject() { py::release_anywhere(object_); }

  // Borrowed; use it with the GIL held only.
  PyObject* get() const noexcept { return object_; }

 private:
  PyObject* object_ = nullptr;
};

// The future of one call, for a body that calls into Python while it runs
// and must stop as soon as the call is cancelled: the future says so at
// once, while the cancellation reaches the body's await point only later.
class FutureWatch {
 public:
  // True once the future is done (for a running body: cancelled). False
  // before the future is known, which is before anyone could cancel it. GIL held.
  bool done() const;

 private:
  friend PyObject* start_watched(Body body, std::shared_ptr<FutureWatch> watch);
  HeldObject future_;
};

// A body that watches its own future.
struct WatchedBody {
  Body body;
  std::shared_ptr<FutureWatch> watch;
};
PyObject* start_watched(Body body, std::shared_ptr<FutureWatch> watch);

// Runs `call` with the GIL held on the worker that runs the calling body, and
// resumes the body after it. Nothing runs (false) once the interpreter is
// finalising. The call is made from a plain handler of the run time, not
// from the body's coroutine frame: at interpreter exit, a thread that waits
// for the GIL may be ended by a forced unwind, which the handlers of the run
// time let through but a coroutine frame would turn into an abort.
boost::asio::awaitable<bool> with_gil(std::move_only_function<void()> call);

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
