/*
 * Converts the arguments of Python-callable functions into C++ values and builds their signature
 * text. `match_arguments` runs first: it sorts vectorcall positional and keyword arguments into
 * one borrowed slot per parameter and raises the interpreter-style TypeErrors. Each kind's
 * `extract` then converts one slot. It returns `raised()` when a Python exception is already
 * pending, or `std::unexpected` carrying a new one. `text_signature` renders the same parameter
 * tables as "name($self, a, b=None)".
 */
#include <cmath>
#include <limits>

#include "py/args.hpp"

namespace marlune::py {

namespace kind {

Result<std::string> Text::extract(PyObject* arg) {
  if (!PyUnicode_Check(arg)) return std::unexpected(not_an_instance(arg, "str"));
  auto text = utf8(arg);
  // A failing `utf8` leaves its exception pending, so only `raised()` is returned here.
  if (!text) return raised();
  return std::string(*text);
}

Result<bool> Flag::extract(PyObject* arg) {
  if (!PyBool_Check(arg)) return std::unexpected(not_an_instance(arg, "bool"));
  // `PyBool_Check` admits only the two bool singletons, so an identity test against Py_True gives
  // the value.
  return arg == Py_True;
}

namespace {

// The integer value of an int or of an object with __index__; the
// interpreter's TypeError for anything else (floats included).
Result<Ref> as_index(PyObject* arg) {
  // bool passes `PyLong_Check`, so True reaches the integer kinds as 1; an exact int is borrowed
  // with no new object.
  if (PyLong_Check(arg)) return Ref::borrow(arg);
  return Ref::checked(PyNumber_Index(arg));
}

}  // namespace

Result<std::uint64_t> Unsigned::extract(PyObject* arg) {
  auto index = as_index(arg);
  if (!index) return raised();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index->get());
  // -1 cast to unsigned is also the valid value 2**64-1, so it only means failure when an
  // exception is pending (a negative int or one past 64 bits raises OverflowError).
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  return static_cast<std::uint64_t>(value);
}

Result<std::uint32_t> SmallUnsigned::extract(PyObject* arg) {
  auto value = Unsigned::extract(arg);
  if (!value) return raised();
  // 4294967295 passes and 4294967296 (2**32) is refused here with OverflowError.
  if (*value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(overflow_error("int too big to convert to an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(*value);
}

Result<std::int32_t> SmallSigned::extract(PyObject* arg) {
  auto index = as_index(arg);
  if (!index) return raised();
  int overflow = 0;
  // Beyond a long long the call sets `overflow` and returns -1 without raising, so that case is
  // caught by the range test below rather than by `PyErr_Occurred`.
  const long long value = PyLong_AsLongLongAndOverflow(index->get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return raised();
  // For example, 2**31 fits a long long as 2147483648 but is above the int32 maximum, so it raises
  // OverflowError.
  if (overflow != 0 || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(overflow_error("int out of the range of a signed 32-bit integer"));
  return static_cast<std::int32_t>(value);
}

Result<double> Number::extract(PyObject* arg) {
  // An exact float is read directly with no error check; anything else goes through
  // `PyFloat_AsDouble`, where -1.0 is an error only if an exception is pending.
  if (PyFloat_CheckExact(arg)) return PyFloat_AS_DOUBLE(arg);
  const double value = PyFloat_AsDouble(arg);
  if (value == -1.0 && PyErr_Occurred()) return raised();
  return value;
}

// Narrowed only when the 32-bit float holds a finite value: narrowing beyond
// its range is undefined, and a NaN or an infinity would reach the server as
// null in place of the caller's number.
Result<float> SinglePrecision::extract(PyObject* arg) {
  auto value = Number::extract(arg);
  if (!value) return raised();
  const double wide = *value;
  if (!std::isfinite(wide)) {
    // The names match how Python prints these values, so the message shows what the caller passed.
    const char* name = std::isnan(wide) ? "nan" : wide > 0 ? "inf" : "-inf";
    return std::unexpected(value_error(concat("Out of range float values are not JSON compliant: ", name)));
  }
  // The smallest magnitude that rounds to infinity: the largest float plus half its last place.
  constexpr double kOverflow = 0x1.ffffffp127;
  // kOverflow is about 3.4028236e38, just above the float maximum 3.4028235e38. A value of 3.5e38
  // is refused, while values just under kOverflow round down to the float maximum.
  if (wide >= kOverflow || wide <= -kOverflow)
    return std::unexpected(overflow_error("float too large to convert to a 32-bit float"));
  return static_cast<float>(wide);
}

Result<Ref> Dict::extract(PyObject* arg) {
  if (!PyDict_Check(arg)) return std::unexpected(not_an_instance(arg, "dict"));
  // The Ref refers to the caller's own dict object; no copy is made.
  return Ref::borrow(arg);
}

Result<Ref> sequence_items(PyObject* arg) {
  if (PyUnicode_Check(arg)) return std::unexpected(type_error("a str is not accepted where a list of items is expected"));
  if (!PySequence_Check(arg))
    return std::unexpected(
        type_error(concat("'", type_name(arg), "' object is not a sequence (expected a list or a tuple)")));
  // A list or tuple is used as it is; any other sequence is read once into a list.
  return Ref::checked(PySequence_Fast(arg, "expected a list or a tuple"));
}

Result<void> check_tuple(PyObject* arg, std::size_t expected_length) {
  if (!PyTuple_Check(arg)) return std::unexpected(not_an_instance(arg, "tuple"));
  const auto length = static_cast<std::size_t>(PyTuple_GET_SIZE(arg));
  // The length must match exactly; a shorter or longer tuple gets a ValueError that states both
  // lengths.
  if (length != expected_length) {
    return std::unexpected(value_error("expected a tuple of length " + std::to_string(expected_length) +
                                       ", got one of length " + std::to_string(length)));
  }
  return {};
}

}  // namespace kind

namespace {

std::string callable_text(CallableName who) {
  std::string text;
  // A module function has no owner, so its text is just "name()".
  if (who.owner != nullptr) {
    text += who.owner;
    text += '.';
  }
  text += who.name;
  text += "()";
  return text;
}

// Python's own list style: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With two names this gives 'a' and 'b'; with three it gives 'a', 'b', and 'c' (the last
    // separator carries the comma).
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Keyword names come from the interpreter as str; interned ones match by identity.
bool keyword_is(PyObject* keyword, const char* name) {
  return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

}  // namespace

Result<void> match_arguments(CallableName who, std::span<const ParamInfo> params, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const std::size_t count = params.size();
  const auto positional = static_cast<std::size_t>(nargs);
  if (positional > count) {
    std::size_t required_count = 0;
    for (const auto& p : params)
      if (p.fallback.tag == Default::Tag::Required) ++required_count;
    std::string message = callable_text(who) + " takes ";
    // For example, with a required `a` and `b=None`, three arguments give "takes from 1 to 2
    // positional arguments but 3 were given".
    if (required_count == count) {
      message += std::to_string(count) + (count == 1 ? " positional argument" : " positional arguments");
    } else {
      message += "from " + std::to_string(required_count) + " to " + std::to_string(count) + " positional arguments";
    }
    message += " but " + std::to_string(positional) + (positional == 1 ? " was given" : " were given");
    return std::unexpected(type_error(message));
  }
  // `slots` must hold params.size() entries. Positional arguments fill the first slots and the
  // rest start as nullptr, which the duplicate and missing checks below rely on.
  for (std::size_t i = 0; i < count; ++i) slots[i] = i < positional ? args[i] : nullptr;

  if (kwnames != nullptr) {
    const Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < kwcount; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(keyword)) return std::unexpected(type_error(callable_text(who) + " keywords must be strings"));
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (keyword_is(keyword, params[i].name)) {
          index = i;
          break;
        }
      }
      if (PyErr_Occurred()) return raised();
      if (index == count) {
        auto name = utf8(keyword);
        if (!name) return raised();
        return std::unexpected(
            type_error(callable_text(who) + " got an unexpected keyword argument '" + std::string(*name) + "'"));
      }
      // This catches a keyword naming a parameter that was already filled, either positionally or
      // by an earlier keyword.
      if (slots[index] != nullptr) {
        return std::unexpected(type_error(callable_text(who) + " got multiple values for argument '" +
                                          params[index].name + "'"));
      }
      // Keyword values follow the `nargs` positional ones in the vectorcall array, in the same
      // order as `kwnames`.
      slots[index] = args[nargs + k];
    }
  }

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < count; ++i)
    if (slots[i] == nullptr && params[i].fallback.tag == Default::Tag::Required) missing.push_back(params[i].name);
  if (!missing.empty()) {
    std::string message = callable_text(who) + " missing " + std::to_string(missing.size()) +
                          (missing.size() == 1 ? " required positional argument: " : " required positional arguments: ");
    message += name_list(missing);
    return std::unexpected(type_error(message));
  }
  return {};
}

std::string text_signature(const char* name, bool with_self, std::span<const ParamInfo> params) {
  std::string out = name;
  out += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (with_self) {
    separate();
    // "$self" is the receiver marker in a text signature; the shown signature drops it.
    out += "$self";
  }
  for (const auto& p : params) {
    separate();
    out += p.name;
    switch (p.fallback.tag) {
      case Default::Tag::Required: break;
      case Default::Tag::None: out += "=None"; break;
      case Default::Tag::False: out += "=False"; break;
      case Default::Tag::True: out += "=True"; break;
      // For example, an Int default of 5 renders as "=5", and a Text default renders as the
      // literal in double quotes.
      case Default::Tag::Int:
        out += '=';
        out += std::to_string(p.fallback.number);
        break;
      case Default::Tag::Text:
        // Default texts are plain literals (no quotes or backslashes to escape).
        out += "=\"";
        out += p.fallback.text;
        out += '"';
        break;
    }
  }
  out += ')';
  return out;
}

}  // namespace marlune::py
