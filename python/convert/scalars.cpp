// Decimal, datetime, UUID, timedelta and the numbers that are no int or
// float, between Python and the record model. The only file that uses the
// datetime C API (its capsule pointer is per translation unit).
#include "convert/convert.hpp"  // Python.h first: datetime.h needs it
#include "convert/support.hpp"

#include <datetime.h>

#include <array>
#include <cstdint>
#include <string>

namespace marlune::python {

using py::Ref;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// A class from a standard module, looked up once. With `import_if_needed`
// false, a module nobody has imported yet gives nullptr without an error: no
// value can then be an instance of its classes.
PyObject* module_class(PyObject*& cache, const char* module, const char* name, bool import_if_needed) {
  if (cache != nullptr) return cache;
  Ref mod;
  if (import_if_needed) {
    mod = Ref::steal(PyImport_ImportModule(module));
  } else {
    Ref module_name = Ref::steal(PyUnicode_FromString(module));
    if (!module_name) return nullptr;
    mod = Ref::steal(PyImport_GetModule(module_name.get()));
  }
  if (!mod) return nullptr;
  PyObject* found = PyObject_GetAttrString(mod.get(), name);
  if (found == nullptr) return nullptr;
  if (cache == nullptr) cache = found;  // kept for the life of the process
  else Py_DECREF(found);
  return cache;
}

PyObject* g_decimal_type = nullptr;
PyObject* g_uuid_type = nullptr;

PyObject* decimal_type(bool import_if_needed) {
  return module_class(g_decimal_type, "decimal", "Decimal", import_if_needed);
}
PyObject* uuid_type(bool import_if_needed) { return module_class(g_uuid_type, "uuid", "UUID", import_if_needed); }

bool instance_of(PyObject* value, PyObject* type) {
  return type != nullptr && PyType_Check(type) && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type));
}

