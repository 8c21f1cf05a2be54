// The frame of the stream receivers (ChatStreamReceiver, SubscriptionReceiver):
// a Python object whose one field is a shared handle on the receiving end of a
// bounded channel and on the lock that makes concurrent recv() calls take
// turns. recv() is an awaitable row like any other method; its body waits on
// the run time, and the value becomes a dict on the loop thread.
//
// A receiver class is one Traits type:
//   struct Traits {
//     using Event = ...;                       // what the channel carries
//     static constexpr const char* dotted_name, *doc, *recv_doc;
//     static py::Result<py::Ref> to_py(const Event&);  // GIL held
//   };
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "methods/async_methods.hpp"
#include "net/sync.hpp"
#include "py/methods.hpp"
#include "py/types.hpp"
#include "websocket/stream_channel.hpp"

namespace marlune::python {

template <class Event>
struct ReceiverState {
  explicit ReceiverState(websocket::StreamReceiver<Event> c) : channel(std::move(c)) {}
  websocket::StreamReceiver<Event> channel;
  net::AsyncMutex turn;
};

template <class Traits>
class ReceiverClass {
 public:
  using Event = typename Traits::Event;
  // Each pending recv() holds its own reference, so the channel stays open
  // while the Python object or any call that waits on it lives.
  using Shared = std::shared_ptr<ReceiverState<Event>>;

  static py::Result<PyTypeObject*> type() { return cell_.get(); }

  // A new Python receiver over `channel`. GIL held.
  static py::Result<py::Ref> wrap(websocket::StreamReceiver<Event> channel) {
    auto type = cell_.get();
    if (!type) return py::raised();
    return py::make_instance(*type, std::make_shared<ReceiverState<Event>>(std::move(channel)));
  }

  // The result step of a body that yields a new receiver.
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

  // The lock is held across the wait, so a later call queues behind an
  // earlier one and values go out in channel order. A cancelled call leaves
  // the lock's queue or the channel's wait without taking anything.
  static Body recv(std::string_view, Shared state) {
    auto turn = co_await state->turn.lock();
    if (!turn) co_return Outcome(ErrorValue::runtime("recv cancelled"));
    auto next = co_await state->channel.receive();
    if (!next) co_return Outcome(ErrorValue::runtime("recv cancelled"));
    if (!*next) co_return Outcome::none();
    co_return Outcome([event = std::move(**next)]() -> PyObject* {
      auto dict = Traits::to_py(event);
      return dict ? dict->release() : nullptr;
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
