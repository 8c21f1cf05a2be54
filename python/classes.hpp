// The classes and functions the module registers, each created once per
// process (see module.cpp for the order in which they are registered).
#pragma once

#include <cstdint>

#include "client/health_status.hpp"
#include "py/core.hpp"

namespace marlune::python {

py::Result<PyTypeObject*> client_type();
py::Result<PyTypeObject*> websocket_client_type();
py::Result<PyTypeObject*> subscription_receiver_type();
py::Result<PyTypeObject*> chat_stream_receiver_type();
py::Result<PyTypeObject*> rate_limit_info_type();
py::Result<PyTypeObject*> serialization_format_type();
py::Result<PyTypeObject*> health_status_type();

// extract_record_id and parse_health_status, in registration order, with a
// zeroed sentinel.
PyMethodDef* module_functions();

py::Result<py::Ref> new_health_status(health::HealthStatus status);

struct RateLimitValues {
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::int64_t reset = 0;  // Unix seconds
};
py::Result<py::Ref> new_rate_limit_info(RateLimitValues values);

// Hidden helpers for the module's own tests (not in __all__, not in the stub).
py::Result<py::Ref> make_testing_namespace(PyObject* module);

}  // namespace marlune::python
