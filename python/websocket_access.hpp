// The WebSocket client and the receivers as the files that define their rows
// see them: the owner of WebSocketClient's rows, and the makers of the Python
// objects that its bodies return.
#pragma once

#include <optional>

#include "chat/stream_events.hpp"
#include "model/notifications.hpp"
#include "py/core.hpp"
#include "receivers.hpp"
#include "websocket/client.hpp"

namespace marlune::python {

// A WebSocketClient holds an optional core handle: objects made by
// Client.websocket always hold one, and every method refuses the empty state.
struct WebSocketOwner {
  static constexpr const char* class_name = "WebSocketClient";
  using Handle = std::optional<websocket::WebSocketClient>;
  static Handle handle(PyObject* self);
};

// "WebSocket client not initialized", raised at the call.
py::Raised websocket_not_initialized();

// A new Python WebSocketClient around `client`. GIL held.
py::Result<py::Ref> new_websocket_client(websocket::WebSocketClient client);

// One without a core handle, which no public path makes: for the module's
// tests of the empty-state check.
py::Result<py::Ref> new_empty_websocket_client();

// WebSocketClient's rows (methods/websocket.cpp), and Client.websocket's.
PyMethodDef* websocket_client_methods();
PyMethodDef* client_websocket_methods();

struct ChatStreamReceiverTraits {
  using Event = chat::ChatStreamEvent;
  static constexpr const char* class_name = "ChatStreamReceiver";
  static constexpr const char* dotted_name = "builtins.ChatStreamReceiver";
  static constexpr const char* doc = "Python wrapper for chat stream receiver";
  static constexpr const char* recv_doc = "Receive the next chat stream event. Returns None when the stream ends.";
  static PyObject* to_py(const Event& event);
};

// Its values become dicts in methods/subscriptions.cpp, beside subscribe_sse.
struct SubscriptionReceiverTraits {
  using Event = notifications::MutationNotificationPayload;
  static constexpr const char* class_name = "SubscriptionReceiver";
  static constexpr const char* dotted_name = "builtins.SubscriptionReceiver";
  static constexpr const char* doc = "Python wrapper for subscription receiver";
  static constexpr const char* recv_doc =
      "Receive the next mutation notification. Returns None when the subscription ends. Up to 256 unread "
      "notifications are kept: a WebSocket subscription drops those that arrive while 256 wait, an SSE "
      "subscription's stream waits for room.";
  static PyObject* to_py(const Event& event);
};

using ChatStreamReceiverClass = ReceiverClass<ChatStreamReceiverTraits>;
using SubscriptionReceiverClass = ReceiverClass<SubscriptionReceiverTraits>;

}  // namespace marlune::python
