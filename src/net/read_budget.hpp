// How far large answers may be read ahead of the thread that consumes them.
//
// Workers receive and decode a large answer much faster than the one event
// loop thread turns it into Python objects, so with many large calls in flight
// most answers would sit decoded in memory, waiting for that thread. Instead a
// body of at least large_body bytes (by its Content-Length) is read only while
// the large bodies already read and not yet let go stay under `ahead` bytes;
// past that its reading waits and its bytes stay in the socket (and the
// server), where they cost this process nothing. Each body read under the
// budget holds a lease of its length, carried with the answer to whoever
// consumes it last; dropping the lease gives the bytes back and lets waiting
// reads go on.
//
// It never stalls for good: a body is always let through when nothing is
// held (so a body larger than `ahead` is read too), and when no lease has been
// given back for a while (the stall time), one waiting body is let through anyway, so that
// answers stranded with a consumer that no longer runs (an event loop stopped
// for good) slow the others down without stopping them. Small bodies never
// meet the budget: the pool compares their length and reads on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace marlune::net {

class BodyLease {
 public:
  BodyLease() = default;
  BodyLease(BodyLease&& other) noexcept;
  BodyLease& operator=(BodyLease&& other) noexcept;
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { release(); }

  std::size_t bytes() const noexcept { return bytes_; }
  // Gives the bytes back now (any thread); the lease is empty afterwards.
  void release() noexcept;

 private:
  friend struct ReadBudgetAccess;
  BodyLease(std::size_t bytes, std::uint32_t epoch) noexcept : bytes_(bytes), epoch_(epoch) {}
  std::size_t bytes_ = 0;
  std::uint32_t epoch_ = 0;  // leases taken before a fork() are not this process's to give back
};

struct ReadBudgetLimits {
  std::size_t large_body = std::size_t{1} << 20;  // bodies from this length on are counted
  // Bytes of large bodies held before more wait: enough for the workers to
  // keep a few answers ready for the loop thread (a 10,000-record answer is
  // about 2.3 MB), few enough that they cost less than their Python objects.
  std::size_t ahead = std::size_t{12} << 20;
  // No lease given back for this long: one waiting body goes on anyway.
  std::chrono::milliseconds stall = std::chrono::milliseconds(250);
};

enum class BudgetWait : std::uint8_t { Granted, TimedOut, Cancelled };

struct LeaseOutcome {
  BudgetWait how = BudgetWait::Granted;
  BodyLease lease;
};

// Whether a body of this length is counted at all: one comparison.
bool read_budget_counts(std::uint64_t length) noexcept;

// The lease for a body of `length` bytes, after waiting for room if there is
// none. Await on a single-threaded executor (a run-time context); the wait
// ends early when the calling coroutine is cancelled or when `deadline` passes.
boost::asio::awaitable<LeaseOutcome> lease_body(std::size_t length,
                                                std::optional<std::chrono::steady_clock::time_point> deadline);

// The process-wide figures (tests, benchmarks).
struct ReadBudgetStats {
  std::size_t held = 0;       // bytes of leases not given back
  std::size_t waiting = 0;    // reads waiting for room
  std::uint64_t waited = 0;   // reads that had to wait, since the start
};
ReadBudgetStats read_budget_stats() noexcept;

// Replaces the limits (tests); returns the previous ones.
ReadBudgetLimits set_read_budget_limits(ReadBudgetLimits limits) noexcept;

}  // namespace marlune::net
