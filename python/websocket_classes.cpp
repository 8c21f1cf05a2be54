// The WebSocket client and the two receivers. The receivers share one frame
// (receivers.hpp); each says only what its values become.
#include "classes.hpp"
#include "convert/chat_events.hpp"
#include "py/types.hpp"
#include "websocket_access.hpp"

namespace marlune::python {

namespace {

// ---------------------------------------------------------------------------
// WebSocketClient

using WebSocketPayload = WebSocketOwner::Handle;

// The payload is the optional handle itself, so a WebSocketClient instance may hold no client at
// all; its method rows come from websocket_client_methods.
py::ClassSpec describe_websocket_client() {
  auto spec = py::class_spec<WebSocketPayload>("builtins.WebSocketClient", "Python wrapper for WebSocket Client");
  spec.methods = websocket_client_methods();
  return spec;
}

// The type is built from describe_websocket_client when get() is called; each creator below
// returns the already raised error if that fails, before any instance is made.
py::TypeCell g_websocket_client(&describe_websocket_client);

}  // namespace

// Reads the payload straight off the instance; an empty optional here is the state every method
// turns away with websocket_not_initialized.
WebSocketOwner::Handle WebSocketOwner::handle(PyObject* self) { return py::payload<WebSocketPayload>(self); }

py::Raised websocket_not_initialized() { return py::runtime_error("WebSocket client not initialized"); }

py::Result<py::Ref> new_websocket_client(websocket::WebSocketClient client) {
  auto type = g_websocket_client.get();
  if (!type) return py::raised();
  // The client is moved into an engaged optional, the only state a public path makes.
  return py::make_instance(*type, WebSocketPayload(std::move(client)));
}

py::Result<py::Ref> new_empty_websocket_client() {
  auto type = g_websocket_client.get();
  if (!type) return py::raised();
  // A default optional holds no client, so any method called on this instance raises.
  return py::make_instance(*type, WebSocketPayload());
}

py::Result<PyTypeObject*> websocket_client_type() { return g_websocket_client.get(); }

// ---------------------------------------------------------------------------
// ChatStreamReceiver

PyObject* ChatStreamReceiverTraits::to_py(const Event& event) {
  // A failed conversion leaves the error raised and returns nullptr; otherwise the new dict's
  // reference is released to the caller.
  auto dict = chat_event_to_dict(event);
  return dict ? dict->release() : nullptr;
}

py::Result<PyTypeObject*> chat_stream_receiver_type() { return ChatStreamReceiverClass::type(); }

// ---------------------------------------------------------------------------
// SubscriptionReceiver (its dicts: methods/subscriptions.cpp)

py::Result<PyTypeObject*> subscription_receiver_type() { return SubscriptionReceiverClass::type(); }

}  // namespace marlune::python
