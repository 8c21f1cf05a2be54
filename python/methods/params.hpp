// Parameters that several families of Client's rows share, so that a row of
// one family reads its arguments exactly as the same argument of another.
#pragma once

#include "py/methods.hpp"

namespace marlune::python::row_params {

using namespace py::kind;

inline constexpr auto collection = py::param<Text>("collection");
inline constexpr auto id = py::param<Text>("id");
inline constexpr auto bypass_ripple = py::param<Optional<Flag>>("bypass_ripple");
inline constexpr auto bypass_cache = py::param<Optional<Flag>>("bypass_cache");
inline constexpr auto transaction_id = py::param<Optional<Text>>("transaction_id");

}  // namespace marlune::python::row_params
