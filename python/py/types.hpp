// Python classes whose instances carry one C++ value, built from a static
// description through PyType_FromSpec. The classes of this module cannot be
// subclassed or constructed from Python: instances come only from the
// module's own code, which always puts a valid C++ value inside.
#pragma once

#include <new>
#include <utility>

#include "core.hpp"

namespace marlune::py {

template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
T& payload(PyObject* self) noexcept {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// A new instance of `type` holding `value`.
template <class T>
Result<Ref> make_instance(PyTypeObject* type, T value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return raised();
  try {
    new (&reinterpret_cast<Boxed<T>*>(self)->value) T(std::move(value));
  } catch (...) {
    // The payload was never built: free the bare object without running its destructor.
    type->tp_free(self);
    Py_DECREF(type);
    throw;
  }
  return Ref::steal(self);
}

template <class T>
void destroy_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  payload<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

struct ClassSpec {
  // The dotted type name, "builtins.Client": `__module__` is the part before the
  // last dot and `__name__` the part after it. Static storage (the interpreter
  // may keep the pointer).
  const char* name;
  const char* doc;
  Py_ssize_t basicsize;
  destructor dealloc;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  reprfunc repr = nullptr;
  unaryfunc nb_int = nullptr;
  ternaryfunc call = nullptr;
};

template <class T>
constexpr ClassSpec class_spec(const char* name, const char* doc) {
  return ClassSpec{name, doc, static_cast<Py_ssize_t>(sizeof(Boxed<T>)), &destroy_instance<T>};
}

// Creates the type. Calling it raises "cannot create '{module}.{qualname}' instances".
Result<PyTypeObject*> create_class(const ClassSpec& spec);

// A type made once per process and kept for its whole life, shared by every
// module object the process creates. Used with the GIL held.
class TypeCell {
 public:
  using Describe = ClassSpec (*)();
  // Runs once on the new type before anyone sees it (class attributes).
  using Finish = Result<void> (*)(PyTypeObject*);
  explicit constexpr TypeCell(Describe describe, Finish finish = nullptr) : describe_(describe), finish_(finish) {}

  Result<PyTypeObject*> get();
  // The type once get() has succeeded; nullptr before.
  PyTypeObject* peek() const noexcept { return type_; }

 private:
  Describe describe_;
  Finish finish_;
  PyTypeObject* type_ = nullptr;
};

}  // namespace marlune::py
