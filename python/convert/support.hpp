// Helpers shared by the converters (not part of their interface).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "convert/convert.hpp"
#include "py/core.hpp"

namespace marlune::python {

// One level of container nesting, bounded two ways: by the interpreter's
// recursion limit (a low limit set by the program ends in its RecursionError,
// like Python's own code), and by a fixed depth that keeps the native stack
// safe whatever that limit is.
//
// Towards the server the fixed depth is codec::kMaxValueDepth: a value nested
// deeper could be sent but not read back, so it is refused at the call, as
// `too_deep` says. Towards Python the values come from the readers, which stop
// at codec::kMaxDepth, inside results that add at most an envelope's levels.
class Nesting {
 public:
  Nesting() = default;
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  ~Nesting() {
    if (entered_) Py_LeaveRecursiveCall();
  }

  // `depth` counts the containers around this one.
  bool enter_towards_server(int depth, TooDeep too_deep) {
    if (depth >= static_cast<int>(codec::kMaxValueDepth)) {
      raise_too_deep(too_deep);
      return false;
    }
    return enter_interpreter();
  }

  bool enter_towards_python(int depth) {
    if (depth >= static_cast<int>(codec::kMaxDepth + codec::kEnvelopeDepth)) {
      PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while converting a value to Python");
      return false;
    }
    return enter_interpreter();
  }

 private:
  static void raise_too_deep(TooDeep too_deep) {
    if (too_deep == TooDeep::JsonParseError) {
      PyErr_SetString(PyExc_RuntimeError, "JSON parse error: recursion limit exceeded");
      return;
    }
    const std::string message = "Value nested more than " + std::to_string(codec::kMaxValueDepth) +
                                " levels deep (the nesting limit of values sent to the server)";
    PyErr_SetString(PyExc_ValueError, message.c_str());
  }

  bool enter_interpreter() {
    if (Py_EnterRecursiveCall(" while converting a Python value") != 0) return false;
    entered_ = true;
    return true;
  }

  bool entered_ = false;
};

// Calls f(key, value) for each entry, holding both for the call: the value's
// own code may change the dict, which ends the iteration with the
// interpreter's RuntimeError rather than reading freed entries.
template <class F>
py::Result<void> for_each_item(PyObject* dict, F&& f) {
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &position, &key, &value)) {
    py::Ref held_key = py::Ref::borrow(key);
    py::Ref held_value = py::Ref::borrow(value);
    if (!f(held_key.get(), held_value.get())) return py::raised();
    ++seen;
    if (PyDict_GET_SIZE(dict) != size) return std::unexpected(py::runtime_error("dictionary changed size during iteration"));
  }
  if (seen != size) return std::unexpected(py::runtime_error("dictionary keys changed during iteration"));
  return {};
}

// py_to_field_type for a value inside `depth` containers (the nesting limit
// counts them): the rules the direct record writers fall back on.
py::Result<types::FieldType> field_at_depth(PyObject* value, int depth);

// Whether the value's type is, or derives from, the type whose full name is
// `name` ("numpy.ndarray"): numpy's types are told apart without importing it.
inline bool has_base_named(PyObject* value, const char* name) {
  PyObject* mro = Py_TYPE(value)->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    if (std::strcmp(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name, name) == 0) return true;
  }
  return false;
}

// What kind of number a value is, judged by its type alone (no Python code
// runs), so that records and JSON take the same values as numbers. numpy's
// scalars are the common case: numpy.bool is no bool subclass, its integers
// are no int subclass and only float64 is a float subclass.
enum class NumberKind { NotNumber, Boolean, Integer, Real };

namespace number_detail {

inline bool is_numpy_bool(PyTypeObject* type) {
  return std::strcmp(type->tp_name, "numpy.bool_") == 0 || std::strcmp(type->tp_name, "numpy.bool") == 0;
}

// complex and numpy's complex scalars: their __float__ keeps only the real
// part (numpy's with a warning), a different number.
inline bool is_complex(PyObject* value) {
  return PyComplex_Check(value) || has_base_named(value, "numpy.complexfloating");
}

}  // namespace number_detail

// Boolean: bool and numpy.bool, read through their truth value. Integer: int
// or anything with __index__. Real: float, or anything else with __float__
// but complex numbers and Decimal (which keeps its own digits where it is
// kept at all). An Integer converts to a double as well. Callers test for
// str first: numpy's str scalar has a __float__ too.
inline NumberKind number_kind(PyObject* value) {
  if (PyBool_Check(value)) return NumberKind::Boolean;
  if (PyLong_Check(value)) return NumberKind::Integer;
  if (PyFloat_Check(value)) return NumberKind::Real;
  PyTypeObject* type = Py_TYPE(value);
  PyNumberMethods* number = type->tp_as_number;
  if (number == nullptr) return NumberKind::NotNumber;
  if (number_detail::is_numpy_bool(type)) return NumberKind::Boolean;
  if (number->nb_index != nullptr) return NumberKind::Integer;
  if (number->nb_float != nullptr && !number_detail::is_complex(value) && !is_decimal(value)) return NumberKind::Real;
  return NumberKind::NotNumber;
}

// The number behind a value that number_kind calls Integer or Real, read
// the same way for records and JSON. An Integer is read through __index__,
// exactly; when its __index__ refuses, the value is read through __float__
// like a Real (numpy's 0-d float array has an __index__ that raises
// TypeError), unless it is an ndarray with dimensions. A value whose reads
// all refuse is no number. A refusal is any Exception the value's own code
// raises, as for every other test that fails; KeyboardInterrupt and
// SystemExit are never one and propagate.
struct Number {
  enum class Kind { None, Integer, Real };
  Kind kind = Kind::None;
  py::Ref integer;  // an int, when kind is Integer
  double real = 0;  // when kind is Real
};
py::Result<Number> read_number(PyObject* value, NumberKind kind);

// A Python list of converted items, one nesting level deeper than its owner.
// `convert(item, depth)` gives each item's Python value.
template <class Items, class Convert>
py::Result<py::Ref> items_to_pylist(const Items& items, int depth, Convert convert) {
  Nesting nesting;
  if (!nesting.enter_towards_python(depth)) return py::raised();
  auto list = py::Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return py::raised();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = convert(items[i], depth + 1);
    if (!item) return py::raised();
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace marlune::python
