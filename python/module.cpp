// Entry point of the _marlune_client extension module (multi-phase
// initialisation). Importing it creates the classes (once per process) and
// binds the public names; no thread, connection or event loop is touched.
#include <initializer_list>
#include <utility>

#include "classes.hpp"
#include "errors.hpp"
#include "py/core.hpp"

namespace marlune::python {

namespace {

using py::Ref;

// Appends `name` to __all__ (made on first use), then sets the attribute.
py::Result<void> publish(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::raised();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return py::raised();
  }
  if (!PyList_Check(all.get())) return std::unexpected(py::type_error("__all__ must be a list"));
  auto text = Ref::checked(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text->get()) < 0) return py::raised();
  if (PyObject_SetAttrString(module, name, value) < 0) return py::raised();
  return {};
}

py::Result<void> register_all(PyObject* module) {
  using TypeGetter = py::Result<PyTypeObject*> (*)();
  const std::pair<const char*, TypeGetter> classes[] = {
      {"Client", &client_type},
      {"WebSocketClient", &websocket_client_type},
      {"SubscriptionReceiver", &subscription_receiver_type},
      {"ChatStreamReceiver", &chat_stream_receiver_type},
      {"RateLimitInfo", &rate_limit_info_type},
      {"SerializationFormat", &serialization_format_type},
      {"HealthStatus", &health_status_type},
  };
  for (const auto& [name, get] : classes) {
    auto type = get();
    if (!type) return py::raised();
    if (!publish(module, name, reinterpret_cast<PyObject*>(*type))) return py::raised();
  }

  auto rate_limit_error = rate_limit_error_type();
  if (!rate_limit_error) return py::raised();
  if (!publish(module, "RateLimitError", *rate_limit_error)) return py::raised();

  auto module_name = Ref::checked(PyModule_GetNameObject(module));
  if (!module_name) return py::raised();
  for (PyMethodDef* def = module_functions(); def->ml_name != nullptr; ++def) {
    auto function = Ref::checked(PyCMethod_New(def, module, module_name->get(), nullptr));
    if (!function) return py::raised();
    auto name = Ref::checked(PyObject_GetAttrString(function->get(), "__name__"));
    if (!name) return py::raised();
    if (!PyUnicode_Check(name->get())) return std::unexpected(py::type_error("__name__ must be a str"));
    auto text = py::utf8(name->get());
    if (!text) return py::raised();
    if (!publish(module, std::string(*text).c_str(), function->get())) return py::raised();
  }

#ifdef MARLUNE_TESTING
  // Hidden helpers for the module's own tests; no public name, and only in
  // the build the tests run against.
  auto testing = make_testing_namespace(module);
  if (!testing) return py::raised();
  if (PyObject_SetAttrString(module, "_testing", testing->get()) < 0) return py::raised();
#endif
  return {};
}

int exec_module(PyObject* module) {
  return py::guard_int([&] {
    if (!PyModule_Check(module)) {
      py::type_error("the execution slot needs a module object");
      return -1;
    }
    return register_all(module) ? 0 : -1;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The classes are created once per process and shared by every module
    // object: they cannot belong to several interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_marlune_client",
    "Marlune Python module",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace marlune::python

PyMODINIT_FUNC PyInit__marlune_client() { return PyModuleDef_Init(&marlune::python::module_def); }
