/*
 * Defines the Python SerializationFormat class and the argument kind that reads it back. Each
 * instance carries a py::FormatValue payload. g_type builds the type lazily: first from
 * describe(), then add_members stores one Json and one MessagePack instance in the type's dict.
 * Format::extract fetches the type through the same cell before it checks an argument, so the type
 * exists before any comparison is made.
 */
#include "classes.hpp"
#include "py/args.hpp"
#include "py/types.hpp"

namespace marlune::python {

namespace {

PyObject* format_repr(PyObject* self) {
  return py::guard([&] {
    // Any payload other than Json prints as MessagePack, so the repr tells the two members apart
    // only by that single comparison.
    return PyUnicode_FromString(py::payload<py::FormatValue>(self) == py::FormatValue::Json
                                    ? "SerializationFormat.Json"
                                    : "SerializationFormat.MessagePack");
  });
}

PyObject* format_int(PyObject* self) {
  // int() of a member gives the enumerator's underlying value cast to long, the same number the
  // testing echo of a Format returns.
  return PyLong_FromLong(static_cast<long>(py::payload<py::FormatValue>(self)));
}

py::ClassSpec describe() {
  auto spec = py::class_spec<py::FormatValue>("builtins.SerializationFormat",
                                              "Serialization format for client-server communication");
  spec.repr = &format_repr;
  spec.nb_int = &format_int;
  return spec;
}

// The two members, one object each for the life of the process: identity is
// their equality.
py::Result<void> add_members(PyTypeObject* type) {
  // Each name becomes a class attribute holding its own instance. A failed make_instance or dict
  // insert stops the loop with the pending Python error.
  for (auto [name, value] : {std::pair{"Json", py::FormatValue::Json}, std::pair{"MessagePack", py::FormatValue::MessagePack}}) {
    auto member = py::make_instance(type, value);
    if (!member) return py::raised();
    if (PyDict_SetItemString(type->tp_dict, name, member->get()) < 0) return py::raised();
  }
  // The type's dict was written directly, so the type's attribute cache is invalidated for the new
  // names to be looked up.
  PyType_Modified(type);
  return {};
}

py::TypeCell g_type(&describe, &add_members);

}  // namespace

py::Result<PyTypeObject*> serialization_format_type() { return g_type.get(); }

}  // namespace marlune::python

namespace marlune::py::kind {

Result<FormatValue> Format::extract(PyObject* arg) {
  auto type = python::serialization_format_type();
  if (!type) return raised();
  // Subclass instances pass the check too; anything else gets the not_an_instance error naming
  // SerializationFormat.
  if (!PyObject_TypeCheck(arg, *type)) return std::unexpected(not_an_instance(arg, "SerializationFormat"));
  return payload<FormatValue>(arg);
}

}  // namespace marlune::py::kind