bool datetime_api(bool import_if_needed) {
  if (PyDateTimeAPI != nullptr) return true;
  if (!import_if_needed) {
    Ref name = Ref::steal(PyUnicode_FromString("datetime"));
    Ref loaded = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    if (!loaded) return false;
  }
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// ---------------------------------------------------------------------------
// Calendar

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Nanoseconds to microseconds, half to even, as Python rounds them.
std::uint32_t round_to_micros(std::uint32_t nanos) {
  std::uint32_t micros = nanos / 1000;
  const std::uint32_t rest = nanos % 1000;
  if (rest > 500 || (rest == 500 && (micros & 1) != 0)) ++micros;
  return micros;  // may be 1,000,000: the caller carries it into the seconds
}

// "%Y-%m-%dT%H:%M:%S%.f": a wall-clock time without offset.
std::expected<types::DateTime, std::string> parse_naive(std::string_view text) {
  std::size_t i = 0;
  auto fail = [&](const char* what) -> std::unexpected<std::string> { return std::unexpected(std::string(what)); };
  auto bad_here = [&] { return fail(i >= text.size() ? "premature end of input" : "input contains invalid characters"); };
  auto digits = [&](int count, unsigned& out) {
    out = 0;
    for (int k = 0; k < count; ++k, ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  auto literal = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  unsigned year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) || !literal('T') ||
      !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second))
    return bad_here();
  std::uint32_t nanos = 0;
  if (literal('.')) {
    int count = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return bad_here();
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  if (i != text.size()) return fail("trailing input");
  auto instant = types::DateTime::from_civil(year, month, day, hour, minute, second, nanos);
  if (!instant) return fail("input is out of range");
  return *instant;
}

// The text of isoformat(): RFC 3339 with an offset, else a naive time read as UTC.
py::Result<types::DateTime> date_time_from_isoformat(PyObject* value) {
  auto iso = py::call_method0(value, py::interned("isoformat"));
  if (!iso) return py::raised();
  if (!PyUnicode_Check(iso->get())) return std::unexpected(py::not_an_instance(iso->get(), "str"));
  auto text = py::utf8(iso->get());
  if (!text) return py::raised();
  if (auto with_offset = types::DateTime::parse(*text)) return *with_offset;
  auto naive = parse_naive(*text);
  if (naive) return *naive;
  return std::unexpected(
      py::value_error("Failed to parse datetime '" + std::string(*text) + "': " + naive.error()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Type checks

namespace {

// The class when its module is loaded; a lookup failure only means "no".
PyObject* loaded_class(PyObject* (*lookup)(bool)) {
  PyObject* type = lookup(false);
  if (type == nullptr) PyErr_Clear();
  return type;
}

}  // namespace

bool is_decimal(PyObject* value) { return instance_of(value, loaded_class(&decimal_type)); }
bool is_uuid(PyObject* value) { return instance_of(value, loaded_class(&uuid_type)); }
bool is_datetime(PyObject* value) {
  if (!datetime_api(false)) {
    PyErr_Clear();
    return false;
  }
  return PyDateTime_Check(value);
}

// ---------------------------------------------------------------------------
// Decimal

namespace {

constexpr unsigned __int128 kMaxMantissa = types::Decimal::kMaxMantissa;

// Digits (no sign, no leading zeros needed) to a mantissa; false beyond 96 bits.
bool mantissa_of(std::string_view digits, unsigned __int128& out) {
  unsigned __int128 m = 0;
  for (char c : digits) {
    m = m * 10 + static_cast<unsigned>(c - '0');
    if (m > kMaxMantissa) return false;
  }
  out = m;
  return true;
}

// Adds one to a string of decimal digits.
void increment(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Drops the last `count` digits, rounding half to even.
std::string round_off(std::string_view digits, std::size_t count) {
  if (count == 0) return std::string(digits);
  if (count > digits.size()) return std::string(1, '0');
  std::string kept(digits.substr(0, digits.size() - count));
  const char first_dropped = digits[digits.size() - count];
  const bool rest_nonzero = digits.substr(digits.size() - count + 1).find_first_not_of('0') != std::string_view::npos;
  const bool odd = !kept.empty() && ((kept.back() - '0') & 1) != 0;
  if (first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || odd))) increment(kept);
  if (kept.empty()) kept.assign(1, '0');
  return kept;
}

}  // namespace

std::expected<types::Decimal, std::string> parse_decimal_text(std::string_view text) {
  using Fail = std::unexpected<std::string>;
  types::Decimal result;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) result.negative = text[i++] == '-';
  std::string digits;
  std::size_t fraction_digits = 0;
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return Fail("invalid character '" + std::string(1, c) + "' in a decimal number");
    digits.push_back(c);
    if (point) ++fraction_digits;
  }
  if (digits.empty()) return Fail("a decimal number needs at least one digit");
  const std::size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() : first);

  if (i == text.size()) {
    // Plain text: exact or refused.
    if (fraction_digits > types::Decimal::kMaxScale) return Fail("more than 28 digits after the decimal point");
    unsigned __int128 m;
    if (!mantissa_of(digits, m)) return Fail("the number does not fit in 96 bits");
    result.set_mantissa(m);
    result.scale = static_cast<std::uint8_t>(fraction_digits);
    return result;
  }

  // Scientific: mantissa e exponent, rounded to what the decimal can hold.
  ++i;
  bool exponent_negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) exponent_negative = text[i++] == '-';
  if (i == text.size()) return Fail("the exponent has no digits");
  std::int64_t exponent = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return Fail("invalid character '" + std::string(1, text[i]) + "' in the exponent");
    if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
  }
  if (exponent_negative) exponent = -exponent;
  // value = digits x 10^power
  const std::int64_t power = exponent - static_cast<std::int64_t>(fraction_digits);
  if (digits.empty()) {
    result.scale = static_cast<std::uint8_t>(std::min<std::int64_t>(std::max<std::int64_t>(-power, 0), 28));
    return result;  // zero, at the scale it asks for (as far as it fits)
  }
  if (power >= 0) {
    if (power > 29) return Fail("the number does not fit in 96 bits");
    digits.append(static_cast<std::size_t>(power), '0');
    unsigned __int128 m;
    if (!mantissa_of(digits, m)) return Fail("the number does not fit in 96 bits");
    result.set_mantissa(m);
    return result;
  }
  std::int64_t scale = -power;
  std::size_t drop = scale > types::Decimal::kMaxScale ? static_cast<std::size_t>(scale - types::Decimal::kMaxScale) : 0;
  if (digits.size() > drop + 29) drop = digits.size() - 29;
  for (;; ++drop) {
    if (static_cast<std::int64_t>(drop) > scale) return Fail("the number does not fit in 96 bits");
    const std::string kept = round_off(digits, drop);
    unsigned __int128 m;
    if (!mantissa_of(kept, m)) continue;  // rounding up can carry past the limit
    result.set_mantissa(m);
    result.scale = static_cast<std::uint8_t>(scale - static_cast<std::int64_t>(drop));
    return result;
  }
}

