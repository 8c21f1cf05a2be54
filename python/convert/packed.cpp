// MessagePack bytes of a list of records straight to Python objects, in one
// pass and with the sizes the headers state: lists and dicts are made at their
// final size, ASCII text is copied into its str without decoding, field names
// come from the shared cache. The same builder serves MessagePack answers and
// the MessagePack that JSON answers are turned into on a worker thread.
//
// Only the plain forms are taken here. Anything else answers NotTaken, and the
// caller reads the bytes through the record reader, whose result or error is
// the one to give; so this path never has to copy the reader's rules for
// bin, ext, odd keys or broken bytes, only never accept what it refuses.
#include <bit>
#include <cstring>
#include <limits>

#include "codec/error.hpp"
#include "codec/msgpack.hpp"
#include "codec/io.hpp"
#include "model/field_type.hpp"
#include "convert/convert.hpp"
#include "convert/support.hpp"

namespace marlune::python {

namespace {

// Words read whole, the last one overlapping the one before, so that short
// texts (most names and values) take two or three loads and no byte loop.
bool ascii(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto load8 = [](const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
  };
  auto load4 = [](const unsigned char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return std::uint64_t{word};
  };
  std::uint64_t seen = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) seen |= load8(p + i);
    seen |= load8(p + n - 8);
  } else if (n >= 4) {
    seen = load4(p) | load4(p + n - 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) seen |= p[i];
  }
  return (seen & kHigh) == 0;
}

class PackedToPython {
 public:
  explicit PackedToPython(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  // A new list, or nullptr: not_taken() or a Python exception is pending.
  PyObject* records() {
    std::uint32_t count;
    if (!array_head(count)) return refuse();
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t fields;
      PyObject* dict = map_head(fields) ? map(fields, 1) : refuse();
      if (dict == nullptr) return drop(list);
      PyList_SET_ITEM(list, i, dict);
    }
    if (p_ != end_) return drop(refuse(list));
    return list;
  }

  bool not_taken() const { return not_taken_; }

 private:
  PyObject* refuse(PyObject* partial = nullptr) {
    not_taken_ = true;
    return drop(partial);
  }
  static PyObject* drop(PyObject* partial) {
    Py_XDECREF(partial);
    return nullptr;
  }

  // `width` bytes, most significant first; false when fewer are left.
  bool big_endian(unsigned width, std::uint64_t& out) {
    if (static_cast<std::size_t>(end_ - p_) < width) return false;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | p_[i];
    p_ += width;
    out = value;
    return true;
  }

  // A container's length, bounded by the bytes left (each item takes at least
  // one), so a hostile header allocates nothing.
  bool container_head(unsigned char fix_base, unsigned char tag16, unsigned char tag32, unsigned per_item,
                      std::uint32_t& count) {
    if (p_ == end_) return false;
    const unsigned char lead = *p_;
    std::uint64_t n;
    if ((lead & 0xf0) == fix_base) {
      ++p_;
      n = lead & 0x0f;
    } else if (lead == tag16 || lead == tag32) {
      ++p_;
      if (!big_endian(lead == tag16 ? 2 : 4, n)) return false;
    } else {
      return false;
    }
    if (n * per_item > static_cast<std::uint64_t>(end_ - p_)) return false;
    count = static_cast<std::uint32_t>(n);
    return true;
  }
  bool array_head(std::uint32_t& count) { return container_head(0x90, 0xdc, 0xdd, 1, count); }
  bool map_head(std::uint32_t& count) { return container_head(0x80, 0xde, 0xdf, 2, count); }

  // The bytes of a str; false for any other form or when cut short.
  bool str_head(std::string_view& text) {
    if (p_ == end_) return false;
    const unsigned char lead = *p_++;
    std::uint64_t n;
    if ((lead & 0xe0) == 0xa0) {
      n = lead & 0x1f;
    } else if (lead >= 0xd9 && lead <= 0xdb) {
      if (!big_endian(1u << (lead - 0xd9), n)) return false;
    } else {
      return false;
    }
    if (n > static_cast<std::uint64_t>(end_ - p_)) return false;
    text = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  PyObject* text(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (ascii(data, bytes.size())) {
      PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
      if (str != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(str), data, bytes.size());
      return str;
    }
    PyObject* str = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (str == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();  // not UTF-8: the record reader decides what it is
      return refuse();
    }
    return str;
  }

  // `depth` counts the containers around this one, the top list included.
  PyObject* map(std::uint32_t count, int depth) {
    if (depth >= static_cast<int>(codec::kMaxDepth)) return refuse();
    Nesting nesting;
    if (!nesting.enter_towards_python(depth)) return nullptr;
    PyObject* dict = _PyDict_NewPresized(count);
    if (dict == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view name;
      if (!str_head(name)) return refuse(dict);
      Name* const last = depth == 1 && i < kNames ? &names_[i] : nullptr;
      const bool known = last != nullptr && last->holds(name);
      if (!known && !ascii(reinterpret_cast<const unsigned char*>(name.data()), name.size()) &&
          !codec::valid_utf8(name))
        return refuse(dict);
      PyObject* item = value(depth + 1);
      if (item == nullptr) return drop(dict);
      // Looked up after the value, whose own maps use the cache too: the
      // borrowed key is stored before anything else can evict it.
      PyObject* key = known ? last->key : cached_field_name(name);
      if (!known && last != nullptr && key != nullptr) last->keep(name, key);
      const int stored = key == nullptr ? -1 : PyDict_SetItem(dict, key, item);
      Py_DECREF(item);
      if (stored < 0) return drop(dict);
    }
    return dict;
  }

  PyObject* array(std::uint32_t count, int depth) {
    if (depth >= static_cast<int>(codec::kMaxDepth)) return refuse();
    Nesting nesting;
    if (!nesting.enter_towards_python(depth)) return nullptr;
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
      PyObject* item = value(depth + 1);
      if (item == nullptr) return drop(list);
      PyList_SET_ITEM(list, i, item);
    }
    return list;
  }

