// Compact JSON text writer (no whitespace): shortest round-trip floats with an
// integral float keeping ".0", non-finite floats as null, strings escaped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/concepts.hpp"

namespace marlune::codec {

class JsonTextWriter {
 public:
  JsonTextWriter() = default;
  explicit JsonTextWriter(std::string& out);  // appends to `out`

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);  // an array of integers 0..255
  void begin_array(std::size_t n);
  void end_array();
  void begin_map(std::size_t n);
  void key(std::string_view k);
  void end_map();
  void begin_struct(std::size_t n) { begin_map(n); }
  void field(std::string_view k) { key(k); }
  void end_struct() { end_map(); }
  static constexpr bool human_readable = true;

  std::string& out() { return *out_; }
  std::string take() { return std::move(*out_); }

 private:
  std::string own_;
  std::string* out_ = &own_;
  // implementation details (separator state) are up to the implementation
};

// Appends the JSON string literal of `s` (quotes included) to `out`.
void write_json_string(std::string& out, std::string_view s);

}  // namespace marlune::codec
