// Subscriptions from Python: Client.subscribe_sse, and SubscriptionReceiver,
// which hands out the notifications of any subscription (SSE or WebSocket)
// one recv() at a time.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "methods/async_methods.hpp"
#include "classes.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "convert/convert.hpp"
#include "methods/outcomes.hpp"
#include "methods/subscriptions.hpp"
#include "net/sync.hpp"
#include "py/methods.hpp"
#include "py/types.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

// What a SubscriptionReceiver holds, shared by the object and every recv()
// still running. When the last holder goes, the channel is closed: that is how
// the producer learns that nobody listens any more.
struct SubscriptionState {
  explicit SubscriptionState(NotificationSource source) : next(std::move(source)) {}
  SubscriptionState(const SubscriptionState&) = delete;
  SubscriptionState& operator=(const SubscriptionState&) = delete;

  net::AsyncMutex lock;  // one recv() at a time, from its wait to its dict
  NotificationSource next;  // called under `lock` only
  // Values taken by a recv() whose awaitable was cancelled before it could
  // deliver them; the next recv() takes them first. Only touched under `lock`.
  std::deque<notifications::MutationNotificationPayload> returned;
};

namespace {

struct ReceiverOwner {
  static constexpr const char* class_name = "SubscriptionReceiver";
  using Handle = std::shared_ptr<SubscriptionState>;
  static Handle handle(PyObject* self) { return py::payload<Handle>(self); }
};

bool set_text(PyObject* dict, const char* key, const std::string& text) {
  Ref value = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// {"collection", "event", "record_ids", "timestamp"} and "records" last, only
// when the notification carries some.
PyObject* notification_dict(const notifications::MutationNotificationPayload& n) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_text(dict.get(), "collection", n.collection) || !set_text(dict.get(), "event", n.event))
    return nullptr;
  Ref ids = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n.record_ids.size())));
  if (!ids) return nullptr;
  for (std::size_t i = 0; i < n.record_ids.size(); ++i) {
    const std::string& id = n.record_ids[i];
    PyObject* item = PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), item);
  }
  if (PyDict_SetItemString(dict.get(), "record_ids", ids.get()) != 0) return nullptr;
  if (!set_text(dict.get(), "timestamp", n.timestamp)) return nullptr;
  if (n.records) {
    auto records = json_to_pydict(*n.records);
    if (!records || PyDict_SetItemString(dict.get(), "records", records->get()) != 0) return nullptr;
  }
  return dict.release();
}

// One value on its way to Python, holding the receiver's turn until it is
// converted on the loop thread. A cancelled awaitable may have taken its value
// just before the cancellation reached its wait; its outcome is then dropped
// unrun, and the value goes back to the receiver before the turn passes on, so
// the next call gets what the cancelled one would have got.
class Delivery {
 public:
  Delivery(std::shared_ptr<SubscriptionState> state, notifications::MutationNotificationPayload value,
           net::AsyncMutex::Guard turn)
      : state_(std::move(state)), value_(std::move(value)), turn_(std::move(turn)) {}
  Delivery(Delivery&& other) noexcept
      : state_(std::move(other.state_)), value_(std::exchange(other.value_, std::nullopt)),
        turn_(std::move(other.turn_)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (value_ && state_) state_->returned.push_front(std::move(*value_));
    // turn_ is released after this body has run.
  }

  PyObject* produce() {
    PyObject* dict = notification_dict(*value_);
    value_.reset();  // delivered, or its conversion error raised
    return dict;
  }

 private:
  std::shared_ptr<SubscriptionState> state_;
  std::optional<notifications::MutationNotificationPayload> value_;
  net::AsyncMutex::Guard turn_;
};

Body recv(std::string_view, std::shared_ptr<SubscriptionState> state) {
  // A cancelled wait for the turn or for a value takes nothing.
  auto turn = co_await state->lock.lock();
  if (!turn) co_return Outcome::none();
  std::optional<notifications::MutationNotificationPayload> value;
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

// Closes a channel that never reached a receiver: a subscription whose
// awaitable was cancelled after the server accepted it must not leave its
// reader feeding a channel nobody can drain.
struct UnclaimedChannel {
  explicit UnclaimedChannel(client::NotificationChannel c) : channel(std::move(c)) {}
  UnclaimedChannel(UnclaimedChannel&& other) noexcept : channel(other.channel), claimed(std::exchange(other.claimed, true)) {}
  UnclaimedChannel(const UnclaimedChannel&) = delete;
  ~UnclaimedChannel() {
    if (!claimed) channel.close();
  }
  client::NotificationChannel take() {
    claimed = true;
    return channel;
  }
  client::NotificationChannel channel;
  bool claimed = false;
};

Body subscribe_sse(std::string_view context, client::Client client, std::string collection,
                   std::optional<std::string> filter_field, std::optional<std::string> filter_value) {
  auto channel = co_await client.subscribe_sse(std::move(collection), std::move(filter_field), std::move(filter_value));
  if (!channel) co_return failed(context, channel.error());
  co_return Outcome([pending = UnclaimedChannel(std::move(*channel))]() mutable -> PyObject* {
    auto receiver = new_subscription_receiver(pending.take());
    return receiver ? receiver->release() : nullptr;
  });
}

constexpr auto client_rows = std::tuple{
    async_method<ClientOwner>("subscribe_sse", "SSE subscribe failed",
                              "Subscribe to collection mutations via SSE (Server-Sent Events).\n"
                              "Returns a receiver that yields mutation notification dicts.",
                              &subscribe_sse, py::param<Text>("collection"),
                              py::param<Optional<Text>>("filter_field"), py::param<Optional<Text>>("filter_value")),
};

constexpr auto receiver_rows = std::tuple{
    async_method<ReceiverOwner>("recv", "",
                                "Receive the next mutation notification. Returns None when the subscription ends.",
                                &recv),
};

}  // namespace

PyMethodDef* subscription_methods() { return py::method_table<client_rows>(); }
PyMethodDef* subscription_receiver_methods() { return py::method_table<receiver_rows>(); }

py::Result<Ref> new_subscription_receiver(NotificationSource next) {
  auto type = subscription_receiver_type();
  if (!type) return py::raised();
  return py::make_instance(*type, std::make_shared<SubscriptionState>(std::move(next)));
}

namespace {

// Owns a channel's receiving side: closes the channel when the receiver goes.
struct ChannelReader {
  explicit ChannelReader(client::NotificationChannel c) : channel(std::move(c)) {}
  ChannelReader(ChannelReader&& other) noexcept : channel(other.channel), owner(std::exchange(other.owner, false)) {}
  ChannelReader(const ChannelReader&) = delete;
  ~ChannelReader() {
    if (owner) channel.close();
  }

  boost::asio::awaitable<net::Result<std::optional<notifications::MutationNotificationPayload>>> operator()() const {
    auto value = co_await channel.receive();
    if (value) co_return std::optional(std::move(*value));
    if (value.error().kind == net::ErrorKind::Closed) co_return std::nullopt;
    co_return std::unexpected(std::move(value.error()));
  }

  client::NotificationChannel channel;
  bool owner = true;
};

}  // namespace

py::Result<Ref> new_subscription_receiver(client::NotificationChannel channel) {
  return new_subscription_receiver(NotificationSource(ChannelReader(std::move(channel))));
}

}  // namespace marlune::python
