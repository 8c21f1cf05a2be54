#include "codec/token.hpp"

#include "codec/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace marlune::codec {

namespace {

void append_hex(std::string& out, std::uint32_t value) {
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  out.append(buffer, end);
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  append_hex(out, cp);
  out += '}';
}

// The text between quotes the way a debug string shows it: the usual backslash
// escapes, and control characters (C0, DEL, C1) as \u{..} so that they stay
// visible in an error message.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_code_point_escape(out, c);
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(s.data() + i, s.data() + s.size());
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      append_code_point_escape(out, static_cast<unsigned char>(s[i + 1]));  // U+0080..U+009F
    } else if (length == 0) {
      // Not text (a byte string misread as one): show the byte, never raw garbage.
      out += "\\x";
      if (c < 0x10) out += '0';
      append_hex(out, c);
      i += 1;
      continue;
    } else {
      out.append(s, i, length);
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Token& token) {
  switch (token.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return token.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(token.u) + "`";
    case Kind::Int: return "integer `" + std::to_string(token.i) + "`";
    case Kind::Float: return "floating point `" + float_text(token.f) + "`";
    case Kind::String: return "string " + debug_string(token.text);
    case Kind::Bytes: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "ext";
  }
  return "unknown";
}

namespace {

// Lays out the shortest scientific digits of a finite float ("d.ddde±XX", as
// std::to_chars gives them) in the notation of float_text, into `out` (room
// for kFloatTextMax bytes); returns the end.
char* lay_out_float(std::string_view scientific, char* out) {
  const char* const end = scientific.data() + scientific.size();
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  char digits[32];
  int length = 0;
  for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits[length++] = c;
  int exponent = 0;  // of the first digit
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), end, exponent);

  char* p = out;
  auto put = [&](const char* from, int count) {
    std::memcpy(p, from, static_cast<std::size_t>(count));
    p += count;
  };
  auto zeros = [&](int count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  if (negative) *p++ = '-';
  if (exponent >= 0 && exponent < 16) {
    // Plain with the point inside or after the digits; a whole value keeps
    // ".0", or it would read back as an integer.
    if (length <= exponent + 1) {
      put(digits, length);
      zeros(exponent + 1 - length);
      put(".0", 2);
    } else {
      put(digits, exponent + 1);
      *p++ = '.';
      put(digits + exponent + 1, length - exponent - 1);
    }
  } else if (exponent < 0 && exponent >= -5) {
    put("0.", 2);
    zeros(-exponent - 1);
    put(digits, length);
  } else {
    // Far from one: the exponent form, written bare ("1e-7", "1.5e300").
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      put(digits + 1, length - 1);
    }
    *p++ = 'e';
    p = std::to_chars(p, p + 8, exponent).ptr;
  }
  return p;
}

template <class Float>
std::string shortest_text(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[kFloatTextMax];
  return std::string(text, write_float_text(text, value));
}

}  // namespace

template <class Float>
char* write_float_text(char* out, Float value) {
  // std::to_chars gives the shortest digits that read back to the same value;
  // they are then laid out in the notation of float_text.
  char buffer[64];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  return lay_out_float(std::string_view(buffer, static_cast<std::size_t>(end - buffer)), out);
}
template char* write_float_text(char*, double);
template char* write_float_text(char*, float);

std::string float_text(double value) { return shortest_text(value); }

std::string float_text(float value) { return shortest_text(value); }

std::string invalid_type(const Token& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Token& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

}  // namespace marlune::codec
