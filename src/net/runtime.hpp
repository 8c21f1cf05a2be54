// The run time every network operation runs on: one Asio io_context served by
// one worker thread per hardware thread, created on first use and kept until
// the process ends.
//
// Workers are never joined: at process exit the Python interpreter may already
// be finalising, and joining (or destroying the context under running handlers)
// could block exit or touch freed state; the operating system reclaims the
// threads. A forked child finds a fresh run time on first use: the parent's
// workers do not exist there, and the old context is abandoned, not destroyed,
// because destroying it would deregister descriptors it shares with the parent.
#pragma once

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

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() noexcept { return *context_; }
  boost::asio::any_io_executor executor() const noexcept;
  // Handlers posted to one strand never run concurrently. Every spawned body
  // runs on its own strand, which is what makes cancelling it thread-safe.
  boost::asio::any_io_executor make_strand() const;
  std::size_t thread_count() const noexcept { return threads_; }
  // Differs between a parent and its forked child; objects that keep sockets
  // compare it to drop what belongs to another process's run time.
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  friend Runtime& runtime();
  friend struct RuntimeAccess;
  Runtime(int pid, std::uint64_t generation);

  boost::asio::io_context* context_;
  void* work_guard_;  // keeps run() from returning while no work is queued
  int pid_;
  std::uint64_t generation_;
  std::size_t threads_ = 0;
  Runtime* next_abandoned_ = nullptr;  // keeps abandoned run times reachable (leak checkers)
};

// The process's run time, created on the first call (and again after fork()).
Runtime& runtime();

namespace detail {
struct SpawnState;
}

// Cancels one spawned body. Safe from any thread, any number of times, before,
// during or after the body runs: the request is posted onto the body's strand.
class CancelHandle {
 public:
  CancelHandle() = default;
  void cancel() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend CancelHandle spawn_on_strand(boost::asio::awaitable<void> body);
  explicit CancelHandle(std::shared_ptr<detail::SpawnState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SpawnState> state_;
};

// Starts a coroutine on a fresh strand of the run time with a cancellation slot
// that the returned handle triggers. The body should report its own completion.
CancelHandle spawn_on_strand(boost::asio::awaitable<void> body);

namespace detail {
Error error_from_exception(std::exception_ptr error) noexcept;

template <class T, class F>
boost::asio::awaitable<void> run_and_report(boost::asio::awaitable<T> body, F on_done) {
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
  on_done(std::move(*outcome));
}
}  // namespace detail

// Runs `body` on the run time and calls `on_done(Result<T>)` exactly once, on a
// worker thread, when it finishes; a body stopped by cancellation reports
// ErrorKind::Cancelled. (Should no worker thread exist, it is called at once,
// on the calling thread, with ErrorKind::Internal.) `on_done` must not throw.
template <class T, class F>
CancelHandle spawn(boost::asio::awaitable<T> body, F on_done) {
  if (runtime().thread_count() == 0) {
    on_done(Result<T>(fail(ErrorKind::Internal, "no network worker thread could be started")));
    return {};
  }
  return spawn_on_strand(detail::run_and_report(std::move(body), std::move(on_done)));
}

// A cancellable pause on the calling coroutine's executor.
boost::asio::awaitable<Result<void>> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace marlune::net
