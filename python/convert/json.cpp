#include <cmath>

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

// Only values that JSON holds exactly go out: an int beyond 64 bits, or a NaN
// or infinite float, would reach the server as some other number or as null.
py::Result<void> write_int(json::JsonValueBuilder& out, PyObject* integer, const Rules& rules) {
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
  if (rules.unknown == Unknown::AsNull) {
    out.null();
    return {};
  }
  return std::unexpected(py::overflow_error("int too large to convert to JSON: more than 64 bits"));
}

py::Result<void> write_float(json::JsonValueBuilder& out, double number, const Rules& rules) {
  if (std::isfinite(number) || rules.unknown == Unknown::AsNull) {
    out.f64(number);  // a non-finite one is written as null
    return {};
  }
  const char* name = std::isnan(number) ? "nan" : number > 0 ? "inf" : "-inf";
  return std::unexpected(py::value_error(py::concat("Out of range float values are not JSON compliant: ", name)));
}

// What to pass in place of the kinds people most often reach for.
std::string_view instead(PyObject* value) {
  if (PyTuple_Check(value) || PyAnySet_Check(value)) return "; pass a list instead";
  if (is_datetime(value) || is_uuid(value) || is_decimal(value)) return "; pass a str instead";
  if (has_base_named(value, "numpy.ndarray")) return "; pass a list instead (.tolist())";
  return {};
}

py::Result<void> write_unknown(json::JsonValueBuilder& out, PyObject* value, const Rules& rules) {
  if (rules.unknown == Unknown::AsNull) {
    out.null();
    return {};
  }
  return std::unexpected(py::type_error(py::concat(
      "Object of type '", py::type_name(value),
      "' is not JSON serializable: query, filter, key-value, schema and data values are plain JSON", instead(value))));
}

// numpy's numbers, a Fraction and anything else with __index__ or
// __float__, by the rules of an int or a float. One that turns out to be no
// number (numpy's datetime64 has a __float__ that refuses, an ndarray of more
// than one dimension refuses both) is refused as any other unknown object.
py::Result<void> write_number(json::JsonValueBuilder& out, PyObject* value, NumberKind kind, const Rules& rules) {
  auto number = read_number(value, kind);
  if (!number) return py::raised();
  switch (number->kind) {
    case Number::Kind::Integer: return write_int(out, number->integer.get(), rules);
    case Number::Kind::Real: return write_float(out, number->real, rules);
    case Number::Kind::None: break;
  }
  return write_unknown(out, value, rules);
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

// No Python code runs while a list is written, but its size is read each
// round all the same: reading past a shrunk list would read freed memory.
py::Result<void> write_list(json::JsonValueBuilder& out, PyObject* list, int depth, const Rules& rules) {
  Nesting nesting;
  if (!nesting.enter_towards_server(depth, rules.too_deep)) return py::raised();
  out.begin_array(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    if (!write(out, item.get(), depth + 1, rules)) return py::raised();
  }
  out.end_array();
  return {};
}

// The seven kinds JSON has, subclasses included (an IntEnum is an int, a str
// enum a str), and the numbers that are no int or float (numpy's, a
// Fraction). Nothing else has one obvious JSON form: a tuple, a set, a
// Decimal, a datetime or a UUID would each need a choice the server cannot
// see, so the caller makes it (a list, a str) rather than the client.
py::Result<void> write(json::JsonValueBuilder& out, PyObject* value, int depth, const Rules& rules) {
  if (PyUnicode_Check(value)) return write_text(out, value);
  if (value == Py_None) {
    out.null();
    return {};
  }
  // The built-in numbers go straight to their writers; other numbers are read first.
  if (PyLong_CheckExact(value)) return write_int(out, value, rules);
  if (PyFloat_CheckExact(value)) return write_float(out, PyFloat_AS_DOUBLE(value), rules);
  // Containers before the number test: a dict has number slots of its own (|).
  if (PyDict_Check(value)) return write_object(out, value, depth, rules);
  if (PyList_Check(value)) return write_list(out, value, depth, rules);
  const NumberKind kind = number_kind(value);
  if (kind == NumberKind::Boolean) {
    const int truth = PyBool_Check(value) ? value == Py_True : PyObject_IsTrue(value);
    if (truth < 0) return py::raised();
    out.boolean(truth != 0);
    return {};
  }
  if (kind == NumberKind::NotNumber) return write_unknown(out, value, rules);
  return write_number(out, value, kind, rules);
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
