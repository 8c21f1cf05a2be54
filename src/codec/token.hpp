// Tokens: what a cursor yields for each value of an encoded document, the same
// for JSON text, an in-memory JSON value and MessagePack.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace marlune::codec {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  UInt,    // a non-negative integer (JSON, MessagePack uint and non-negative fixint)
  Int,     // a negative integer
  Float,   // JSON numbers with a fraction or exponent, integers beyond 64 bits, MessagePack float 32/64
  String,  // UTF-8 text (always valid UTF-8)
  Bytes,   // MessagePack bin
  Array,   // opens an array; elements follow, read with Cursor::more()
  Map,     // opens a map; entries follow, each a key token then a value
  Ext,     // MessagePack ext: ext_type and the raw payload in `text`
};

inline constexpr std::uint32_t kUnknownCount = std::numeric_limits<std::uint32_t>::max();

struct Token {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Kind::UInt
  std::int64_t i = 0;   // Kind::Int
  double f = 0;         // Kind::Float (a float 32 is widened)
  // Kind::String: the decoded text; Kind::Bytes, Kind::Ext: the raw bytes.
  // Numbers read from JSON text also carry their source text here (a reader
  // of integers wider than 64 bits needs the digits); other cursors leave it
  // empty for numbers. Valid until the next call on the cursor that produced
  // the token.
  std::string_view text;
  // Kind::Array, Kind::Map: element or entry count when the format states it
  // (MessagePack, JSON values), kUnknownCount for JSON text.
  std::uint32_t count = kUnknownCount;
  std::int8_t ext_type = 0;
  // True when the MessagePack encoding was a float 32 (widened into `f`).
  bool float32 = false;
};

// How an unexpected value is named in reader errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "byte array",
// "sequence", "map".
std::string describe(const Token& token);

// Text of a double in the shortest digits that read back to it: plain
// notation for decimal exponents -5 to 15 ("0.00001", "2.5", and "1.0" with
// the ".0" kept on whole values), the exponent form outside that range with a
// bare exponent ("1e-7", "1e21", "1.5e300"). Non-finite: "NaN", "inf", "-inf".
std::string float_text(double value);
// The same for a 32-bit float: the shortest digits that read back to the same
// 32-bit value ("0.1" for 0.1f, where the double of it needs 17 digits).
std::string float_text(float value);
// The text of a finite float (float or double) as float_text writes it, into
// `out`, which has room for kFloatTextMax bytes; returns the end. No allocation.
inline constexpr std::size_t kFloatTextMax = 40;
template <class Float>
char* write_float_text(char* out, Float value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Token& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Token& found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{name}`", "duplicate field `{name}`"
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected {expected}" (expected e.g. "one of `a`, `b`")
std::string unknown_variant(std::string_view name, std::string_view expected);

}  // namespace marlune::codec
