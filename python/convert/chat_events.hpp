// The dicts a ChatStreamReceiver yields, one per chat stream event. Whichever
// transport carried the stream (the WebSocket or an HTTP event stream), the
// same event gives the same dict.
#pragma once

#include "chat/stream_events.hpp"
#include "py/core.hpp"

namespace marlune::python {

// {"type": ..., then the event's own keys in a fixed order}; optional values
// are left out when the event does not carry them. GIL held.
py::Result<py::Ref> chat_event_to_dict(const chat::ChatStreamEvent& event);

}  // namespace marlune::python
