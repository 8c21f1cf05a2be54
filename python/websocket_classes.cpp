// The WebSocket client and the two receivers. Their methods are added with the
// WebSocket and streaming work; the classes exist now so that the module
// registers its whole interface from the start.
#include <memory>

#include "classes.hpp"
#include "methods/subscriptions.hpp"
#include "py/types.hpp"

namespace marlune::python {

struct SubscriptionState;  // methods/subscriptions.cpp

namespace {

// What each instance will hold (the connection, a channel end) is added with
// its methods; until then no instance is ever made.
struct NoState {};

py::ClassSpec describe_websocket_client() {
  return py::class_spec<NoState>("builtins.WebSocketClient", "Python wrapper for WebSocket Client");
}
// Holds the shared receiving end of one subscription (made by
// new_subscription_receiver); recv() is its only method.
py::ClassSpec describe_subscription_receiver() {
  auto spec = py::class_spec<std::shared_ptr<SubscriptionState>>("builtins.SubscriptionReceiver",
                                                                  "Python wrapper for subscription receiver");
  spec.methods = subscription_receiver_methods();
  return spec;
}
py::ClassSpec describe_chat_stream_receiver() {
  return py::class_spec<NoState>("builtins.ChatStreamReceiver", "Python wrapper for chat stream receiver");
}

py::TypeCell g_websocket_client(&describe_websocket_client);
py::TypeCell g_subscription_receiver(&describe_subscription_receiver);
py::TypeCell g_chat_stream_receiver(&describe_chat_stream_receiver);

}  // namespace

py::Result<PyTypeObject*> websocket_client_type() { return g_websocket_client.get(); }
py::Result<PyTypeObject*> subscription_receiver_type() { return g_subscription_receiver.get(); }
py::Result<PyTypeObject*> chat_stream_receiver_type() { return g_chat_stream_receiver.get(); }

}  // namespace marlune::python
