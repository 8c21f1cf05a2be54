#include "net/read_budget.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace marlune::net {

namespace {

// A parked read: a timer that never expires on its own before the stall
// time or the deadline, cancelled (on its own executor) to wake it.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool woken = false;  // under the state's mutex
};

struct State {
  State() { ::pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); }

  std::atomic<std::size_t> large_body{ReadBudgetLimits{}.large_body};
  std::atomic<std::size_t> ahead{ReadBudgetLimits{}.ahead};
  std::atomic<std::int64_t> stall_ms{ReadBudgetLimits{}.stall.count()};
  std::atomic<std::size_t> held{0};
  // Registered before a read looks at `held`, and read by every release after
  // it lowers `held`, so that one of the two always sees the other.
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::uint64_t> progress{0};  // leases given back, and reads let through by a stall
  std::atomic<std::uint64_t> waited{0};
  std::atomic<std::uint32_t> epoch{0};
  std::mutex mutex;
  std::vector<std::shared_ptr<Waiter>> waiters;  // under mutex

  static void before_fork();
  static void after_fork_parent();
  static void after_fork_child();
};

State& state() {
  static auto* s = new State();  // never destroyed: leases may be dropped at any time
  return *s;
}

void State::before_fork() { state().mutex.lock(); }
void State::after_fork_parent() { state().mutex.unlock(); }
// The parent's reads in flight and their leases stay behind: their waiters
// belong to workers that do not exist here, so the list is abandoned without
// touching it, and leases taken before the fork no longer count.
void State::after_fork_child() {
  State& s = state();
  new (&s.waiters) std::vector<std::shared_ptr<Waiter>>();
  s.held.store(0, std::memory_order_relaxed);
  s.waiting.store(0, std::memory_order_relaxed);
  s.epoch.fetch_add(1, std::memory_order_relaxed);
  s.mutex.unlock();
}

bool fits(const State& s, std::size_t length) {
  const std::size_t held = s.held.load();
  return held == 0 || held + length <= s.ahead.load(std::memory_order_relaxed);
}

}  // namespace

struct ReadBudgetAccess {
  static BodyLease grant(State& s, std::size_t length) {
    s.held.fetch_add(length);
    return BodyLease(length, s.epoch.load(std::memory_order_relaxed));
  }

  // The lease at once, or the waiter parked under the lock (with the progress
  // count it saw) for the caller to await.
  static std::optional<BodyLease> take_or_park(std::size_t length, const std::shared_ptr<Waiter>& waiter,
                                               std::uint64_t& seen) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.waiting.fetch_add(1);
    if (fits(s, length)) {
      s.waiting.fetch_sub(1);
      return grant(s, length);
    }
    s.waiters.push_back(waiter);
    seen = s.progress.load();
    return std::nullopt;
  }

  // Takes the waiter off the list unless a release did; whether it was woken.
  static bool leave(const std::shared_ptr<Waiter>& waiter) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (waiter->woken) return true;
    if (auto it = std::find(s.waiters.begin(), s.waiters.end(), waiter); it != s.waiters.end()) {
      s.waiters.erase(it);
      s.waiting.fetch_sub(1);
    }
    return false;
  }

  // Nothing was given back while this read waited: it goes on anyway, and
  // counts as progress so that the other waiters of this stall wait on.
  static std::optional<BodyLease> take_if_stalled(std::size_t length, std::uint64_t seen) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.progress.load() != seen) return std::nullopt;
    s.progress.fetch_add(1);
    return grant(s, length);
  }

  static void wake_all(State& s) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(s.mutex);
      woken.swap(s.waiters);
      s.waiting.fetch_sub(woken.size());
      for (auto& w : woken) w->woken = true;
    }
    for (auto& w : woken) {
      try {
        // The timer belongs to its worker's thread: cancelled there.
        asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
      } catch (...) {
        // Only an exhausted heap gets here; the waiter looks again at its stall time.
      }
    }
  }

  static void release(std::size_t bytes, std::uint32_t epoch) noexcept {
    State& s = state();
    if (epoch != s.epoch.load(std::memory_order_relaxed)) return;
    s.held.fetch_sub(bytes);
    s.progress.fetch_add(1);
    if (s.waiting.load() != 0) wake_all(s);
  }
};

BodyLease::BodyLease(BodyLease&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)), epoch_(other.epoch_) {}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
    epoch_ = other.epoch_;
  }
  return *this;
}

void BodyLease::release() noexcept {
  if (bytes_ == 0) return;
  ReadBudgetAccess::release(std::exchange(bytes_, 0), epoch_);
}

bool read_budget_counts(std::uint64_t length) noexcept {
  return length >= state().large_body.load(std::memory_order_relaxed);
}

asio::awaitable<LeaseOutcome> lease_body(std::size_t length, std::optional<Clock::time_point> deadline) {
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  auto executor = co_await asio::this_coro::executor;
  bool counted = false;
  for (;;) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) co_return LeaseOutcome{BudgetWait::Cancelled};
    if (deadline && Clock::now() >= *deadline) co_return LeaseOutcome{BudgetWait::TimedOut};
    auto waiter = std::make_shared<Waiter>(executor);
    std::uint64_t seen = 0;
    if (auto lease = ReadBudgetAccess::take_or_park(length, waiter, seen)) {
      co_return LeaseOutcome{BudgetWait::Granted, std::move(*lease)};
    }
    if (!counted) {
      counted = true;
      state().waited.fetch_add(1, std::memory_order_relaxed);
    }
    // A release that comes before this wait starts posts its cancel behind
    // us on this same thread, so it still ends the wait.
    auto until = Clock::now() + std::chrono::milliseconds(state().stall_ms.load(std::memory_order_relaxed));
    if (deadline) until = std::min(until, *deadline);
    waiter->timer.expires_at(until);
    auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool woken = ReadBudgetAccess::leave(waiter);
    if (cancel_state.cancelled() != asio::cancellation_type::none) co_return LeaseOutcome{BudgetWait::Cancelled};
    if (deadline && Clock::now() >= *deadline) co_return LeaseOutcome{BudgetWait::TimedOut};
    if (!woken && !ec) {
      if (auto lease = ReadBudgetAccess::take_if_stalled(length, seen)) {
        co_return LeaseOutcome{BudgetWait::Granted, std::move(*lease)};
      }
    }
  }
}

ReadBudgetStats read_budget_stats() noexcept {
  State& s = state();
  return {s.held.load(std::memory_order_relaxed), s.waiting.load(std::memory_order_relaxed),
          s.waited.load(std::memory_order_relaxed)};
}

ReadBudgetLimits set_read_budget_limits(ReadBudgetLimits limits) noexcept {
  State& s = state();
  ReadBudgetLimits old{s.large_body.exchange(limits.large_body), s.ahead.exchange(limits.ahead),
                       std::chrono::milliseconds(s.stall_ms.exchange(limits.stall.count()))};
  // Waiting reads look again under the new limits.
  if (s.waiting.load() != 0) ReadBudgetAccess::wake_all(s);
  return old;
}

}  // namespace marlune::net
