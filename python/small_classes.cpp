// HealthStatus, RateLimitInfo and the two module functions: value classes and
// helpers that never await.
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "classes.hpp"
#include "convert/convert.hpp"
#include "py/methods.hpp"
#include "py/types.hpp"
#include "client/record_id.hpp"

namespace marlune::python {

using py::Ref;

namespace {

// Booleans print in lower case in the reprs below, not as Python's True and False.
const char* lower_bool(bool value) { return value ? "true" : "false"; }

// ---------------------------------------------------------------------------
// HealthStatus

const health::HealthStatus& health_of(PyObject* self) { return py::payload<health::HealthStatus>(self); }

PyObject* health_status_attr(PyObject* self, void*) {
  // A string that cannot be built leaves an empty Ref, and releasing it is returned in place of
  // the string.
  return py::guard([&] { return py::new_str(health_of(self).status).value_or(Ref()).release(); });
}

PyObject* health_detail_attr(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    const auto& detail = health_of(self).detail;
    // A missing detail reads as None. Otherwise the stored JSON is converted on each access, so
    // each read builds a new dict.
    if (!detail) Py_RETURN_NONE;
    auto converted = json_to_pydict(*detail);
    return converted ? converted->release() : nullptr;
  });
}

// Both flags come from the stored snapshot, so repeated reads of a HealthStatus never change.
PyObject* health_reachable_attr(PyObject* self, void*) { return PyBool_FromLong(health_of(self).reachable); }
PyObject* health_integrity_attr(PyObject* self, void*) { return PyBool_FromLong(health_of(self).integrity_ok); }

