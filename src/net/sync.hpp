// Asynchronous locks for coroutines on the run time. Waiting never blocks a
// thread, waiters are served in arrival order, and a cancelled waiter leaves
// the queue without taking the lock. Neither lock should be held across a
// network wait: they guard in-memory state only. Await them from coroutines
// started with net::spawn (each runs on one single-threaded context), where
// cancellation is delivered.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"

namespace marlune::net {

namespace detail {
struct MutexState;
struct RwState;
}  // namespace detail

class AsyncMutex {
 public:
  // Owns the lock until destroyed or release()d. Holds the mutex's state alive,
  // so it may outlive the AsyncMutex object.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Result<Guard>> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// Many readers or one writer. A waiting writer holds back readers that arrive
// after it (so writers are not starved); when a writer unlocks, all readers
// waiting at that moment go in together.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { release(); }
    void release() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<detail::RwState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwState> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { release(); }
    void release() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<detail::RwState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwState> state_;
  };

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Result<ReadGuard>> read();
  boost::asio::awaitable<Result<WriteGuard>> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwState> state_;
};

}  // namespace marlune::net
