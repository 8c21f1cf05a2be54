// The last step of every body: a core result becomes an Outcome, to be turned
// into a Python object on the loop thread. The values are moved into the
// outcome, so the conversion reads them once, straight from the core result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "client/client.hpp"
#include "codec/json_to_msgpack.hpp"
#include "codec/json_value.hpp"
#include "convert/convert.hpp"
#include "transport/error.hpp"
#include "model/field_type.hpp"

namespace marlune::python {

// The error step: RateLimitError, or RuntimeError "{context}: {error}".
inline Outcome failed(std::string_view context, const error::Error& error) { return Outcome(map_client_err(context, error)); }

inline Outcome text_result(std::string text) {
  return Outcome([text = std::move(text)]() -> PyObject* {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

inline Outcome flag_result(bool value) {
  return Outcome([value]() -> PyObject* { return PyBool_FromLong(value); });
}

inline Outcome count_result(std::uint64_t value) {
  return Outcome([value]() -> PyObject* { return PyLong_FromUnsignedLongLong(value); });
}

inline Outcome record_result(types::Record record) {
  return Outcome([record = std::move(record)]() -> PyObject* {
    auto dict = record_to_dict(record);
    return dict ? dict->release() : nullptr;
  });
}

// A list of dicts in the order received; the first record that cannot be
// converted fails the whole result.
// Pauses the cyclic garbage collector while a large answer becomes Python
// objects: the thousands of new dicts would otherwise trigger collections that
// scan them again and again, although none of them can be part of a cycle yet.
class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

inline Outcome records_result(std::vector<types::Record> records) {
  return Outcome([records = std::move(records)]() -> PyObject* {
    GcPause pause;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto dict = record_to_dict(records[i]);
      if (!dict) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), dict->release());
    }
    return list;
  });
}

// A find answer's JSON text. Read here, on the worker, into MessagePack (the
// text is freed on the thread that received it), so that the loop thread only
// builds the list of dicts from it, at known sizes. A text that is not a list
// of records stays text and fails on the loop thread as its decoding would
// have in the transport, under the method's context text.
// The lease of the answer's bytes goes with them, given back once the loop
// thread has built the list and dropped them.
inline Outcome records_text_result(std::string_view context, std::string text, net::BodyLease lease = {}) {
  if (auto packed = codec::json_records_to_msgpack(text)) {
    std::string().swap(text);
    return Outcome([packed = std::move(*packed), lease = std::move(lease)]() -> PyObject* {
      GcPause pause;
      auto list = msgpack_records_to_python(packed);
      if (list) return list->release();
      // The bytes came from a valid list of records: only the interpreter can fail.
      if (const auto* error = std::get_if<codec::Error>(&list.error())) py::runtime_error(error->to_string());
      return nullptr;
    });
  }
  return Outcome([context, text = std::move(text), lease = std::move(lease)]() -> PyObject* {
    GcPause pause;
    auto list = json_records_to_python(text);
    if (list) return list->release();
    if (const auto* error = std::get_if<codec::Error>(&list.error()))
      map_client_err(context, error::parse_failure(error::json_decode_error(*error), text)).raise();
    return nullptr;
  });
}

inline Outcome json_result(json::Value value) {
  return Outcome([value = std::move(value)]() -> PyObject* {
    auto object = json_to_pydict(value);
    return object ? object->release() : nullptr;
  });
}

// A list of str, in the server's order.
Outcome names_result(std::vector<std::string> names);
py::Result<py::Ref> names_to_list(const std::vector<std::string>& names);

// The server's (key, flag) pairs, in its order and number: they say what it
// did, whatever was asked.
Outcome key_flags_result(client::KeyFlags pairs);

// A list of dicts, one per JSON value, in the order received.
Outcome json_list_result(std::vector<json::Value> values);

// Records in their JSON form (a date-time stays the text the record writer
// gives it), as the search conveniences have always answered.
Outcome records_as_json_result(const client::Records& records);

// A stored value comes back as its compact JSON text under "value", so the
// caller sees exactly what the store holds, whatever its JSON type.
Outcome kv_value_result(json::Value value);

// {'state', 'operations_count'}, each key present only when the server's
// answer gives it in the expected kind.
Outcome transaction_status_result(json::Value answer);

}  // namespace marlune::python