py::Result<types::Decimal> decimal_from_py(PyObject* value) {
  auto text_object = Ref::checked(PyObject_Str(value));
  if (!text_object) return py::raised();
  auto text = py::utf8(text_object->get());
  if (!text) return py::raised();
  auto parsed = parse_decimal_text(*text);
  if (!parsed) {
    return std::unexpected(
        py::value_error("Failed to parse Decimal '" + std::string(*text) + "': " + parsed.error()));
  }
  return *parsed;
}

py::Result<Ref> decimal_to_py(const types::Decimal& value) {
  PyObject* type = decimal_type(true);
  if (type == nullptr) return py::raised();
  auto text = py::new_str(value.to_string());
  if (!text) return py::raised();
  return Ref::checked(PyObject_CallOneArg(type, text->get()));
}

// ---------------------------------------------------------------------------
// datetime

py::Result<types::DateTime> date_time_from_py(PyObject* value) {
  if (!datetime_api(true)) return py::raised();
  // A subclass may carry more than the fields show (nanoseconds, say): its own
  // isoformat() is the faithful text.
  if (!PyDateTime_CheckExact(value)) return date_time_from_isoformat(value);

  std::int64_t offset_seconds = 0;
  PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(value);
  if (tzinfo != Py_None && tzinfo != PyDateTime_TimeZone_UTC) {
    auto offset = py::call_method0(value, py::interned("utcoffset"));
    if (!offset) return py::raised();
    if (offset->get() != Py_None) {
      if (!PyDelta_Check(offset->get())) return date_time_from_isoformat(value);
      const std::int64_t seconds = static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset->get())) * kSecondsPerDay +
                                   PyDateTime_DELTA_GET_SECONDS(offset->get());
      // RFC 3339 offsets are whole minutes: the text path reports the refusal.
      if (PyDateTime_DELTA_GET_MICROSECONDS(offset->get()) != 0 || seconds % 60 != 0)
        return date_time_from_isoformat(value);
      offset_seconds = seconds;
    }
  }
  auto instant = types::DateTime::from_civil(
      PyDateTime_GET_YEAR(value), static_cast<unsigned>(PyDateTime_GET_MONTH(value)),
      static_cast<unsigned>(PyDateTime_GET_DAY(value)), static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(value)),
      static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(value)), static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(value)),
      static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(value)) * 1000);
  if (!instant) return date_time_from_isoformat(value);
  instant->unix_seconds -= offset_seconds;
  return *instant;
}

py::Result<Ref> date_time_to_py(const types::DateTime& value) {
  if (!datetime_api(true)) return py::raised();
  std::int64_t seconds = value.unix_seconds;
  std::uint32_t micros = round_to_micros(value.nanos);
  if (micros == 1'000'000) {
    micros = 0;
    ++seconds;
  }
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t of_day = seconds - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  if (date.year < 1 || date.year > 9999)
    return std::unexpected(py::value_error("year " + std::to_string(date.year) + " is out of range"));
  return Ref::checked(PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(date.year), static_cast<int>(date.month), static_cast<int>(date.day),
      static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60),
      static_cast<int>(micros), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
}

py::Result<Ref> duration_to_py(const types::Duration& value) {
  if (!datetime_api(true)) return py::raised();
  std::uint64_t seconds = value.secs;
  std::uint32_t micros = round_to_micros(value.nanos);
  if (micros == 1'000'000) {
    micros = 0;
    ++seconds;  // a Duration's seconds stop far below the wrap-around
  }
  const std::uint64_t days = seconds / kSecondsPerDay;
  if (days > 999'999'999)
    return std::unexpected(py::overflow_error("days=" + std::to_string(days) + "; must have magnitude <= 999999999"));
  return Ref::checked(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds % kSecondsPerDay),
                                      static_cast<int>(micros)));
}

// ---------------------------------------------------------------------------
// UUID

py::Result<types::Uuid> uuid_from_py(PyObject* value) {
  types::Uuid uuid;
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(loaded_class(&uuid_type))) {
    // The 128-bit `int` slot, without formatting and parsing text.
    auto number = Ref::checked(PyObject_GetAttr(value, py::interned("int")));
    if (!number) return py::raised();
    if (PyLong_Check(number->get())) {
#if PY_VERSION_HEX >= 0x030D0000
      const Py_ssize_t written = PyLong_AsNativeBytes(number->get(), uuid.bytes.data(), 16,
                                                      Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                                          Py_ASNATIVEBYTES_REJECT_NEGATIVE);
      if (written >= 0 && written <= 16) return uuid;
#else
      if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(number->get()), uuid.bytes.data(), 16, 0, 0) == 0)
        return uuid;
