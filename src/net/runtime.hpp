// The run time every network operation runs on: N single-threaded Asio
// io_contexts, each served by one worker thread of its own, created on first
// use and kept until the process ends.
//
// A call is placed on one context (the one with the fewest calls in flight)
// and stays there from its first step to its completion: its coroutine, its
// socket, its timers and its connection pool all belong to that context, so
// none of its steps hands work to another thread. Handing a step between
// threads costs a futex wake-up of tens of microseconds on a loaded machine,
// more than the step itself; memory a call allocates is freed on the thread
// that allocated it. N defaults to a few contexts (see default_context_count)
// and MARLUNE_RUNTIME_THREADS overrides it.
//
// Workers are never joined: at process exit the Python interpreter may already
// be finalising, and joining (or destroying a context under running handlers)
// could block exit or touch freed state; the operating system reclaims the
// threads. A forked child finds a fresh run time on first use: the parent's
// workers do not exist there, and the old contexts are abandoned, not
// destroyed, because destroying them would deregister descriptors they share
// with the parent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"

namespace boost::asio {
class io_context;
}

namespace marlune::net {

class Runtime;

// A claim on one context of the run time: counts as load on it while held.
// Bodies started with spawn() hold one until they finish; a long-lived
// connection (a WebSocket stream) holds one for its whole life, so that new
// work goes to the other contexts first.
class Placement {
 public:
  Placement() = default;
  Placement(Placement&& other) noexcept
      : runtime_(std::exchange(other.runtime_, nullptr)), index_(other.index_) {}
  Placement& operator=(Placement&& other) noexcept;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement() { release(); }

  explicit operator bool() const noexcept { return runtime_ != nullptr; }
  std::size_t index() const noexcept { return index_; }
  // Another claim on the same context, for more work that must share it (the
  // reader and the writer of one WebSocket stream); empty if this one is.
  Placement again() const noexcept;
  // The context's executor: every handler of the placed work runs there.
  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context() const;

 private:
  friend class Runtime;
  Placement(Runtime* runtime, std::size_t index) noexcept : runtime_(runtime), index_(index) {}
  void release() noexcept;

  Runtime* runtime_ = nullptr;
  std::size_t index_ = 0;
};

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Contexts; each has one worker (fewer workers only when threads could not
  // be started: thread_count() counts the contexts that have one).
  std::size_t context_count() const noexcept { return count_; }
  std::size_t thread_count() const noexcept { return threads_; }
  boost::asio::io_context& context(std::size_t index) noexcept;
  boost::asio::any_io_executor executor(std::size_t index) const noexcept;

  // The context for new work: the one with the fewest placements held, the
  // lowest index among equals (so a lone call keeps finding the same warm
  // context and its idle connection).
  Placement place();
  // Where a new long-lived connection should live; the same choice, named
  // for callers that open WebSocket streams: keep the Placement with the
  // stream, open the stream on placement.executor(), and start the bodies
  // that serve it with spawn(placement.again(), ...) so they run there too.
  Placement place_connection() { return place(); }
  // The calling thread's own context when it is one of this run time's
  // workers, nothing otherwise.
  std::optional<std::size_t> current_index() const noexcept;
  // The calling worker's own executor, or a context chosen for new work when
  // the caller is not a worker.
  boost::asio::any_io_executor executor() noexcept;
  // Differs between a parent and its forked child; objects that keep sockets
  // compare it to drop what belongs to another process's run time.
  std::uint64_t generation() const noexcept { return generation_; }
  // In flight on one context (placements held); for tests and diagnostics.
  std::int64_t load(std::size_t index) const noexcept;

 private:
  friend Runtime& runtime();
  friend struct RuntimeAccess;
  friend class Placement;
  struct Slot;
  Runtime(int pid, std::uint64_t generation, std::size_t count);

  Slot* slots_;
  std::size_t count_;
  int pid_;
  std::uint64_t generation_;
  std::size_t threads_ = 0;
  Runtime* next_abandoned_ = nullptr;  // keeps abandoned run times reachable (leak checkers)
};

// The process's run time, created on the first call (and again after fork()).
Runtime& runtime();

// The number of contexts a new run time gets: MARLUNE_RUNTIME_THREADS when it
// holds a number from 1 to 64, else the CPUs the process may use (its
// affinity mask), at most 4. Four contexts carry the measured peak of small
// calls on eight CPUs, and more only add CPU per call; on two CPUs, two
// contexts still carry nearly twice what one does (bench/RESULTS.md).
std::size_t default_context_count() noexcept;

// How long a worker that has run out of handlers, while its context carries
// at most one call, keeps polling before it sleeps: MARLUNE_WORKER_SPIN_US
// when it holds a number of microseconds from 0 (no polling: the worker
// sleeps at once) to 1000, else a default of about the time a lone caller's
// event loop takes to turn an answer into its next call.
std::chrono::microseconds worker_spin() noexcept;

namespace detail {
struct SpawnState;
}

// Cancels one spawned body. Safe from any thread, any number of times, before,
// during or after the body runs: the request is posted onto the body's context.
class CancelHandle {
 public:
  CancelHandle() = default;
  void cancel() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend CancelHandle spawn_placed(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body);
  explicit CancelHandle(std::shared_ptr<detail::SpawnState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SpawnState> state_;
};

// Starts a coroutine on a context's executor with a cancellation slot that the
// returned handle triggers. The body should report its own completion.
CancelHandle spawn_placed(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body);

namespace detail {
Error error_from_exception(std::exception_ptr error) noexcept;

// The placement is let go before on_done runs: a caller that starts its next
// call as soon as it hears of this one then finds this context free again,
// and that call reuses the context's warm connection instead of another's.
template <class T, class F>
boost::asio::awaitable<void> run_and_report(Placement placement, boost::asio::awaitable<T> body, F on_done) {
  std::optional<Result<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(body));
    }
  } catch (...) {
    // A cancelled body is stopped by Asio with an exception at its next await;
    // it becomes a Cancelled value here, like any other escaped exception.
    outcome.emplace(std::unexpected(error_from_exception(std::current_exception())));
  }
  placement = Placement();
  on_done(std::move(*outcome));
}
}  // namespace detail

// Runs `body` on the given placement's context and calls `on_done(Result<T>)`
// exactly once, on that context's worker, when it finishes; a body stopped by
// cancellation reports ErrorKind::Cancelled. (Should no worker thread exist,
// it is called at once, on the calling thread, with ErrorKind::Internal.)
// `on_done` must not throw.
template <class T, class F>
CancelHandle spawn(Placement placement, boost::asio::awaitable<T> body, F on_done) {
  if (runtime().thread_count() == 0 || !placement) {
    on_done(Result<T>(fail(ErrorKind::Internal, "no network worker thread could be started")));
    return {};
  }
  auto executor = placement.executor();
  return spawn_placed(std::move(executor),
                      detail::run_and_report(std::move(placement), std::move(body), std::move(on_done)));
}

// As above, on the context with the fewest calls in flight.
template <class T, class F>
CancelHandle spawn(boost::asio::awaitable<T> body, F on_done) {
  if (runtime().thread_count() == 0) {
    on_done(Result<T>(fail(ErrorKind::Internal, "no network worker thread could be started")));
    return {};
  }
  return spawn(runtime().place(), std::move(body), std::move(on_done));
}

// A cancellable pause on the calling coroutine's executor.
boost::asio::awaitable<Result<void>> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace marlune::net
