// Rows of Client's health methods, with their bodies.
#include <string_view>
#include <tuple>
#include <utility>

#include "methods/async_methods.hpp"
#include "classes.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "methods/outcomes.hpp"
#include "py/methods.hpp"

namespace marlune::python {

namespace {

// Health: answers about the server, never raises about it.

Body health(std::string_view, client::Client client) {
  // The error side of the answer is never inspected, so an unreachable server and a server that
  // answers with a failure both come out False.
  auto healthy = co_await client.health();
  // Only presence of a value matters; whatever the value holds is ignored.
  co_return flag_result(healthy.has_value());
}

Body health_status(std::string_view, client::Client client) {
  // health_status yields a HealthStatus directly rather than an expected, so there is no failure
  // branch and the row's empty context is never read.
  health::HealthStatus status = co_await client.health_status();
  // The Outcome defers building the Python object to a callable; mutable lets the captured status
  // be moved out of the lambda into the object.
  co_return Outcome([status = std::move(status)]() mutable -> PyObject* {
    auto object = new_health_status(std::move(status));
    // A null from new_health_status passes on as nullptr, the CPython signal for a raised error;
    // otherwise release() hands the owned reference to the caller.
    return object ? object->release() : nullptr;
  });
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    async_method<ClientOwner>("health", "",
                              "Whether the server answers its health route. Never raises: an unreachable server is "
                              "False.",
                              &health),
    async_method<ClientOwner>("health_status", "",
                              "The server's health as a HealthStatus. Never raises: an unreachable server gives "
                              "reachable False and status 'unknown'.",
                              &health_status),
};

}  // namespace

// Exposes the two health rows as a PyMethodDef array for Client.
PyMethodDef* health_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
