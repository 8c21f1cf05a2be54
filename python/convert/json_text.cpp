// A find answer's JSON text straight to Python objects, in one pass on the
// event loop's thread: no records are built, held or freed in between. Each
// value becomes what its record field would have become (an integer beyond the
// signed 64-bit range is a float, a repeated key keeps its first place and its
// last value), and the errors are the record reader's own.
#include <limits>

#include "codec/json_reader.hpp"
#include "convert/convert.hpp"
#include "convert/support.hpp"

namespace marlune::python {

using py::Ref;

namespace {

using codec::Kind;
using codec::Token;
using Failure = std::variant<py::Raised, codec::Error>;
using Built = std::expected<Ref, Failure>;

std::unexpected<Failure> python_failure() { return std::unexpected(Failure(py::Raised{})); }
std::unexpected<Failure> reader_failure(codec::Error error) { return std::unexpected(Failure(std::move(error))); }

Built checked(PyObject* object) {
  if (object == nullptr) return python_failure();
  return Ref::steal(object);
}

class TextToPython {
 public:
  explicit TextToPython(std::string_view text) : cursor_(text) {}

  Built records() {
    auto first = cursor_.next();
    if (!first) return reader_failure(std::move(first.error()));
    if (first->kind != Kind::Array) return reader_failure(cursor_.error(codec::invalid_type(*first, "a sequence")));
    auto list = checked(PyList_New(0));
    if (!list) return list;
    for (;;) {
      auto more = cursor_.more();
      if (!more) return reader_failure(std::move(more.error()));
      if (!*more) break;
      auto item = cursor_.next();
      if (!item) return reader_failure(std::move(item.error()));
      if (item->kind != Kind::Map) return reader_failure(cursor_.error(codec::invalid_type(*item, "a map")));
      auto dict = object(0);
      if (!dict) return dict;
      if (PyList_Append(list->get(), dict->get()) < 0) return python_failure();
    }
    if (auto end = cursor_.finish(); !end) return reader_failure(std::move(end.error()));
    return list;
  }

 private:
  // The entries of an opened object.
  Built object(int depth) {
    Nesting nesting;
    if (!nesting.enter_towards_python(depth)) return python_failure();
    auto dict = checked(PyDict_New());
    if (!dict) return dict;
    for (;;) {
      auto more = cursor_.more();
      if (!more) return reader_failure(std::move(more.error()));
      if (!*more) return dict;
      auto key_token = cursor_.next();
      if (!key_token) return reader_failure(std::move(key_token.error()));
      auto key = field_name(key_token->text);
      if (!key) return python_failure();
      auto value_token = cursor_.next();
      if (!value_token) return reader_failure(std::move(value_token.error()));
      auto item = value(*value_token, depth + 1);
      if (!item) return item;
      if (PyDict_SetItem(dict->get(), key->get(), item->get()) < 0) return python_failure();
    }
  }

  Built array(int depth) {
    Nesting nesting;
    if (!nesting.enter_towards_python(depth)) return python_failure();
    auto list = checked(PyList_New(0));
    if (!list) return list;
    for (;;) {
      auto more = cursor_.more();
      if (!more) return reader_failure(std::move(more.error()));
      if (!*more) return list;
      auto token = cursor_.next();
      if (!token) return reader_failure(std::move(token.error()));
      auto item = value(*token, depth + 1);
      if (!item) return item;
      if (PyList_Append(list->get(), item->get()) < 0) return python_failure();
    }
  }

  Built value(const Token& t, int depth) {
    switch (t.kind) {
      case Kind::String:
        return checked(PyUnicode_DecodeUTF8(t.text.data(), static_cast<Py_ssize_t>(t.text.size()), nullptr));
      case Kind::UInt:
        // As a record field: an integer that fits signed 64 bits, else the nearest float.
        if (t.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return checked(PyLong_FromLongLong(static_cast<long long>(t.u)));
        return checked(PyFloat_FromDouble(static_cast<double>(t.u)));
      case Kind::Int: return checked(PyLong_FromLongLong(t.i));
      case Kind::Float: return checked(PyFloat_FromDouble(t.f));
      case Kind::Bool: return Ref::borrow(t.boolean ? Py_True : Py_False);
      case Kind::Null: return Ref::borrow(Py_None);
      case Kind::Map: return object(depth);
      case Kind::Array: return array(depth);
      case Kind::Bytes:
      case Kind::Ext: break;  // JSON text has neither
    }
    return reader_failure(cursor_.error("data did not match any variant of untagged enum FieldType"));
  }

  codec::JsonTextCursor cursor_;
};

}  // namespace

std::expected<Ref, std::variant<py::Raised, codec::Error>> json_records_to_python(std::string_view text) {
  return TextToPython(text).records();
}

}  // namespace marlune::python
