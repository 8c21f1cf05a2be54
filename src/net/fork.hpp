// Which process an object's locks belong to, across fork().
#pragma once

#include <cstdint>

namespace marlune::net {

// Advanced in a forked child of a process whose run time existed. State that
// the run time's coroutines lock (an asynchronous lock's waiting room) is
// only safe in the process whose epoch it was made in: a parent's worker may
// have held it at the fork, and nothing in the child will ever release it.
// State made before the run time existed was never locked by a worker, so an
// epoch left unchanged by a fork without one is right.
std::uint64_t fork_epoch() noexcept;

}  // namespace marlune::net

#include <atomic>
#include <utility>

namespace marlune::net {

// A value good only in the process (fork epoch) it was made in: the first use
// in a forked child puts a fresh one, made by the caller's `make`, in its
// place, once for all threads (a compare-and-swap settles a race between the
// child's threads). The parent's value is never touched in the child again,
// nor freed: destroying it could take a lock a parent's worker held at the
// fork, or wake or close what is the parent's.
template <class T>
class PerProcess {
 public:
  template <class Make>
  explicit PerProcess(Make&& make) : node_(new Node{fork_epoch(), std::forward<Make>(make)(), nullptr}) {}
  ~PerProcess() {
    // In a child that never used it, the value is still the parent's: left as it is.
    Node* current = node_.load(std::memory_order_acquire);
    if (current->epoch == fork_epoch()) delete current;
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  template <class Make>
  T& get(Make&& make) const {
    Node* current = node_.load(std::memory_order_acquire);
    const std::uint64_t epoch = fork_epoch();
    if (current->epoch == epoch) [[likely]] return current->value;
    auto* fresh = new Node{epoch, std::forward<Make>(make)(), current};
    if (node_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh->value;
    delete fresh;  // another thread of this child got there first; this one was never used
    return current->value;
  }

 private:
  struct Node {
    std::uint64_t epoch;
    T value;
    Node* inherited;  // the parent's, never touched again (kept reachable)
  };
  mutable std::atomic<Node*> node_;
};

}  // namespace marlune::net
