// The two ends of a bounded stream channel as the receivers and the
// dispatcher hold them. Each end closes the channel when its last copy goes:
// a receiver dropped by Python shows its producer a closed channel (so the
// dispatcher prunes it), and a producer that lets go of its stream lets the
// receiver drain what is buffered and then see the end.
//
// Both ends belong to the process they were made in. In a forked child the
// producer (the parent's dispatcher or SSE reader) does not exist, and a
// parent's worker may have held the channel's lock at the fork: there an
// inherited receiver has ended at once, without touching the channel, and an
// inherited end closes nothing when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/channel.hpp"
#include "net/fork.hpp"

namespace marlune::websocket {

namespace detail {
template <class T>
struct Closer {
  explicit Closer(net::Channel<T> c) : channel(std::move(c)) {}
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    if (!inherited()) channel.close();
  }
  bool inherited() const noexcept { return epoch != net::fork_epoch(); }
  net::Channel<T> channel;
  const std::uint64_t epoch = net::fork_epoch();
};
}  // namespace detail

template <class T>
class StreamSender;
template <class T>
class StreamReceiver;
template <class T>
std::pair<StreamSender<T>, StreamReceiver<T>> stream_channel(std::size_t capacity);

template <class T>
class StreamSender {
 public:
  StreamSender() = default;

  // Waits for room; fails once the receiver is gone.
  boost::asio::awaitable<net::Result<void>> send(T value) const { return closer_->channel.send(std::move(value)); }
  // Never waits: a full or closed channel loses the value.
  net::TrySend try_send(T&& value) const { return closer_->channel.try_send(std::move(value)); }
  bool receiver_gone() const { return closer_->channel.closed(); }
  explicit operator bool() const noexcept { return closer_ != nullptr; }

 private:
  template <class U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream_channel(std::size_t capacity);
  explicit StreamSender(std::shared_ptr<detail::Closer<T>> closer) : closer_(std::move(closer)) {}
  std::shared_ptr<detail::Closer<T>> closer_;
};

template <class T>
class StreamReceiver {
 public:
  StreamReceiver() = default;

  // The receiving end of a channel whose producer closes it itself (the SSE
  // subscription): the last copy of this receiver closes it, so that the
  // producer sees the receiver gone.
  static StreamReceiver adopt(net::Channel<T> channel) {
    return StreamReceiver(std::make_shared<detail::Closer<T>>(std::move(channel)));
  }

  // The next value; nothing once the stream has ended and is drained (in a
  // forked child that inherited the receiver, at once); an error only when
  // the wait itself was cancelled (nothing is taken then).
  boost::asio::awaitable<net::Result<std::optional<T>>> receive() const {
    auto closer = closer_;
    if (!closer || closer->inherited()) co_return std::optional<T>{};
    auto value = co_await closer->channel.receive();
    if (value) co_return std::optional<T>(std::move(*value));
    if (value.error().kind == net::ErrorKind::Closed) co_return std::optional<T>{};
    co_return std::unexpected(std::move(value.error()));
  }
  // A buffered value, or nothing; for tests and draining.
  std::optional<T> try_receive() const {
    if (!closer_ || closer_->inherited()) return std::nullopt;
    auto value = closer_->channel.try_receive();
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  // How many values wait to be read.
  std::size_t buffered() const { return closer_ && !closer_->inherited() ? closer_->channel.size() : 0; }
  // True once the stream has ended and nothing is left to read.
  bool finished() const {
    if (!closer_ || closer_->inherited()) return true;
    return closer_->channel.closed() && closer_->channel.size() == 0;
  }
  explicit operator bool() const noexcept { return closer_ != nullptr; }

 private:
  template <class U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream_channel(std::size_t capacity);
  explicit StreamReceiver(std::shared_ptr<detail::Closer<T>> closer) : closer_(std::move(closer)) {}
  std::shared_ptr<detail::Closer<T>> closer_;
};

template <class T>
std::pair<StreamSender<T>, StreamReceiver<T>> stream_channel(std::size_t capacity) {
  net::Channel<T> channel(capacity);
  return {StreamSender<T>(std::make_shared<detail::Closer<T>>(channel)),
          StreamReceiver<T>(std::make_shared<detail::Closer<T>>(channel))};
}

}  // namespace marlune::websocket
