// Bounded multi-producer channels and one-shot values for coroutines on the
// run time. Handles are cheap to copy and share one state; any thread may use
// them. Every wait is cancellable and a cancelled wait changes nothing: a
// cancelled send delivers nothing, a cancelled receive takes nothing.
//
// Closing a channel lets the receiver drain what was already sent before it
// reports Closed; senders waiting for room fail with Closed at once. (Asio's
// experimental channel was not used: on close it drops what is buffered and
// leaves waiting senders suspended, and it needs default-constructible values.)
// Await from coroutines started with net::spawn, as for the locks in sync.hpp.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/parking.hpp"

namespace marlune::net {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState final : Parking {
  static constexpr std::size_t kReceivers = 0;
  static constexpr std::size_t kSenders = 1;

  explicit ChannelState(std::size_t cap) : Parking(2), capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::deque<T> items;  // under mutex()
  bool closed = false;  // under mutex()
};

}  // namespace detail

template <class T>
class Channel {
 public:
  // A capacity of 0 is taken as 1: a send always has somewhere to go.
  explicit Channel(std::size_t capacity) : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {}

  // Waits for room. Fails with Closed once the channel is closed.
  boost::asio::awaitable<Result<void>> send(T value) const {
    auto state = state_;
    for (bool lost_race = false;; lost_race = true) {
      detail::Ticket ticket;
      {
        std::lock_guard lock(state->mutex());
        if (state->closed) co_return fail(ErrorKind::Closed, "channel closed");
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          state->wake_one(State::kReceivers);
          co_return Result<void>{};
        }
        ticket = state->park(State::kSenders, lost_race);
      }
      auto woken = co_await state->wait(std::move(ticket));
      if (!woken) co_return std::unexpected(std::move(woken.error()));
    }
  }

  // Moves from `value` only when it returns Sent.
  TrySend try_send(T&& value) const {
    std::lock_guard lock(state_->mutex());
    if (state_->closed) return TrySend::Closed;
    if (state_->items.size() >= state_->capacity) return TrySend::Full;
    state_->items.push_back(std::move(value));
    state_->wake_one(State::kReceivers);
    return TrySend::Sent;
  }

  // The next value; Closed once the channel is closed and drained.
  boost::asio::awaitable<Result<T>> receive() const {
    auto state = state_;
    for (bool lost_race = false;; lost_race = true) {
      detail::Ticket ticket;
      {
        std::lock_guard lock(state->mutex());
        if (auto value = take(*state)) co_return std::move(*value);
        if (state->closed) co_return fail(ErrorKind::Closed, "channel closed");
        ticket = state->park(State::kReceivers, lost_race);
      }
      auto woken = co_await state->wait(std::move(ticket));
      if (!woken) co_return std::unexpected(std::move(woken.error()));
    }
  }

  // A value if one is buffered, nothing if the channel is empty, Closed once it
  // is closed and drained.
  Result<std::optional<T>> try_receive() const {
    std::lock_guard lock(state_->mutex());
    if (auto value = take(*state_)) return value;
    if (state_->closed) return fail(ErrorKind::Closed, "channel closed");
    return std::optional<T>{};
  }

  void close() const {
    std::lock_guard lock(state_->mutex());
    state_->closed = true;
    state_->wake_all(State::kReceivers);
    state_->wake_all(State::kSenders);
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex());
    return state_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex());
    return state_->items.size();
  }

 private:
  using State = detail::ChannelState<T>;

  static std::optional<T> take(State& state) {
    if (state.items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state.items.front()));
    state.items.pop_front();
    state.wake_one(State::kSenders);
    return value;
  }

  std::shared_ptr<State> state_;
};

// ---- one-shot values ----

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneShotState final : Parking {
  OneShotState() : Parking(1) {}
  std::optional<T> value;     // under mutex()
  bool sent = false;          // under mutex()
  bool sender_gone = false;   // under mutex()
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { abandon(); }

  // Sets the value once; later calls return false and drop their value.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex());
    if (state_->sent) return false;
    state_->sent = true;
    state_->value.emplace(std::move(value));
    state_->wake_all(0);
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  // A sender dropped without sending wakes the receiver with Closed.
  void abandon() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex());
    state->sender_gone = true;
    state->wake_all(0);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;

  // The value, once sent; Closed if the sender went away without sending, or
  // if the value was already taken.
  boost::asio::awaitable<Result<T>> receive() {
    auto state = state_;
    if (!state) co_return fail(ErrorKind::Closed, "one-shot has no sender");
    for (bool lost_race = false;; lost_race = true) {
      detail::Ticket ticket;
      {
        std::lock_guard lock(state->mutex());
        if (state->value) {
          T value = std::move(*state->value);
          state->value.reset();
          co_return value;
        }
        if (state->sent || state->sender_gone) co_return fail(ErrorKind::Closed, "one-shot closed");
        ticket = state->park(0, lost_race);
      }
      auto woken = co_await state->wait(std::move(ticket));
      if (!woken) co_return std::unexpected(std::move(woken.error()));
    }
  }

  // The value if it has been sent and not taken yet.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex());
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace marlune::net
