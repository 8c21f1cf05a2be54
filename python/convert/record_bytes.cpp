// Dicts straight to the bytes of their records. The built-in types that
// records are mostly made of (exact str, int, float, bool, None, dict with str
// keys, list) are written as they are met; any other value goes through the
// record conversion and the record writer, so its rules live in one place.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "codec/io.hpp"
#include "codec/msgpack.hpp"
#include "codec/pack_buffer.hpp"
#include "convert/convert.hpp"
#include "convert/support.hpp"
#include "model/field_type.hpp"

namespace marlune::python {

namespace {

// The UTF-8 text of a str: read in place when it is compact ASCII, else
// through the interpreter (nullptr with an exception set when it has none).
inline const char* utf8_of(PyObject* str, Py_ssize_t& size) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    size = PyUnicode_GET_LENGTH(str);
    return reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str));
  }
  return PyUnicode_AsUTF8AndSize(str, &size);
}

std::unexpected<py::Raised> unsupported(PyObject* value) {
  return std::unexpected(py::value_error("Unsupported Python type: '" + py::type_name(value) + "'"));
}

// The written form of a field name (JSON: the quoted name and its colon;
// MessagePack: the str), kept for the str objects that name the fields of
// record after record: they are mostly the same few objects. A cached key is
// held, so its address names it for as long as it is cached. Keys that need
// escaping or are long are written afresh each time. Used only with the GIL
// held, which guards it.
class KeyForms {
 public:
  struct Form {
    const char* bytes;
    std::size_t size;
  };

  // nullopt when the key is not cached (the caller writes it); a Python error
  // is reported through `failed`.
  std::optional<Form> find(PyObject* key, Wire wire, bool& failed) {
    Slot& slot = slots_[(reinterpret_cast<std::uintptr_t>(key) >> 4) & (kSlots - 1)];
    if (slot.key == key) [[likely]]
      return wire == Wire::Json ? Form{slot.json, slot.json_size} : Form{slot.msgpack, slot.msgpack_size};
    return miss(slot, key, wire, failed);
  }

 private:
  struct Slot;

  std::optional<Form> miss(Slot& slot, PyObject* key, Wire wire, bool& failed) {
    {
      Py_ssize_t size = 0;
      const char* name = utf8_of(key, size);
      if (name == nullptr) {
        failed = true;
        return std::nullopt;
      }
      const std::string_view text(name, static_cast<std::size_t>(size));
      if (text.size() > kLongestKey || codec::find_escape(text.data(), text.data() + text.size()) != text.data() + text.size())
        return std::nullopt;
      slot.fill(key, text);
    }
    if (wire == Wire::Json) return Form{slot.json, slot.json_size};
    return Form{slot.msgpack, slot.msgpack_size};
  }

  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kLongestKey = 60;

  struct Slot {
    PyObject* key = nullptr;  // strong
    std::uint8_t json_size = 0;
    std::uint8_t msgpack_size = 0;
    // Full-size arrays: a form is copied as one fixed-size block.
    char json[codec::PackBuffer::kSmall];
    char msgpack[codec::PackBuffer::kSmall];

    void fill(PyObject* new_key, std::string_view text) {
      Py_XDECREF(key);
      key = Py_NewRef(new_key);
      json[0] = '"';
      std::memcpy(json + 1, text.data(), text.size());
      json[text.size() + 1] = '"';
      json[text.size() + 2] = ':';
      json_size = static_cast<std::uint8_t>(text.size() + 3);
      codec::PackBuffer header(8);
      header.str_header(text.size());
      const std::string head = header.take();
      std::memcpy(msgpack, head.data(), head.size());
      std::memcpy(msgpack + head.size(), text.data(), text.size());
      msgpack_size = static_cast<std::uint8_t>(head.size() + text.size());
    }
  };

  Slot slots_[kSlots];
};

// Deliberately never destroyed: releasing its keys after the interpreter has
// finalised would touch freed memory.
KeyForms& key_forms() {
  static KeyForms* forms = new KeyForms();
  return *forms;
}

template <Wire W>
class RecordWriter {
 public:
  static constexpr bool kJson = W == Wire::Json;

  explicit RecordWriter(std::size_t expected) : out_(expected) {}

  // A dict as a record, `depth` containers deep.
  py::Result<void> dict(PyObject* dict, int depth) {
    const std::size_t start = out_.size();
    const bool ran_before = std::exchange(ran_code_, false);
    const Entries written = entries(dict, depth);
    if (written == Entries::Failed) return py::raised();
    if (written == Entries::Written) {
      ran_code_ = ran_code_ || ran_before;
      return {};
    }
    // Two keys of one text (a str subclass that compares unequal to the str
    // of its own text): the record holds that name once, at its first place
    // with its last value, so the record path writes this dict. The values
    // met before the odd key are converted again there, which only shows
    // when converting them ran Python code.
    out_.truncate(start);
    ran_code_ = true;
    return fallback(dict, depth);
  }

