#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "codec/error.hpp"
#include "convert/convert.hpp"
#include "convert/support.hpp"

namespace marlune::python {

using py::Ref;
using types::FieldMap;
using types::FieldType;

namespace {

py::Result<FieldType> to_field(PyObject* value, int depth);

std::unexpected<py::Raised> unsupported(PyObject* value) {
  return std::unexpected(py::value_error("Unsupported Python type: '" + py::type_name(value) + "'"));
}

// `integer` is the int value of `value`. Beyond 64 bits an int is a float
// when one holds it exactly; beyond every float it matches no kind at all.
py::Result<FieldType> int_field(PyObject* integer, PyObject* value) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (number == -1 && PyErr_Occurred()) return py::raised();
  if (overflow == 0) return FieldType::integer(number);
  auto exact = exact_float_of_int(integer, ExactDigits::DecimalOrStr);
  if (!exact) return py::raised();
  if (!*exact) return unsupported(value);
  return FieldType::floating(**exact);
}

// Text that cannot be UTF-8 (it holds a lone surrogate) fails the text test:
// nullopt, the encoding error dropped like any test that fails.
py::Result<std::optional<FieldType>> text_field(PyObject* str) {
  auto text = py::utf8(str);
  if (text) return FieldType::string(std::string(*text));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return py::raised();
  PyErr_Clear();
  return std::nullopt;
}

py::Result<FieldMap> fields_of(PyObject* dict, int depth) {
  Nesting nesting;
  if (!nesting.enter_towards_server(depth, TooDeep::ValueError)) return py::raised();
  FieldMap fields;
  fields.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  auto done = for_each_item(dict, [&](PyObject* key, PyObject* value) -> bool {
    if (!PyUnicode_Check(key)) return (py::not_an_instance(key, "str"), false);
    auto name = py::utf8(key);
    if (!name) return false;
    auto field = to_field(value, depth + 1);
    if (!field) return false;
    fields.insert_or_assign(std::string(*name), std::move(*field));
    return true;
  });
  if (!done) return py::raised();
  return fields;
}

py::Result<FieldType::List> items_of_list(PyObject* list, int depth) {
  Nesting nesting;
  if (!nesting.enter_towards_server(depth, TooDeep::ValueError)) return py::raised();
  FieldType::List items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is read again each round: an item's own code may shrink the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    auto field = to_field(item.get(), depth + 1);
    if (!field) return py::raised();
    items.push_back(std::move(*field));
  }
  return items;
}

py::Result<FieldType::List> items_of_set(PyObject* set, int depth) {
  Nesting nesting;
  if (!nesting.enter_towards_server(depth, TooDeep::ValueError)) return py::raised();
  FieldType::List items;
  items.reserve(static_cast<std::size_t>(PySet_GET_SIZE(set)));
  auto iterator = Ref::checked(PyObject_GetIter(set));
  if (!iterator) return py::raised();
  while (Ref item = Ref::steal(PyIter_Next(iterator->get()))) {
    auto field = to_field(item.get(), depth + 1);
    if (!field) return py::raised();
    items.push_back(std::move(*field));
  }
  if (PyErr_Occurred()) return py::raised();
  return items;
}

py::Result<FieldType> bytes_field(const char* data, Py_ssize_t size) {
  FieldType::ByteVector bytes(static_cast<std::size_t>(size));
  if (size > 0) std::memcpy(bytes.data(), data, static_cast<std::size_t>(size));
  return FieldType::binary(std::move(bytes));
}