  // As a record field: an integer that fits signed 64 bits, else the nearest float.
  static PyObject* unsigned_integer(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return PyLong_FromLongLong(static_cast<long long>(u));
    return PyFloat_FromDouble(static_cast<double>(u));
  }

  static PyObject* signed_integer(std::uint64_t bits, unsigned width) {
    const unsigned shift = 64 - 8 * width;
    const auto value = static_cast<std::int64_t>(bits << shift) >> shift;
    return PyLong_FromLongLong(value);
  }

  PyObject* value(int depth) {
    if (p_ == end_) return refuse();
    const unsigned char lead = *p_;
    if (lead <= 0x7f) {
      ++p_;
      return PyLong_FromLong(lead);
    }
    if (lead >= 0xe0) {
      ++p_;
      return PyLong_FromLong(static_cast<signed char>(lead));
    }
    std::uint32_t count;
    if (lead <= 0x8f || lead == 0xde || lead == 0xdf) return map_head(count) ? map(count, depth) : refuse();
    if (lead <= 0x9f || lead == 0xdc || lead == 0xdd) return array_head(count) ? array(count, depth) : refuse();
    if (lead <= 0xbf || (lead >= 0xd9 && lead <= 0xdb)) {
      std::string_view bytes;
      return str_head(bytes) ? text(bytes) : refuse();
    }
    ++p_;
    std::uint64_t bits;
    switch (lead) {
      case 0xc0: return Py_NewRef(Py_None);
      case 0xc2: return Py_NewRef(Py_False);
      case 0xc3: return Py_NewRef(Py_True);
      case 0xca:
        if (!big_endian(4, bits)) return refuse();
        return PyFloat_FromDouble(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
      case 0xcb:
        if (!big_endian(8, bits)) return refuse();
        return PyFloat_FromDouble(std::bit_cast<double>(bits));
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        const unsigned width = 1u << (lead - 0xcc);
        if (!big_endian(width, bits)) return refuse();
        return unsigned_integer(bits);
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const unsigned width = 1u << (lead - 0xd0);
        if (!big_endian(width, bits)) return refuse();
        return signed_integer(bits, width);
      }
      default: return refuse();  // bin, ext and the reserved byte: the record reader's to judge
    }
  }

  // The names of the last record's fields by place: records of one list
  // mostly name the same fields in the same order, so a name is compared
  // with the one at its place in the record before, and the cache (a hash
  // and a lookup) is asked only when they differ. Each key is held.
  struct Name {
    std::string_view text;  // in the bytes being read
    PyObject* key = nullptr;
    bool holds(std::string_view name) const {
      return key != nullptr && text.size() == name.size() && std::memcmp(text.data(), name.data(), name.size()) == 0;
    }
    void keep(std::string_view name, PyObject* new_key) {
      Py_INCREF(new_key);
      Py_XDECREF(key);
      key = new_key;
      text = name;
    }
  };
  static constexpr std::uint32_t kNames = 32;

  const unsigned char* p_;
  const unsigned char* const end_;
  bool not_taken_ = false;
  Name names_[kNames];

 public:
  ~PackedToPython() {
    for (Name& name : names_) Py_XDECREF(name.key);
  }
  PackedToPython(const PackedToPython&) = delete;
  PackedToPython& operator=(const PackedToPython&) = delete;
};

}  // namespace

std::expected<py::Ref, std::variant<py::Raised, NotTaken>> packed_records_to_python(std::string_view bytes) {
  PackedToPython reader(bytes);
  PyObject* list = reader.records();
  if (list != nullptr) return py::Ref::steal(list);
  if (reader.not_taken()) return std::unexpected(NotTaken{});
  return std::unexpected(py::Raised{});
}

std::expected<py::Ref, std::variant<py::Raised, codec::Error>> msgpack_records_to_python(std::string_view bytes) {
  using Failure = std::variant<py::Raised, codec::Error>;
  auto fast = packed_records_to_python(bytes);
  if (fast) return std::move(*fast);
  if (std::holds_alternative<py::Raised>(fast.error())) return std::unexpected(Failure(py::Raised{}));
  auto records = codec::from_msgpack<std::vector<types::Record>>(bytes);
  if (!records) return std::unexpected(Failure(std::move(records.error())));
  auto list = py::Ref::checked(PyList_New(static_cast<Py_ssize_t>(records->size())));
  if (!list) return std::unexpected(Failure(py::Raised{}));
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto dict = record_to_dict((*records)[i]);
    if (!dict) return std::unexpected(Failure(py::Raised{}));
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), dict->release());
  }
  return list;
}

}  // namespace marlune::python
