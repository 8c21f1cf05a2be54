#include "codec/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "codec/json_scan.hpp"
#include "codec/token.hpp"

namespace marlune::codec {

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace

// std::to_chars without a format writes the shortest digits in whichever of
// the plain and exponent forms is shorter. Where it picks the plain form and
// the value is below 1e16, that is already the text wanted, but for the ".0"
// a whole value keeps; the rest (the exponent form, or plain digits past
// 1e16) is laid out from the scientific digits. This skips the re-layout for
// most values near one.
char* write_json_float(char* out, double value) {
  char* const end = std::to_chars(out, out + kFloatTextMax, value).ptr;
  // The exponent form ends in 'e', a sign and two or three digits; the plain
  // form has no 'e' at all.
  const std::ptrdiff_t length = end - out;
  if ((length >= 4 && end[-4] == 'e') || (length >= 5 && end[-5] == 'e')) return write_float_text(out, value);
  // Plain: a fraction has its point, a whole value has none.
  if (std::trunc(value) != value) return end;
  if (std::fabs(value) >= 1e16) return write_float_text(out, value);
  std::memcpy(end, ".0", 2);
  return end + 2;
}

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (;; ++p) {
    p = find_escape(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out += '"';
}

JsonTextWriter::JsonTextWriter(std::string& out) : external_(&out) {}

void JsonTextWriter::separate() {
  if (need_comma_) out() += ',';
}

void JsonTextWriter::null() {
  separate();
  out() += "null";
  need_comma_ = true;
}

void JsonTextWriter::boolean(bool b) {
  separate();
  out() += b ? "true" : "false";
  need_comma_ = true;
}

void JsonTextWriter::u64(std::uint64_t v) {
  separate();
  append_integer(out(), v);
  need_comma_ = true;
}

void JsonTextWriter::i64(std::int64_t v) {
  separate();
  append_integer(out(), v);
  need_comma_ = true;
}

void JsonTextWriter::f64(double v) {
  separate();
  if (std::isfinite(v)) {
    char text[kFloatTextMax];
    out().append(text, write_json_float(text, v));
  } else {
    out() += "null";
  }
  need_comma_ = true;
}

void JsonTextWriter::f32(float v) {
  separate();
  if (std::isfinite(v)) out() += float_text(v);
  else out() += "null";
  need_comma_ = true;
}

void JsonTextWriter::string(std::string_view s) {
  separate();
  write_json_string(out(), s);
  need_comma_ = true;
}

void JsonTextWriter::bytes(std::span<const std::uint8_t> b) {
  separate();
  std::string& o = out();
  o += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) o += ',';
    append_integer(o, static_cast<unsigned>(b[i]));
  }
  o += ']';
  need_comma_ = true;
}

void JsonTextWriter::begin_array(std::size_t) {
  separate();
  out() += '[';
  need_comma_ = false;
}

void JsonTextWriter::end_array() {
  out() += ']';
  need_comma_ = true;
}

void JsonTextWriter::begin_map(std::size_t) {
  separate();
  out() += '{';
  need_comma_ = false;
}

void JsonTextWriter::key(std::string_view k) {
  separate();
  std::string& o = out();
  write_json_string(o, k);
  o += ':';
  need_comma_ = false;
}

void JsonTextWriter::end_map() {
  out() += '}';
  need_comma_ = true;
}

}  // namespace marlune::codec