#endif
      PyErr_Clear();
    }
  }
  auto text_object = Ref::checked(PyObject_Str(value));
  if (!text_object) return py::raised();
  auto text = py::utf8(text_object->get());
  if (!text) return py::raised();
  if (auto parsed = types::Uuid::parse(*text)) return *parsed;
  return std::unexpected(py::value_error("Failed to parse UUID '" + std::string(*text) +
                                         "': expected 32 hexadecimal digits in groups of 8-4-4-4-12"));
}

py::Result<Ref> uuid_to_py(const types::Uuid& value) {
  PyObject* type = uuid_type(true);
  if (type == nullptr) return py::raised();
#if PY_VERSION_HEX >= 0x030D0000
  auto number = Ref::checked(PyLong_FromUnsignedNativeBytes(value.bytes.data(), 16, Py_ASNATIVEBYTES_BIG_ENDIAN));
#else
  auto number = Ref::checked(_PyLong_FromByteArray(value.bytes.data(), 16, 0, 0));
#endif
  if (!number) return py::raised();
  static PyObject* keywords = Py_BuildValue("(s)", "int");
  if (keywords == nullptr) return py::raised();
  PyObject* args[] = {number->get()};
  return Ref::checked(PyObject_Vectorcall(type, args, 0, keywords));
}

// ---------------------------------------------------------------------------
// Integers beyond 64 bits

py::Result<std::optional<double>> exact_float_of_int(PyObject* integer, ExactDigits exact_digits) {
  const double value = PyLong_AsDouble(integer);
  if (value == -1.0 && PyErr_Occurred()) {
    // Beyond every float: not a rounding question, so the caller decides.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return py::raised();
    PyErr_Clear();
    return std::nullopt;
  }
  auto back = Ref::checked(PyLong_FromDouble(value));
  if (!back) return py::raised();
  const int same = PyObject_RichCompareBool(back->get(), integer, Py_EQ);
  if (same < 0) return py::raised();
  if (same == 0) {
    return std::unexpected(py::overflow_error(py::concat(
        "int too large to convert exactly: it fits no signed 64-bit integer and no float holds it exactly "
        "(pass float(value) for the nearest float, or ",
        exact_digits == ExactDigits::DecimalOrStr ? "decimal.Decimal(value) or str(value)" : "str(value)",
        " for its exact digits as text)")));
  }
  return value;
}

// ---------------------------------------------------------------------------
// Numbers that are no int or float

namespace {

// A value's own __index__ or __float__ saying it is no such number: any
// Exception, not the interrupts that only pass through it.
bool refused() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// An ndarray with dimensions holds numbers but is none, even with a single
// item, which older numpy releases still turn into a float (with a
// DeprecationWarning).
py::Result<bool> is_array_with_dimensions(PyObject* value) {
  if (!has_base_named(value, "numpy.ndarray")) return false;
  auto ndim = Ref::checked(PyObject_GetAttrString(value, "ndim"));
  const long dimensions = ndim ? PyLong_AsLong(ndim->get()) : -1;
  if (dimensions == -1 && PyErr_Occurred()) {
    if (!refused()) return py::raised();
    return true;  // an array that cannot say how many dimensions it has is no number either
  }
  return dimensions != 0;
}

}  // namespace

py::Result<Number> read_number(PyObject* value, NumberKind kind) {
  Number number;
  if (kind != NumberKind::Integer && kind != NumberKind::Real) return number;
  if (kind == NumberKind::Integer) {
    // PyNumber_Index hands an int back as itself.
    if (auto index = Ref::checked(PyNumber_Index(value))) {
      number.kind = Number::Kind::Integer;
      number.integer = std::move(*index);
      return number;
    }
    if (!refused()) return py::raised();
    // Every ndarray has an __index__, so arrays get here.
    auto array = is_array_with_dimensions(value);
    if (!array) return py::raised();
    if (*array) return number;
  }
  const double real = PyFloat_AsDouble(value);
  if (real == -1.0 && PyErr_Occurred()) {
    if (!refused()) return py::raised();
    return number;
  }
  number.kind = Number::Kind::Real;
  number.real = real;
  return number;
}

}  // namespace marlune::python
