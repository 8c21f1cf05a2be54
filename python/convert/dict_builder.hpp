// Dicts built field by field, keys in the order the caller puts them: the
// reply dicts whose key order is part of what the caller sees.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "codec/json_value.hpp"
#include "convert/convert.hpp"
#include "py/core.hpp"

namespace marlune::python {

// A dict filled key by key in the order the caller gives; the first failure
// sticks and later puts do nothing.
class OrderedDict {
 public:
  OrderedDict() : dict_(py::Ref::checked(PyDict_New())) {}

  OrderedDict& put(const char* key, py::Result<py::Ref> value) {
    if (!dict_) return *this;
    if (!value || PyDict_SetItemString(dict_->get(), key, value->get()) < 0) dict_ = py::raised();
    return *this;
  }
  OrderedDict& text(const char* key, const std::string& value) { return put(key, py::new_str(value)); }
  OrderedDict& json(const char* key, const json::Value& value) { return put(key, json_to_pydict(value)); }
  // The optional forms put nothing when the event lacks the value.
  OrderedDict& json_if(const char* key, const std::optional<json::Value>& value) {
    return value ? json(key, *value) : *this;
  }
  // Counts, sizes and times: unsigned values.
  template <class N>
  OrderedDict& number(const char* key, N value) {
    return put(key, py::Ref::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value))));
  }
  template <class N>
  OrderedDict& number_if(const char* key, const std::optional<N>& value) {
    return value ? number(key, *value) : *this;
  }
  OrderedDict& text_if(const char* key, const std::optional<std::string>& value) {
    return value ? text(key, *value) : *this;
  }

  py::Result<py::Ref> take() { return std::move(dict_); }

 private:
  py::Result<py::Ref> dict_;
};

}  // namespace marlune::python
