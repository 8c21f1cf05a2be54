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

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // An integral value printed without fraction or exponent would read back as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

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
