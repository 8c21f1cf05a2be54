// The waiting room under every asynchronous primitive of this layer (mutex,
// read-write lock, channel, one-shot): a std::mutex guarding the owner's state
// plus queues of parked coroutines. An owner parks a coroutine while holding
// the mutex (so no wake-up can slip between its check and its park), releases
// it, then awaits the ticket. A wake-up and a cancellation race under the same
// mutex, so exactly one of them decides: a woken ticket reports success even
// if cancellation arrives afterwards, which lets owners hand a lock over to a
// waiter without losing it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"

namespace marlune::net::detail {

struct ParkedNode;
using Ticket = std::shared_ptr<ParkedNode>;

class Parking : public std::enable_shared_from_this<Parking> {
 public:
  explicit Parking(std::size_t queues);
  virtual ~Parking();
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  std::mutex& mutex() noexcept { return mutex_; }

  // The following four need mutex() held.
  // `at_front` lets a woken waiter that lost a race keep its turn.
  Ticket park(std::size_t queue, bool at_front = false);
  bool wake_one(std::size_t queue);
  std::size_t wake_all(std::size_t queue);
  std::size_t parked(std::size_t queue) const noexcept;

  // Called without mutex(). Resumes on the caller's executor when the ticket is
  // woken (success) or when the caller is cancelled first (Cancelled: the ticket
  // has left its queue and on_cancelled ran under the mutex).
  boost::asio::awaitable<Result<void>> wait(Ticket ticket);

 protected:
  // A parked waiter gave up; owners that hold others back behind it let them go.
  virtual void on_cancelled(std::size_t /*queue*/) {}

 private:
  struct Queue {
    ParkedNode* head = nullptr;
    ParkedNode* tail = nullptr;
    std::size_t size = 0;
  };
  friend struct ParkingOps;

  void unlink(ParkedNode& node) noexcept;
  void complete(ParkedNode& node, bool woken) noexcept;

  std::mutex mutex_;
  std::vector<Queue> queues_;
};

}  // namespace marlune::net::detail
