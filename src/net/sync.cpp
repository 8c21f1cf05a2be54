/*
 * Implements the two coroutine locks over heap state objects built on Parking, shared by the lock
 * and every guard it hands out, so a guard can outlive its lock. The flags in that state are read
 * and changed only under its mutex(). An attempt takes the lock at once when the flags allow it;
 * otherwise it parks a ticket in a queue and awaits it after the std::mutex is released. The
 * unlocking side picks who goes next and sets the flags for them before waking them, so a woken
 * waiter only builds its guard. Guards release by moving their pointer out first, so releasing
 * twice, or releasing a moved-from guard, does nothing.
 */
#include "net/sync.hpp"

#include "net/parking.hpp"

namespace asio = boost::asio;

namespace marlune::net {

namespace detail {

struct MutexState final : Parking {
  MutexState() : Parking(1) {}
  bool locked = false;  // under mutex()

  // Hands the lock straight to the next waiter, so a newcomer cannot barge in.
  void unlock() {
    std::lock_guard lock(mutex());
    // wake_one reports whether a parked waiter was woken. When one was, locked stays true and the
    // lock passes to that waiter, which builds its Guard without touching the flag. Only an empty
    // queue leaves the mutex free.
    if (!wake_one(0)) locked = false;
  }
};

struct RwState final : Parking {
  static constexpr std::size_t kWriters = 0;
  static constexpr std::size_t kReaders = 1;

  // Two queues, indexed by kWriters and kReaders.
  RwState() : Parking(2) {}
  std::size_t readers = 0;  // under mutex()
  bool writer = false;      // under mutex()

  // Any parked writer also blocks new readers, so a reader that arrives behind a waiting writer
  // queues instead of joining the readers who hold the lock.
  bool can_read() const noexcept { return !writer && parked(kWriters) == 0; }
  bool can_write() const noexcept { return !writer && readers == 0; }

  void unlock_read() {
    std::lock_guard lock(mutex());
    // The last reader out hands the lock to one parked writer and marks it as writer before it
    // resumes. Parked readers are not woken here, because readers only ever wait behind a writer.
    if (--readers == 0 && wake_one(kWriters)) writer = true;
  }

  // Readers that waited for this writer go first, all together; the next writer
  // then waits for them, which keeps either side from starving the other.
  void unlock_write() {
    std::lock_guard lock(mutex());
    writer = false;
    if (parked(kReaders) != 0) {
      // wake_all returns how many readers it woke, and they are counted in before they resume. For
      // example, with three readers parked, readers becomes 3, and a writer that parks meanwhile
      // waits until all three have released.
      readers += wake_all(kReaders);
    } else if (wake_one(kWriters)) {
      writer = true;
    }
  }

  // Example: reader R holds the lock, writer W parks, then reader R2 parks because W is queued. If
  // W cancels, there is no active or parked writer left, so R2 is woken and counted in alongside
  // R.
  void on_cancelled(std::size_t queue) override {
    // A writer that gave up may have been the only thing holding readers back.
    if (queue == kWriters && !writer && parked(kWriters) == 0) readers += wake_all(kReaders);
  }
};

}  // namespace detail

// ---- AsyncMutex ----

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

// The self check keeps a guard from releasing its own lock and then taking an empty pointer from
// itself.
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::release() noexcept {
  // Moving the pointer out first empties this guard before unlock() runs, so the destructor's
  // later call finds nothing to release.
  if (auto state = std::move(state_)) state->unlock();
}

// unlock() hands the lock on while waiters exist, so locked is false only when the queue is empty;
// try_lock therefore never overtakes a parked waiter.
std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex());
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  // The local copy keeps the state alive across the suspension even if the AsyncMutex itself is
  // destroyed meanwhile.
  auto state = state_;
  detail::Ticket ticket;
  {
    std::lock_guard lock(state->mutex());
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    // The ticket is parked under the same mutex as the check, so an unlock cannot slip in between.
    // The await comes after the scope ends, because holding the std::mutex across a suspension
    // would block the worker thread.
    ticket = state->park(0);
  }
  auto woken = co_await state->wait(std::move(ticket));
  // A failed wait never owned the lock, so there is nothing to undo; the error passes through
  // unchanged.
  if (!woken) co_return std::unexpected(std::move(woken.error()));
  co_return Guard(std::move(state));  // handed over by unlock()
}

// ---- AsyncRwLock ----

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::release() noexcept {
  if (auto state = std::move(state_)) state->unlock_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::release() noexcept {
  if (auto state = std::move(state_)) state->unlock_write();
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex());
  // Like read(), this fails while a writer is parked, not only while one holds the lock.
  if (!state_->can_read()) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex());
  if (!state_->can_write()) return std::nullopt;
  state_->writer = true;
  return WriteGuard(state_);
}

asio::awaitable<Result<AsyncRwLock::ReadGuard>> AsyncRwLock::read() {
  auto state = state_;
  detail::Ticket ticket;
  {
    std::lock_guard lock(state->mutex());
    if (state->can_read()) {
      ++state->readers;
      co_return ReadGuard(state);
    }
    // This parks in the readers' queue, which unlock_write() drains all at once and on_cancelled()
    // may drain early.
    ticket = state->park(detail::RwState::kReaders);
  }
  auto woken = co_await state->wait(std::move(ticket));
  if (!woken) co_return std::unexpected(std::move(woken.error()));
  co_return ReadGuard(std::move(state));  // counted in by the waker
}

asio::awaitable<Result<AsyncRwLock::WriteGuard>> AsyncRwLock::write() {
  auto state = state_;
  detail::Ticket ticket;
  {
    std::lock_guard lock(state->mutex());
    if (state->can_write()) {
      state->writer = true;
      co_return WriteGuard(state);
    }
    // A parked writer is woken either by the last reader out or by unlock_write() when no readers
    // are parked.
    ticket = state->park(detail::RwState::kWriters);
  }
  auto woken = co_await state->wait(std::move(ticket));
  if (!woken) co_return std::unexpected(std::move(woken.error()));
  co_return WriteGuard(std::move(state));  // marked as writer by the waker
}

}  // namespace marlune::net
