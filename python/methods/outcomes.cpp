// The result shapes shared by the families of Client's rows.
#include "methods/outcomes.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/io.hpp"
#include "py/methods.hpp"

namespace marlune::python {

using py::Ref;

namespace {

// Reads a JSON integer as int64. An i64 comes back as it is, and a u64 only when it is at most
// INT64_MAX (9223372036854775807). A larger u64, or any value that is not an integer, gives
// nullopt, so the caller leaves the key out instead of storing a wrapped negative count.
std::optional<std::int64_t> signed_integer(const json::Value& value) {
  if (value.is_i64()) return value.as_i64();
  if (value.is_u64() && value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.as_u64());
  return std::nullopt;
}

}  // namespace

// Builds a new list by appending one str per name, in the vector's order. The first str that
// cannot be made, or an append that fails, returns raised() with the Python error that call left.
py::Result<Ref> names_to_list(const std::vector<std::string>& names) {
  auto list = Ref::checked(PyList_New(0));
  if (!list) return py::raised();
  for (const std::string& name : names) {
    auto text = py::new_str(name);
    if (!text || PyList_Append(list->get(), text->get()) < 0) return py::raised();
  }
  return list;
}

// The names move into the closure, and the list is built only when the outcome runs. A failure
// returns nullptr, which leaves the pending Python error to be raised.
Outcome names_result(std::vector<std::string> names) {
  return Outcome([names = std::move(names)]() -> PyObject* {
    auto list = names_to_list(names);
    return list ? list->release() : nullptr;
  });
}

// Each pair becomes a (str, bool) tuple. PyTuple_Pack takes its own references to the str and to
// Py_True or Py_False, so the shared bools need no extra incref.
Outcome key_flags_result(client::KeyFlags pairs) {
  return Outcome([pairs = std::move(pairs)]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [key, flag] : pairs) {
      auto text = py::new_str(key);
      if (!text) return nullptr;
      Ref pair = Ref::steal(PyTuple_Pack(2, text->get(), flag ? Py_True : Py_False));
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// Each value goes through json_to_pydict, so an element need not be an object. One value that
// fails to convert fails the whole list.
Outcome json_list_result(std::vector<json::Value> values) {
  return Outcome([values = std::move(values)]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const json::Value& value : values) {
      auto item = json_to_pydict(value);
      if (!item || PyList_Append(list.get(), item->get()) < 0) return nullptr;
    }
    return list.release();
  });
}

Outcome records_as_json_result(const client::Records& records) { return json_result(codec::to_value(records)); }

Outcome kv_value_result(json::Value value) {
  // The value is made into text here, when the outcome is built, so the closure holds only the
  // string. For example, a stored 3 becomes {'value': '3'}.
  return Outcome([text = json::to_string(value)]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    auto item = py::new_str(text);
    if (!item || PyDict_SetItemString(dict.get(), "value", item->get()) < 0) return nullptr;
    return dict.release();
  });
}

// The answer is read before the closure is built, and only the two optional fields are kept. For
// example, {"state": 5, "operations_count": 7} gives {'operations_count': 7}, and an answer that
// is not an object gives {}.
Outcome transaction_status_result(json::Value answer) {
  std::optional<std::string> state;
  std::optional<std::int64_t> operations;
  if (answer.is_object()) {
    const json::Object& object = answer.as_object();
    if (const json::Value* v = object.find("state"); v != nullptr && v->is_string()) state = v->as_string();
    if (const json::Value* v = object.find("operations_count"); v != nullptr) operations = signed_integer(*v);
  }
  return Outcome([state = std::move(state), operations]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    if (state) {
      auto text = py::new_str(*state);
      if (!text || PyDict_SetItemString(dict.get(), "state", text->get()) < 0) return nullptr;
    }
    if (operations) {
      Ref count = Ref::steal(PyLong_FromLongLong(*operations));
      if (!count || PyDict_SetItemString(dict.get(), "operations_count", count.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

}  // namespace marlune::python
