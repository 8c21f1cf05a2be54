// The frame of the stream receivers (ChatStreamReceiver, SubscriptionReceiver):
// a Python object whose one field is a shared handle on a source of values
// and on the lock that makes concurrent recv() calls take turns. recv() is an
// awaitable row like any other method; its body waits on the run time, and
// the value becomes a dict on the loop thread.
//
// A receiver class is one Traits type:
//   struct Traits {
//     using Event = ...;                                   // what the source yields
//     static constexpr const char* class_name, *dotted_name, *doc, *recv_doc;
//     static PyObject* to_py(const Event&);                // GIL held; new reference or nullptr
//   };
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "methods/async_methods.hpp"
#include "net/error.hpp"
#include "net/fork.hpp"
#include "net/sync.hpp"
#include "py/methods.hpp"
#include "py/types.hpp"
#include "websocket/stream_channel.hpp"

namespace marlune::python {

// The next value of one stream: a value; nothing once the stream has ended
// and every value was taken; an error only when the wait itself was
// cancelled, and then nothing was taken. Dropping the source must tell its
// producer that nobody listens any more.
template <class Event>
using EventSource = std::move_only_function<boost::asio::awaitable<net::Result<std::optional<Event>>>()>;

// What a receiver holds, shared by the object and every recv() still running.
template <class Event>
struct ReceiverState {
  explicit ReceiverState(EventSource<Event> source)
      : next(std::move(source)), home(net::runtime().place()), generation(net::runtime().generation()) {}
  ReceiverState(const ReceiverState&) = delete;
  ReceiverState& operator=(const ReceiverState&) = delete;

  net::AsyncMutex lock;     // one recv() at a time, from its wait to its dict
  EventSource<Event> next;  // called under `lock` only
  // Values taken by a recv() whose awaitable was cancelled before it could
  // deliver them; the next recv() takes them first. Only touched under `lock`.
  std::deque<Event> returned;
  // Every recv() runs on this one context: started there in the order they
  // were called, they queue for `lock` in that order, so two recv() awaited
  // together get the values in call order. (A run time made again after
  // fork() has other contexts; recv() then runs wherever it is placed.)
  net::Placement home;
  std::uint64_t generation;
  // A receiver inherited by a forked child has ended there: its producer is
  // the parent's, and so may be its turn (a recv() of the parent's in flight
  // at the fork holds `lock`, and nothing in the child would ever release it).
  const std::uint64_t epoch = net::fork_epoch();

  net::Placement turn_context() const {
    return generation == net::runtime().generation() ? home.again() : net::Placement{};
  }
};

template <class Traits>
class ReceiverClass {
 public:
  using Event = typename Traits::Event;
  using Shared = std::shared_ptr<ReceiverState<Event>>;

  static py::Result<PyTypeObject*> type() { return cell_.get(); }

  // A new Python receiver drawing from `next`. GIL held.
  static py::Result<py::Ref> wrap(EventSource<Event> next) {
    auto type = cell_.get();
    if (!type) return py::raised();
    return py::make_instance(*type, std::make_shared<ReceiverState<Event>>(std::move(next)));
  }

  // The same over the receiving end of a stream channel, which closes when
  // the receiver goes.
  static py::Result<py::Ref> wrap(websocket::StreamReceiver<Event> channel) {
    return wrap(EventSource<Event>([channel = std::move(channel)] { return channel.receive(); }));
  }

  // The result step of a body that yields a new receiver over `channel`.
  static Outcome result(websocket::StreamReceiver<Event> channel) {
    return Outcome([channel = std::move(channel)]() mutable -> PyObject* {
      auto object = wrap(std::move(channel));
      return object ? object->release() : nullptr;
    });
  }

 private:
  struct Owner {
    static constexpr const char* class_name = Traits::class_name;
    using Handle = Shared;
    static Shared handle(PyObject* self) { return py::payload<Shared>(self); }
  };

  // One value on its way to Python, holding the receiver's turn until it is
  // converted on the loop thread. A cancelled awaitable may have taken its
  // value just before the cancellation reached its wait; its outcome is then
  // dropped unrun, and the value goes back to the receiver before the turn
  // passes on, so the next call gets what the cancelled one would have got.
  class Delivery {
   public:
    Delivery(Shared state, Event value, net::AsyncMutex::Guard turn)
        : state_(std::move(state)), value_(std::move(value)), turn_(std::move(turn)) {}
    Delivery(Delivery&& other) noexcept
        : state_(std::move(other.state_)), value_(std::exchange(other.value_, std::nullopt)),
          turn_(std::move(other.turn_)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() {
      if (value_ && state_) state_->returned.push_front(std::move(*value_));
      // turn_ is released after this, once the value is back.
    }

    PyObject* produce() {
      PyObject* dict = Traits::to_py(*value_);
      value_.reset();  // delivered, or its conversion error raised
      return dict;
    }

   private:
    Shared state_;
    std::optional<Event> value_;
    net::AsyncMutex::Guard turn_;
  };

  static PlacedBody recv(std::string_view, Shared state) {
    if (state->epoch != net::fork_epoch()) return PlacedBody{ended(), net::Placement{}};
    net::Placement where = state->turn_context();
    return PlacedBody{take_turn(std::move(state)), std::move(where)};
  }

  static Body ended() { co_return Outcome::none(); }

  static Body take_turn(Shared state) {
    // A cancelled wait for the turn or for a value takes nothing.
    auto turn = co_await state->lock.lock();
    if (!turn) co_return Outcome::none();
    std::optional<Event> value;
    if (!state->returned.empty()) {
      value = std::move(state->returned.front());
      state->returned.pop_front();
    } else {
      auto next = co_await state->next();
      if (!next || !*next) co_return Outcome::none();  // cancelled, or ended and drained
      value = std::move(**next);
    }
    co_return Outcome([delivery = Delivery(state, std::move(*value), std::move(*turn))]() mutable -> PyObject* {
      return delivery.produce();
    });
  }

  static constexpr auto rows = std::tuple{async_method<Owner>("recv", "", Traits::recv_doc, &recv)};

  static py::ClassSpec describe() {
    auto spec = py::class_spec<Shared>(Traits::dotted_name, Traits::doc);
    spec.methods = py::method_table<rows>();
    return spec;
  }

  static inline py::TypeCell cell_{&describe};
};

}  // namespace marlune::python
