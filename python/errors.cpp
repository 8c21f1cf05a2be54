#include "errors.hpp"

namespace marlune::python {

namespace {

PyObject* g_rate_limit_error = nullptr;

}  // namespace

py::Result<PyObject*> rate_limit_error_type() {
  if (g_rate_limit_error != nullptr) return g_rate_limit_error;
  PyObject* created =
      PyErr_NewExceptionWithDoc("marlune_client.RateLimitError", "Rate limit exceeded", PyExc_Exception, nullptr);
  if (created == nullptr) {
    // The import fails with this text on top of the interpreter's own reason.
    py::add_note_to_pending("Failed to initialize new exception type.");
    return py::raised();
  }
  // Creating a class can run Python code (and let another thread in): the
  // first type stored stays the one type of the process.
  if (g_rate_limit_error == nullptr) g_rate_limit_error = created;
  else Py_DECREF(created);
  return g_rate_limit_error;
}

py::Result<py::Ref> ErrorValue::instance() const {
  if (kind_ == Kind::RateLimit) {
    auto type = rate_limit_error_type();
    if (!type) return py::raised();
    auto seconds = py::Ref::checked(PyLong_FromUnsignedLongLong(retry_after_secs_));
    if (!seconds) return py::raised();
    return py::Ref::checked(PyObject_CallOneArg(*type, seconds->get()));
  }
  auto text = py::new_str(message_);
  if (!text) return py::raised();
  return py::Ref::checked(PyObject_CallOneArg(PyExc_RuntimeError, text->get()));
}

py::Raised ErrorValue::raise() const {
  auto exception = instance();
  if (exception) py::restore_exception(std::move(*exception));
  return py::Raised{};
}

ErrorValue map_client_err(std::string_view context, const error::Error& error) {
  if (error.kind() == error::ErrorKind::RateLimit) return ErrorValue::rate_limit(error.retry_after_secs());
  std::string message(context);
  message += ": ";
  message += error.to_string();
  return ErrorValue::runtime(std::move(message));
}

}  // namespace marlune::python