  py::Result<void> value(PyObject* value, int depth) {
    switch (scalar(value)) {
      case Scalar::Written: return {};
      case Scalar::Failed: return py::raised();
      case Scalar::Other: break;
    }
    return other(value, depth);
  }

  enum class Scalar { Written, Failed, Other };

  // The values that run no Python code when written (exact str, float,
  // bool, None, and int of one digit), written in place; Other for the rest.
  // Kept small so that the loop over a dict's entries pays no more than it
  // needs for the values most fields hold.
  Scalar scalar(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return text(value) ? Scalar::Written : Scalar::Failed;
    if (type == &PyLong_Type) {
#if PY_VERSION_HEX < 0x030C0000
      const Py_ssize_t digits = Py_SIZE(value);
      if (digits < -1 || digits > 1) return Scalar::Other;
      const long long number = digits * static_cast<long long>(reinterpret_cast<PyLongObject*>(value)->ob_digit[0]);
#else
      if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) return Scalar::Other;
      const long long number = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
#endif
      if constexpr (kJson) out_.json_integer(number);
      else out_.i64(number);
      return Scalar::Written;
    }
    if (type == &PyFloat_Type) {
      if constexpr (kJson) out_.json_f64(PyFloat_AS_DOUBLE(value));
      else out_.f64(PyFloat_AS_DOUBLE(value));
      return Scalar::Written;
    }
    if (type == &PyBool_Type) {
      if constexpr (kJson) out_.json_literal(value == Py_True ? "true" : "false");
      else out_.boolean(value == Py_True);
      return Scalar::Written;
    }
    if (value == Py_None) {
      if constexpr (kJson) out_.json_literal("null");
      else out_.nil();
      return Scalar::Written;
    }
    return Scalar::Other;
  }

  // Everything scalar() leaves: wide ints, dicts, lists and the rest.
  [[gnu::noinline]] py::Result<void> other(PyObject* value, int depth) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (number == -1 && PyErr_Occurred()) return py::raised();
      if (overflow != 0) return fallback(value, depth);  // a float only when one holds it exactly
      if constexpr (kJson) out_.json_integer(number);
      else out_.i64(number);
      return {};
    }
    if (type == &PyDict_Type) return dict(value, depth);
    if (type == &PyList_Type) return list(value, depth);
    return fallback(value, depth);
  }

  // An array of records; each item must be a dict.
  py::Result<void> records(PyObject* sequence) {
    auto items = py::Ref::checked(PySequence_Fast(sequence, "expected a sequence of dicts"));
    if (!items) return py::raised();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items->get());
    if constexpr (kJson) out_.byte('[');
    else out_.array_header(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items->get(), i);
      if (!PyDict_Check(item)) return std::unexpected(py::not_an_instance(item, "dict"));
      if constexpr (kJson) {
        if (i != 0) out_.byte(',');
      }
      if (!dict(item, 0)) return py::raised();
      // The first record tells the size of the rest: room for them at once
      // and a quarter more, rather than doubling (and copying) the buffer as
      // it fills. Room that stays unwritten is never touched.
      if (i == 0 && n > 1) out_.room((out_.size() + out_.size() / 4) * static_cast<std::size_t>(n));
    }
    if constexpr (kJson) out_.byte(']');
    return {};
  }

  std::string take() { return out_.take(); }

 private:
  enum class Entries { Written, Failed, SameText };

  Entries entries(PyObject* dict, int depth) {
    Nesting nesting;
    if (!nesting.enter_towards_server(depth, TooDeep::ValueError)) return Entries::Failed;
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if constexpr (kJson) out_.byte('{');
    else out_.map_header(static_cast<std::size_t>(size));
    Py_ssize_t position = 0, seen = 0;
    PyObject *key, *value;
    bool texts_checked = false;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) {
        if (!PyUnicode_Check(key)) return (py::not_an_instance(key, "str"), Entries::Failed);
        if (!texts_checked) {
          texts_checked = true;
          if (texts_repeat(dict)) return Entries::SameText;
        }
      }
      if (!name(key, seen == 0)) return Entries::Failed;
      // Both held for the call when it can run the value's own code, which
      // may change the dict; writing str, int, float, bool or None cannot
      // (an int too wide for scalar() runs none either).
      const Scalar written = scalar(value);
      if (written == Scalar::Failed) return Entries::Failed;
      if (written == Scalar::Other) {
        Py_INCREF(key);
        Py_INCREF(value);
        const bool done = other(value, depth + 1).has_value();
        Py_DECREF(key);
        Py_DECREF(value);
        if (!done) return Entries::Failed;
      }
      ++seen;
      if (PyDict_GET_SIZE(dict) != size) return (py::runtime_error("dictionary changed size during iteration"), Entries::Failed);
    }
    if (seen != size) return (py::runtime_error("dictionary keys changed during iteration"), Entries::Failed);
    if constexpr (kJson) out_.byte('}');
    return Entries::Written;
  }

  // True when two str keys have the same UTF-8 text, or when a text cannot
  // be had (the record path then reports it). Runs no Python code.
  static bool texts_repeat(PyObject* dict) {
    std::vector<std::string_view> texts;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) continue;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) {
        PyErr_Clear();
        return true;
      }
      texts.emplace_back(text, static_cast<std::size_t>(size));
    }
    std::sort(texts.begin(), texts.end());
    return std::adjacent_find(texts.begin(), texts.end()) != texts.end();
  }

  // The separator before a field and its name.
  bool name(PyObject* key, bool first) {
    if (PyUnicode_CheckExact(key)) {
      bool failed = false;
      if (auto form = forms_.find(key, W, failed)) {
        if constexpr (kJson) out_.comma_and_small(!first, form->bytes, form->size);
        else out_.append_small(form->bytes, form->size);
        return true;
      }
      if (failed) return false;
    }
    if constexpr (kJson) {
      if (!first) out_.byte(',');
    }
    Py_ssize_t size = 0;
    const char* name = utf8_of(key, size);
    if (name == nullptr) return false;
    const std::string_view text(name, static_cast<std::size_t>(size));
    if constexpr (kJson) {
      out_.json_string(text);
      out_.byte(':');
    } else {
      out_.str(text);
    }
    return true;
  }

  // Text that cannot be UTF-8 (a lone surrogate) is no field value at all.
  py::Result<void> text(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = utf8_of(str, size);
    if (data == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return py::raised();
      PyErr_Clear();
      return unsupported(str);
    }
    if constexpr (kJson) out_.json_string(std::string_view(data, static_cast<std::size_t>(size)));
    else out_.str(std::string_view(data, static_cast<std::size_t>(size)));
    return {};
  }

  // The size is read again each round: an item's own code may change the list.
  py::Result<void> list(PyObject* list, int depth) {
    Nesting nesting;
    if (!nesting.enter_towards_server(depth, TooDeep::ValueError)) return py::raised();
    const std::size_t header = out_.size();
    const auto announced = static_cast<std::size_t>(PyList_GET_SIZE(list));
    if constexpr (kJson) out_.byte('[');
    else out_.array_header(announced);
    Py_ssize_t i = 0;
    for (; i < PyList_GET_SIZE(list); ++i) {
      if constexpr (kJson) {
        if (i != 0) out_.byte(',');
      }
      PyObject* item = Py_NewRef(PyList_GET_ITEM(list, i));
      const bool written = value(item, depth + 1).has_value();
      Py_DECREF(item);
      if (!written) return py::raised();
    }
    if constexpr (kJson) out_.byte(']');
    else if (static_cast<std::size_t>(i) != announced) out_.recount_array(header, announced, static_cast<std::size_t>(i));
    return {};
  }

  // Through the record: the conversion's rules, then the record writer's bytes.
  py::Result<void> fallback(PyObject* value, int depth) {
    ran_code_ = true;
    auto field = field_at_depth(value, depth);
    if (!field) return py::raised();
    std::string bytes;
    if constexpr (kJson) {
      codec::write_json(bytes, *field);
    } else {
      auto written = codec::write_msgpack(bytes, *field, codec::MsgpackLayout::Compact);
      if (!written) return std::unexpected(py::value_error(written.error().message));
    }
    out_.append(bytes);
    return {};
  }

  codec::PackBuffer out_;
  KeyForms& forms_ = key_forms();
  bool ran_code_ = false;  // a value of the dict being written went through the record path
};

template <Wire W>
py::Result<std::string> record_bytes(PyObject* dict) {
  if (!PyDict_Check(dict)) return std::unexpected(py::not_an_instance(dict, "dict"));
  RecordWriter<W> writer(256);
  if (!writer.dict(dict, 0)) return py::raised();
  return writer.take();
}

template <Wire W>
py::Result<std::string> records_bytes(PyObject* sequence) {
  const Py_ssize_t n = PyObject_Length(sequence);
  RecordWriter<W> writer(256);
  if (n < 0) PyErr_Clear();  // PySequence_Fast reports what is wrong with it
  if (!writer.records(sequence)) return py::raised();
  return writer.take();
}

}  // namespace

py::Result<std::string> dict_to_record_bytes(PyObject* dict, Wire wire) {
  return wire == Wire::Json ? record_bytes<Wire::Json>(dict) : record_bytes<Wire::Msgpack>(dict);
}

py::Result<std::string> dicts_to_records_bytes(PyObject* sequence, Wire wire) {
  return wire == Wire::Json ? records_bytes<Wire::Json>(sequence) : records_bytes<Wire::Msgpack>(sequence);
}

}  // namespace marlune::python