PyGetSetDef health_getset[] = {
    {"status", &health_status_attr, nullptr, "The server's status word (\"unknown\" when it could not be asked).",
     nullptr},
    {"detail", &health_detail_attr, nullptr,
     "The full parsed /api/health body, or None. Not included in `to_dict()`\n"
     "It can carry internal metrics or collection names;\n"
     "read it directly when the raw body is needed.",
     nullptr},
    {"reachable", &health_reachable_attr, nullptr, "Whether the server answered with a usable body.", nullptr},
    {"integrity_ok", &health_integrity_attr, nullptr, "Whether the server reports its data integrity as sound.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds a new dict from the three scalar fields only; detail is never added. A failed insert
// returns the raised error, and the Ref drops the partly filled dict.
py::Result<Ref> health_to_dict(PyObject* self) {
  const auto& health = health_of(self);
  auto dict = Ref::checked(PyDict_New());
  if (!dict) return py::raised();
  auto status = py::new_str(health.status);
  if (!status) return py::raised();
  // The || chain stops at the first failed insert, so later keys are not attempted once a Python
  // error is pending.
  if (PyDict_SetItemString(dict->get(), "reachable", health.reachable ? Py_True : Py_False) < 0 ||
      PyDict_SetItemString(dict->get(), "status", status->get()) < 0 ||
      PyDict_SetItemString(dict->get(), "integrity_ok", health.integrity_ok ? Py_True : Py_False) < 0)
    return py::raised();
  return dict;
}

PyObject* health_repr(PyObject* self) {
  return py::guard([&] {
    const auto& health = health_of(self);
    // HealthStatus(reachable=true, status='ok', integrity_ok=true) is the shape for a healthy
    // probe. The status is inserted as it is, without escaping.
    const std::string text = std::string("HealthStatus(reachable=") + lower_bool(health.reachable) + ", status='" +
                             health.status + "', integrity_ok=" + lower_bool(health.integrity_ok) + ")";
    return py::new_str(text).value_or(Ref()).release();
  });
}

constexpr auto health_methods = std::tuple{
    py::plain_method("to_dict", "The snapshot as a dict with the keys reachable, status and integrity_ok (no detail).",
                     &health_to_dict),
};

py::ClassSpec describe_health_status() {
  auto spec = py::class_spec<health::HealthStatus>(
      "builtins.HealthStatus",
      "A snapshot of an marlune /api/health probe (mirrors the other clients).\n\n"
      "The probe is degraded-tolerant: a server that answers but reports itself degraded is still reachable. "
      "A probe that gets no answer, or an answer that cannot be parsed, is not reachable and has the status "
      "\"unknown\". A non-empty text status from the server is used as it is; a missing or odd one on a reachable "
      "answer becomes \"degraded\".");
  spec.methods = py::method_table<health_methods>();
  spec.getset = health_getset;
  spec.repr = &health_repr;
  return spec;
}

py::TypeCell g_health_status(&describe_health_status);

// ---------------------------------------------------------------------------
// RateLimitInfo

const RateLimitValues& limits_of(PyObject* self) { return py::payload<RateLimitValues>(self); }

PyObject* limit_attr(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(limits_of(self).limit); }
PyObject* remaining_attr(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(limits_of(self).remaining); }
PyObject* reset_attr(PyObject* self, void*) { return PyLong_FromLongLong(limits_of(self).reset); }

PyGetSetDef rate_limit_getset[] = {
    {"limit", &limit_attr, nullptr, "Maximum requests allowed per window", nullptr},
    {"remaining", &remaining_attr, nullptr, "Requests remaining in current window", nullptr},
    {"reset", &reset_attr, nullptr, "Unix timestamp when the rate limit resets", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::Result<Ref> is_near_limit(PyObject* self) {
  const auto& info = limits_of(self);
  // The threshold is a tenth of the limit truncated toward zero. With limit 95, 9.5 becomes 9, so
  // remaining 9 is near and 10 is not. Any limit under 10 gives 0, so only an empty window counts
  // as near.
  const auto threshold = static_cast<std::uint64_t>(static_cast<double>(info.limit) * 0.1);
  return Ref::borrow(info.remaining <= threshold ? Py_True : Py_False);
}

// Only exactly zero remaining counts as exceeded.
py::Result<Ref> is_exceeded(PyObject* self) { return Ref::borrow(limits_of(self).remaining == 0 ? Py_True : Py_False); }

py::Result<Ref> remaining_percentage(PyObject* self) {
  const auto& info = limits_of(self);
  // No guard for a zero limit: the float division gives inf or nan, as documented.
  return Ref::checked(
      PyFloat_FromDouble(static_cast<double>(info.remaining) / static_cast<double>(info.limit) * 100.0));
}

PyObject* rate_limit_repr(PyObject* self) {
  return py::guard([&] {
    const auto& info = limits_of(self);
    // std::to_string keeps reset signed, so a negative reset prints with its minus sign.
    const std::string text = "RateLimitInfo(limit=" + std::to_string(info.limit) +
                             ", remaining=" + std::to_string(info.remaining) + ", reset=" + std::to_string(info.reset) +
                             ")";
    return py::new_str(text).value_or(Ref()).release();
  });
}

constexpr auto rate_limit_methods = std::tuple{
    py::plain_method("is_near_limit", "True when at most a tenth of the window's requests remain.", &is_near_limit),
    py::plain_method("is_exceeded", "True when no request remains in the window.", &is_exceeded),
    py::plain_method("remaining_percentage", "The remaining requests as a percentage of the limit.",
                     &remaining_percentage),
};

py::ClassSpec describe_rate_limit_info() {
  auto spec = py::class_spec<RateLimitValues>("builtins.RateLimitInfo", "Rate limit information from the server");
  spec.methods = py::method_table<rate_limit_methods>();
  spec.getset = rate_limit_getset;
  spec.repr = &rate_limit_repr;
  return spec;
}

py::TypeCell g_rate_limit_info(&describe_rate_limit_info);

// ---------------------------------------------------------------------------
// Module functions

py::Result<Ref> extract_record_id(Ref record, std::optional<std::vector<std::string>> extra_candidates) {
  // Nothing is sent: values JSON cannot carry only hide fields that are no id.
  auto json = py_to_json(record.get(), Unknown::AsNull);
  // A record that cannot be made into JSON raises here, before any id lookup.
  if (!json) return py::raised();
  // Without extra_candidates an empty list is passed, so only the extractor's own keys are tried.
  const std::vector<std::string> candidates = extra_candidates.value_or(std::vector<std::string>{});
  auto id = utils::extract_record_id(*json, std::span<const std::string>(candidates));
  // No id found maps to None rather than an error.
  if (!id) return Ref::borrow(Py_None);
  return py::new_str(*id);
}

py::Result<Ref> parse_health_status(Ref body) {
  // The body must convert as a dict; a conversion failure raises before parsing starts.
  auto json = pydict_to_json(body.get());
  if (!json) return py::raised();
  // The parsed snapshot is wrapped through new_health_status, the same constructor the client side
  // can use.
  return new_health_status(health::parse_health_status(*json));
}

using namespace py::kind;

constexpr auto functions = std::tuple{
    py::module_function("extract_record_id",
                        "The id of a record: the first of extra_candidates, then \"id\", then \"_id\" whose value is "
                        "text (a typed wrapper {\"type\": ..., \"value\": ...} is looked through). None when there "
                        "is none or the record is no dict.",
                        &extract_record_id, py::param<Object>("record"),
                        py::param<Optional<ListOf<Text>>>("extra_candidates")),
    py::module_function("parse_health_status",
                        "Reads a /api/health answer body (a dict) into a HealthStatus, by the same degraded-tolerant "
                        "rules as Client.health_status().",
                        &parse_health_status, py::param<Dict>("body")),
};

}  // namespace

py::Result<PyTypeObject*> health_status_type() { return g_health_status.get(); }
py::Result<PyTypeObject*> rate_limit_info_type() { return g_rate_limit_info.get(); }

// Gets or creates the HealthStatus type, then wraps the moved snapshot. A failed type creation
// returns its raised error.
py::Result<Ref> new_health_status(health::HealthStatus status) {
  auto type = g_health_status.get();
  if (!type) return py::raised();
  return py::make_instance(*type, std::move(status));
}

py::Result<Ref> new_rate_limit_info(RateLimitValues values) {
  auto type = g_rate_limit_info.get();
  if (!type) return py::raised();
  // RateLimitValues holds three plain numbers and is passed by value.
  return py::make_instance(*type, values);
}

PyMethodDef* module_functions() { return py::method_table<functions>(); }

}  // namespace marlune::python
