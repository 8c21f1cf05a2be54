// Subscriptions from Python: Client.subscribe_sse, and SubscriptionReceiver,
// which hands out the notifications of any subscription (SSE or WebSocket)
// one recv() at a time.
#include <cstdint>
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
#include "net/fork.hpp"
#include "net/sync.hpp"
#include "py/methods.hpp"
#include "py/types.hpp"
#include "websocket_access.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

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

}  // namespace

PyMethodDef* subscription_methods() { return py::method_table<client_rows>(); }

// The frame of both receivers (receivers.hpp) hands out these dicts.
PyObject* SubscriptionReceiverTraits::to_py(const Event& event) { return notification_dict(event); }

py::Result<Ref> new_subscription_receiver(NotificationSource next) {
  return SubscriptionReceiverClass::wrap(std::move(next));
}

namespace {

// Owns a channel's receiving side: closes the channel when the receiver goes,
// except in a forked child, where the channel (and maybe its lock, held by a
// parent's worker at the fork) is the parent's.
struct ChannelReader {
  explicit ChannelReader(client::NotificationChannel c) : channel(std::move(c)) {}
  ChannelReader(ChannelReader&& other) noexcept
      : channel(other.channel), owner(std::exchange(other.owner, false)), epoch(other.epoch) {}
  ChannelReader(const ChannelReader&) = delete;
  ~ChannelReader() {
    if (owner && epoch == net::fork_epoch()) channel.close();
  }

  boost::asio::awaitable<net::Result<std::optional<notifications::MutationNotificationPayload>>> operator()() const {
    auto value = co_await channel.receive();
    if (value) co_return std::optional(std::move(*value));
    if (value.error().kind == net::ErrorKind::Closed) co_return std::nullopt;
    co_return std::unexpected(std::move(value.error()));
  }

  client::NotificationChannel channel;
  bool owner = true;
  std::uint64_t epoch = net::fork_epoch();
};

}  // namespace

py::Result<Ref> new_subscription_receiver(client::NotificationChannel channel) {
  return new_subscription_receiver(NotificationSource(ChannelReader(std::move(channel))));
}

}  // namespace marlune::python
