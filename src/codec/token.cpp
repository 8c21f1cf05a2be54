#include "codec/token.hpp"

#include "codec/utf8.hpp"

#include <charconv>
#include <cmath>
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
// std::to_chars gives them) in the notation of float_text.
std::string lay_out_float(std::string_view scientific) {
  const char* const end = scientific.data() + scientific.size();
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;  // of the first digit
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), end, exponent);

  std::string text = negative ? "-" : "";
  const int length = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent < 16) {
    // Plain with the point inside or after the digits; a whole value keeps
    // ".0", or it would read back as an integer.
    if (length <= exponent + 1) {
      text += digits;
      text.append(static_cast<std::size_t>(exponent + 1 - length), '0');
      text += ".0";
    } else {
      text.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      text += '.';
      text.append(digits, static_cast<std::size_t>(exponent + 1));
    }
  } else if (exponent < 0 && exponent >= -5) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else {
    // Far from one: the exponent form, written bare ("1e-7", "1.5e300").
    text += digits.front();
    if (length > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += 'e';
    text += std::to_string(exponent);
  }
  return text;
}

template <class Float>
std::string shortest_text(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Scientific form gives the shortest digits that read back to the value;
  // they are then laid out in the notation of float_text.
  char buffer[64];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  return lay_out_float(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

}  // namespace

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
