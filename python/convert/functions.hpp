// Stored functions between Python and the core: definitions and run
// parameters towards the server (at the call, so a bad value raises there),
// run results back (on the loop thread). GIL held throughout.
#pragma once

#include <string>

#include "codec/json_value.hpp"
#include "model/field_type.hpp"
#include "py/core.hpp"

namespace marlune::functions {
struct FunctionStats;
}

namespace marlune::python {

// A definition dict as compact JSON text. Its shape is judged later, by the
// body that reads it as a function, so that a misshapen definition fails when
// awaited; here only values with no JSON form are refused.
py::Result<std::string> definition_text(PyObject* dict);

// The parameters of a run, by name. Integers keep their exact value: one that
// a parameter can only hold as a float is refused unless that float is exact.
py::Result<types::Record> function_params(PyObject* dict);

// Unsigned 128-bit counts (a run's milliseconds) as exact ints.
py::Result<py::Ref> u128_to_py(unsigned __int128 value);

// {"records": [dict, ...], "stats": {...}}: the run's records as their JSON
// value (written on a worker, off the GIL), stats with its keys sorted and
// every time exact, whatever its size.
py::Result<py::Ref> function_result_to_dict(const json::Value& records, const functions::FunctionStats& stats);

}  // namespace marlune::python
