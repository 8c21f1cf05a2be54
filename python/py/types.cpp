/*
 * Builds the module's heap types and keeps one per process. create_class turns a ClassSpec into a
 * slot list whose tp_new always raises TypeError, then hands it to PyType_FromSpec. TypeCell::get
 * makes the type on first use: it runs the describe function, then the optional finish step, and
 * stores the result.
 */
#include <string>
#include <vector>

#include "py/types.hpp"

namespace marlune::py {

namespace {

// Any failure here (a missing attribute, a non-str value, or text that cannot be encoded) is
// cleared and gives "<unknown>". This way building the message never leaves a second exception
// pending.
std::string attribute_text(PyTypeObject* type, const char* name) {
  PyObject* value = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name);
  if (value == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  std::string text = "<unknown>";
  if (PyUnicode_Check(value)) {
    if (const char* data = PyUnicode_AsUTF8(value)) text = data;
    else PyErr_Clear();
  }
  Py_DECREF(value);
  return text;
}

// For a type with `__module__` "builtins" and `__qualname__` "Client", this raises "cannot create
// 'builtins.Client' instances". guard turns a failed string allocation into MemoryError.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    const std::string message =
        "cannot create '" + attribute_text(type, "__module__") + "." + attribute_text(type, "__qualname__") + "' instances";
    type_error(message);
    return nullptr;
  });
}

}  // namespace

Result<PyTypeObject*> create_class(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_construction)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.nb_int != nullptr) slots.push_back({Py_nb_int, reinterpret_cast<void*>(spec.nb_int)});
  if (spec.call != nullptr) slots.push_back({Py_tp_call, reinterpret_cast<void*>(spec.call)});
  // The zero slot marks the end of the array for PyType_FromSpec.
  slots.push_back({0, nullptr});

  // No Py_TPFLAGS_BASETYPE: the classes are final. Immutable: no class
  // attribute (such as a SerializationFormat member) can be replaced.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  // An itemsize of 0 gives fixed-size instances of basicsize bytes, enough for one Boxed value.
  PyType_Spec type_spec{spec.name, static_cast<int>(spec.basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return raised();
  return reinterpret_cast<PyTypeObject*>(type);
}

Result<PyTypeObject*> TypeCell::get() {
  if (type_ != nullptr) return type_;
  auto created = create_class(describe_());
  if (!created) return raised();
  // If finish fails, its exception stays pending and the new type is dropped. type_ stays nullptr,
  // so a later get() tries again.
  if (finish_ != nullptr && !finish_(*created)) {
    Py_DECREF(reinterpret_cast<PyObject*>(*created));
    return raised();
  }
  // Creating a type can run Python code and so let another thread in first;
  // the first type stored stays the one type of the process.
  if (type_ == nullptr) {
    type_ = *created;
  } else {
    Py_DECREF(reinterpret_cast<PyObject*>(*created));
  }
  return type_;
}

}  // namespace marlune::py
