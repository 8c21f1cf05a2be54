/*
 * Carries stored-function data between Python and the core: definition dicts become JSON text, run
 * parameters become a record, and run results with their statistics come back as dicts.
 * function_params builds the JSON value first and walks it with refuse_rounded_integers before
 * making the record. Stats dicts go through OrderedDict, and their 128-bit times go through
 * u128_to_py so they stay exact.
 */
#include "convert/functions.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "convert/convert.hpp"
#include "convert/dict_builder.hpp"
#include "functions/user_function.hpp"

namespace marlune::python {

using py::Ref;

namespace {

constexpr std::uint64_t kLargestSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A parameter holds an integer in 64 signed bits; anything above becomes a
// float on the way in. That is only allowed when the float is the same
// number, the rule every other value sent to the server follows.
py::Result<void> refuse_rounded_integers(const json::Value& value) {
  // Only unsigned values above the signed 64-bit maximum are checked, and only an OverflowError
  // fails the check. For example, 2^63 is exactly a float and passes, while 2^63+1 is not and
  // raises.
  if (value.is_u64() && value.as_u64() > kLargestSigned) {
    auto integer = Ref::checked(PyLong_FromUnsignedLongLong(value.as_u64()));
    if (!integer || !exact_float_of_int(integer->get(), ExactDigits::Str)) return py::raised();
    return {};
  }
  // Recurses into arrays and objects so nested integers meet the same rule; the first failure ends
  // the walk with its exception pending.
  if (value.is_array()) {
    for (const json::Value& item : value.as_array())
      if (!refuse_rounded_integers(item)) return py::raised();
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.as_object())
      if (!refuse_rounded_integers(member)) return py::raised();
  }
  return {};
}

py::Result<Ref> stage_stats_to_list(const std::vector<functions::StageStats>& stages) {
  auto list = Ref::checked(PyList_New(0));
  if (!list) return py::raised();
  for (const functions::StageStats& stage : stages) {
    // Keys are put in alphabetical order, as in stats_to_dict, so a new key must go in at its
    // sorted place.
    auto dict = OrderedDict()
                    .put("execution_time_ms", u128_to_py(stage.execution_time_ms.value))
                    .number("input_count", stage.input_count.value)
                    .number("output_count", stage.output_count.value)
                    .text("stage", stage.stage)
                    .take();
    if (!dict || PyList_Append(list->get(), dict->get()) < 0) return py::raised();
  }
  return list;
}

py::Result<Ref> stats_to_dict(const functions::FunctionStats& stats) {
  return OrderedDict()
      .put("execution_time_ms", u128_to_py(stats.execution_time_ms.value))
      .number("input_count", stats.input_count.value)
      .number("output_count", stats.output_count.value)
      .put("stage_stats", stage_stats_to_list(stats.stage_stats))
      .number("stages_executed", stats.stages_executed.value)
      .take();
}

}  // namespace

py::Result<std::string> definition_text(PyObject* dict) {
  auto value = pydict_to_json(dict);
  if (!value) return py::raised();
  return json::to_string(*value);
}

py::Result<types::Record> function_params(PyObject* dict) {
  auto value = pydict_to_json(dict);
  if (!value || !refuse_rounded_integers(*value)) return py::raised();
  auto params = codec::from_value<types::Record>(*value);
  if (!params) return std::unexpected(py::value_error("Failed to convert to FieldType map: " + params.error().to_string()));
  return std::move(*params);
}

py::Result<Ref> u128_to_py(unsigned __int128 value) {
  constexpr auto kLow = std::numeric_limits<std::uint64_t>::max();
  // Values up to 2^64-1 take one call; larger ones become (high << 64) | low in Python ints. For
  // example, 2^64+5 gives high 1 and low 5, so 18446744073709551616 | 5 = 18446744073709551621.
  if (value <= kLow) return Ref::checked(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(value)));
  auto high = Ref::checked(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(value >> 64)));
  auto low = Ref::checked(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(value & kLow)));
  auto bits = Ref::checked(PyLong_FromLong(64));
  if (!high || !low || !bits) return py::raised();
  auto shifted = Ref::checked(PyNumber_Lshift(high->get(), bits->get()));
  if (!shifted) return py::raised();
  return Ref::checked(PyNumber_Or(shifted->get(), low->get()));
}

py::Result<Ref> function_result_to_dict(const json::Value& records, const functions::FunctionStats& stats) {
  return OrderedDict().put("records", json_to_pydict(records)).put("stats", stats_to_dict(stats)).take();
}

}  // namespace marlune::python
