#include <span>

#include "convert/convert.hpp"
#include "convert/support.hpp"

namespace marlune::python {

using py::Ref;

namespace {

struct Rules {
  Unknown unknown;
  TooDeep too_deep;
};

py::Result<void> write(json::JsonValueBuilder& out, PyObject* value, int depth, const Rules& rules);

py::Result<void> write_int(json::JsonValueBuilder& out, PyObject* integer) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (number == -1 && PyErr_Occurred()) return py::raised();
  if (overflow == 0) {
    out.i64(number);
    return {};
  }
  if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(integer);
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out.u64(big);
      return {};
    }
    PyErr_Clear();
  }
  auto exact = exact_float_of_int(integer);
  if (!exact) return py::raised();
  if (!*exact) return std::unexpected(py::overflow_error("int too large to convert to float"));
  out.f64(**exact);
  return {};
}

py::Result<void> write_text(json::JsonValueBuilder& out, PyObject* str) {
  auto text = py::utf8(str);
  if (!text) return py::raised();
  out.string(*text);
  return {};
}

py::Result<void> write_object(json::JsonValueBuilder& out, PyObject* dict, int depth, const Rules& rules) {
  Nesting nesting;
  if (!nesting.enter_towards_server(depth, rules.too_deep)) return py::raised();
  out.begin_map(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  auto done = for_each_item(dict, [&](PyObject* key, PyObject* value) -> bool {
    if (!PyUnicode_Check(key)) return (py::not_an_instance(key, "str"), false);
    auto name = py::utf8(key);
    if (!name) return false;
    out.key(*name);
    return write(out, value, depth + 1, rules).has_value();
  });
  if (!done) return py::raised();
  out.end_map();  // sorts the keys
  return {};
}

// list and tuple (the size is read again each round: an item's own code may
// shrink a list).
py::Result<void> write_sequence(json::JsonValueBuilder& out, PyObject* sequence, int depth, const Rules& rules) {
  Nesting nesting;
  if (!nesting.enter_towards_server(depth, rules.too_deep)) return py::raised();
  const bool is_list = PyList_Check(sequence);
  out.begin_array(static_cast<std::size_t>(Py_SIZE(sequence)));
  for (Py_ssize_t i = 0; i < Py_SIZE(sequence); ++i) {
    Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
    if (!write(out, item.get(), depth + 1, rules)) return py::raised();
  }
  out.end_array();
  return {};
}

py::Result<void> write_set(json::JsonValueBuilder& out, PyObject* set, int depth, const Rules& rules) {
  Nesting nesting;
  if (!nesting.enter_towards_server(depth, rules.too_deep)) return py::raised();
  auto iterator = Ref::checked(PyObject_GetIter(set));
  if (!iterator) return py::raised();
  out.begin_array(static_cast<std::size_t>(PySet_GET_SIZE(set)));
  while (Ref item = Ref::steal(PyIter_Next(iterator->get()))) {
    if (!write(out, item.get(), depth + 1, rules)) return py::raised();
  }
  if (PyErr_Occurred()) return py::raised();
  out.end_array();
  return {};
}

py::Result<void> write_bytes(json::JsonValueBuilder& out, const char* data, Py_ssize_t size) {
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
  return {};
}

py::Result<void> write(json::JsonValueBuilder& out, PyObject* value, int depth, const Rules& rules) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return write_text(out, value);
  if (type == &PyLong_Type) return write_int(out, value);
  if (type == &PyFloat_Type) {
    out.f64(PyFloat_AS_DOUBLE(value));  // NaN and infinities become null
    return {};
  }
  if (PyBool_Check(value) || is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return py::raised();
    out.boolean(truth != 0);
    return {};
  }
  if (value == Py_None) {
    out.null();
    return {};
  }
  if (type == &PyDict_Type) return write_object(out, value, depth, rules);
  if (type == &PyList_Type || type == &PyTuple_Type) return write_sequence(out, value, depth, rules);

  // Subclasses and other objects, in a fixed order; a conversion that fails
  // inside Python passes the value on to the next test.
  if (PyUnicode_Check(value)) return write_text(out, value);
  if (PyLong_Check(value) || PyIndex_Check(value)) {
    if (auto index = Ref::checked(PyNumber_Index(value))) return write_int(out, index->get());
    PyErr_Clear();
  }
  if (has_float_conversion(value)) {
    const double number = PyFloat_AsDouble(value);
    if (!(number == -1.0 && PyErr_Occurred())) {
      out.f64(number);
      return {};
    }
    PyErr_Clear();
  }
  if (PyList_Check(value) || PyTuple_Check(value)) return write_sequence(out, value, depth, rules);
  if (PyDict_Check(value)) return write_object(out, value, depth, rules);
  if (PyAnySet_Check(value)) return write_set(out, value, depth, rules);
  if (is_datetime(value)) {
    auto instant = date_time_from_py(value);
    if (!instant) return py::raised();
    out.string(instant->to_string());
    return {};
  }
  if (is_uuid(value)) {
    auto uuid = uuid_from_py(value);
    if (!uuid) return py::raised();
    out.string(uuid->to_string());
    return {};
  }
  if (PyBytes_Check(value)) return write_bytes(out, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
  if (PyByteArray_Check(value)) return write_bytes(out, PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value));
  if (rules.unknown == Unknown::AsNull) {
    out.null();
    return {};
  }
  return std::unexpected(py::type_error("Object of type '" + py::type_name(value) + "' is not JSON serializable"));
}

py::Result<Ref> to_python(const json::Value& value, int depth) {
  const auto& storage = value.storage();
  switch (storage.index()) {
    case 0: return Ref::borrow(Py_None);
    case 1: return Ref::borrow(value.as_bool() ? Py_True : Py_False);
    case 2: return Ref::checked(PyLong_FromUnsignedLongLong(value.as_u64()));
    case 3: return Ref::checked(PyLong_FromLongLong(value.as_i64()));
    case 4: return Ref::checked(PyFloat_FromDouble(value.as_f64()));
    case 5: return py::new_str(value.as_string());
    case 6:
      return items_to_pylist(value.as_array(), depth,
                             [](const json::Value& item, int d) { return to_python(item, d); });
    case 7: {
      Nesting nesting;
      if (!nesting.enter_towards_python(depth)) return py::raised();
      auto dict = Ref::checked(PyDict_New());
      if (!dict) return py::raised();
      for (const auto& [name, member] : value.as_object()) {
        auto key = py::new_str(name);
        if (!key) return py::raised();
        auto item = to_python(member, depth + 1);
        if (!item) return py::raised();
        if (PyDict_SetItem(dict->get(), key->get(), item->get()) < 0) return py::raised();
      }
      return dict;
    }
  }
  return std::unexpected(py::runtime_error("unknown JSON value kind"));
}

}  // namespace

py::Result<json::Value> py_to_json(PyObject* value, Unknown unknown) {
  json::JsonValueBuilder out;
  if (!write(out, value, 0, Rules{unknown, TooDeep::ValueError})) return py::raised();
  return out.take();
}

py::Result<json::Value> dict_to_json(PyObject* dict, TooDeep too_deep) {
  if (!PyDict_Check(dict)) return std::unexpected(py::not_an_instance(dict, "dict"));
  json::JsonValueBuilder out;
  if (!write_object(out, dict, 0, Rules{Unknown::Refuse, too_deep})) return py::raised();
  return out.take();
}

py::Result<Ref> json_to_pydict(const json::Value& value) { return to_python(value, 0); }

}  // namespace marlune::python