// Everything but the exact built-in types, tried in a fixed order: the first
// test that succeeds decides, a test that fails inside Python is passed over.
py::Result<FieldType> ordered_tests(PyObject* value, int depth) {
  const NumberKind kind = number_kind(value);
  if (kind == NumberKind::Boolean) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return py::raised();
    return FieldType::boolean(truth != 0);
  }
  if (is_decimal(value)) {
    auto decimal = decimal_from_py(value);
    if (!decimal) return py::raised();
    return FieldType::decimal(*decimal);
  }
  if (PyUnicode_Check(value)) {
    auto text = text_field(value);
    if (!text) return py::raised();
    if (*text) return std::move(**text);
  }
  if (kind == NumberKind::Integer || kind == NumberKind::Real) {
    auto number = read_number(value, kind);
    if (!number) return py::raised();
    if (number->kind == Number::Kind::Integer) return int_field(number->integer.get(), value);
    if (number->kind == Number::Kind::Real) return FieldType::floating(number->real);
  }
  if (value == Py_None) return FieldType::null();
  if (PyBytes_Check(value)) return bytes_field(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
  if (PyByteArray_Check(value)) return bytes_field(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value));
  if (is_datetime(value)) {
    auto instant = date_time_from_py(value);
    if (!instant) return py::raised();
    return FieldType::date_time(*instant);
  }
  if (is_uuid(value)) {
    auto uuid = uuid_from_py(value);
    if (!uuid) return py::raised();
    return FieldType::uuid(*uuid);
  }
  if (PyAnySet_Check(value)) {
    auto items = items_of_set(value, depth);
    if (!items) return py::raised();
    return FieldType::set(std::move(*items));
  }
  if (PyList_Check(value)) {
    auto items = items_of_list(value, depth);
    if (!items) return py::raised();
    return FieldType::array(std::move(*items));
  }
  if (PyDict_Check(value)) {
    auto fields = fields_of(value, depth);
    if (!fields) return py::raised();
    return FieldType::object(std::move(*fields));
  }
  return unsupported(value);
}

py::Result<FieldType> to_field(PyObject* value, int depth) {
  // The built-in types first, by exact type: what records are mostly made of.
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) {
    auto text = text_field(value);
    if (!text) return py::raised();
    if (*text) return std::move(**text);
    return unsupported(value);  // no later test takes a str
  }
  if (type == &PyLong_Type) return int_field(value, value);
  if (type == &PyFloat_Type) return FieldType::floating(PyFloat_AS_DOUBLE(value));
  if (type == &PyBool_Type) return FieldType::boolean(value == Py_True);
  if (value == Py_None) return FieldType::null();
  if (type == &PyDict_Type) {
    auto fields = fields_of(value, depth);
    if (!fields) return py::raised();
    return FieldType::object(std::move(*fields));
  }
  if (type == &PyList_Type) {
    auto items = items_of_list(value, depth);
    if (!items) return py::raised();
    return FieldType::array(std::move(*items));
  }
  return ordered_tests(value, depth);
}

// ---------------------------------------------------------------------------
// Back to Python

py::Result<Ref> to_python(const FieldType& value, int depth);

py::Result<Ref> list_to_python(const FieldType::List& items, int depth) {
  return items_to_pylist(items, depth, [](const FieldType& item, int d) { return to_python(item, d); });
}

// Field names repeat from record to record: a small cache of their str
// objects saves creating and hashing the same key again (a cached str keeps
// its hash). Two ways per set, the most recent first, so that two names that
// share a set do not evict each other record after record. Used only with the
// GIL held, which guards it.
class KeyCache {
 public:
  // A borrowed reference, valid until the next call; nullptr with an
  // exception set when the str cannot be made.
  PyObject* get(std::string_view name) {
    if (name.size() > kLongestKey) return fresh_.reset(new_str(name));
    const Words w = words(name);
    Slot* set = sets_[w.hash() & (kSets - 1)];
    if (set[0].holds(name, w)) return set[0].str;
    if (set[1].holds(name, w)) {
      std::swap(set[0], set[1]);
      return set[0].str;
    }
    PyObject* made = new_str(name);
    if (made == nullptr) return nullptr;
    Py_XDECREF(set[1].str);
    set[1] = set[0];
    set[0].store(name, w, made);
    return made;
  }

 private:
  static constexpr std::size_t kSets = 256;
  static constexpr std::size_t kLongestKey = 64;

  // Up to sixteen bytes of a name, loaded in a few fixed-size reads: for
  // names of up to sixteen bytes they decide equality by themselves.
  struct Words {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t size = 0;
    bool operator==(const Words&) const = default;
    std::size_t hash() const {
      std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ size;
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ull;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };

  static Words words(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    Words w;
    w.size = n;
    if (n >= 8) {
      std::memcpy(&w.head, p, 8);
      std::memcpy(&w.tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      w.head = first | std::uint64_t{last} << 32;
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
      w.head = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    }
    return w;
  }

  struct Slot {
    PyObject* str = nullptr;  // strong
    Words words;
    char middle[kLongestKey - 16];  // bytes 8 to size - 8 of a name longer than sixteen
    bool holds(std::string_view name, const Words& w) const {
      return str != nullptr && words == w &&
             (w.size <= 16 || std::memcmp(middle, name.data() + 8, w.size - 16) == 0);
    }
    void store(std::string_view name, const Words& w, PyObject* made) {
      str = made;
      words = w;
      if (w.size > 16) std::memcpy(middle, name.data() + 8, w.size - 16);
    }
  };

  // The str of a name too long to cache, held until the next call.
  struct Fresh {
    PyObject* str = nullptr;
    PyObject* reset(PyObject* made) {
      Py_XDECREF(str);
      str = made;
      return made;
    }
  };

  static PyObject* new_str(std::string_view name) {
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  }

  Slot sets_[kSets][2];
  Fresh fresh_;
};

// Deliberately never destroyed: releasing its strs after the interpreter has
// finalised would touch freed memory.
KeyCache& key_cache() {
  static KeyCache* cache = new KeyCache();
  return *cache;
}

py::Result<Ref> map_to_python(const FieldMap& fields, int depth) {
  Nesting nesting;
  if (!nesting.enter_towards_python(depth)) return py::raised();
  auto dict = Ref::checked(PyDict_New());
  if (!dict) return py::raised();
  for (const auto& [name, field] : fields) {
    auto key = field_name(name);
    if (!key) return py::raised();
    auto item = to_python(field, depth + 1);
    if (!item) return py::raised();
    if (PyDict_SetItem(dict->get(), key->get(), item->get()) < 0) return py::raised();
  }
  return dict;
}

py::Result<Ref> to_python(const FieldType& value, int depth) {
  using K = FieldType::Kind;
  switch (value.kind()) {
    case K::String: return py::new_str(value.as_string());
    case K::Integer: return Ref::checked(PyLong_FromLongLong(value.as_integer()));
    case K::Float: return Ref::checked(PyFloat_FromDouble(value.as_float()));
    case K::Number: {
      const auto& number = value.as_number();
      switch (number.kind()) {
        case types::NumberValue::Kind::Integer: return Ref::checked(PyLong_FromLongLong(number.as_integer()));
        case types::NumberValue::Kind::Float: return Ref::checked(PyFloat_FromDouble(number.as_float()));
        case types::NumberValue::Kind::Decimal: return decimal_to_py(number.as_decimal());
      }
      break;
    }
    case K::Boolean: return Ref::borrow(value.as_boolean() ? Py_True : Py_False);
    case K::Object: return map_to_python(value.as_object(), depth);
    case K::Array:
    case K::Vector: return list_to_python(value.as_list(), depth);
    case K::Set: {
      auto list = list_to_python(value.as_list(), depth);
      if (!list) return py::raised();
      // Unhashable items (dicts, lists) cannot live in a set: the list stands in.
      if (auto set = Ref::checked(PySet_New(list->get()))) return set;
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return py::raised();
      PyErr_Clear();
      return list;
    }
    case K::DateTime: return date_time_to_py(value.as_date_time());
    case K::UUID: return uuid_to_py(value.as_uuid());
    case K::Decimal: return decimal_to_py(value.as_decimal());
    case K::Duration: return duration_to_py(value.as_duration());
    case K::Binary:
    case K::Bytes: {
      const auto& bytes = value.as_bytes();
      return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
    }
    case K::Null: return Ref::borrow(Py_None);
  }
  return std::unexpected(py::runtime_error("unknown field value kind"));
}

}  // namespace

py::Result<FieldType> py_to_field_type(PyObject* value) { return to_field(value, 0); }

py::Result<FieldType> field_at_depth(PyObject* value, int depth) { return to_field(value, depth); }

py::Result<types::Record> dict_to_record(PyObject* dict) {
  if (!PyDict_Check(dict)) return std::unexpected(py::not_an_instance(dict, "dict"));
  return fields_of(dict, 0);
}

py::Result<Ref> field_type_to_py(const FieldType& value) { return to_python(value, 0); }

py::Result<Ref> record_to_dict(const types::Record& record) { return map_to_python(record, 0); }

py::Result<Ref> field_name(std::string_view name) { return Ref::checked(Py_XNewRef(key_cache().get(name))); }

PyObject* cached_field_name(std::string_view name) { return key_cache().get(name); }

}  // namespace marlune::python
