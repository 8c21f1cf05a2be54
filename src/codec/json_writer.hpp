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
  // A 32-bit float in the shortest digits that read back to the same 32-bit
  // value (0.1f as 0.1, not 0.10000000149011612); non-finite as null.
  void f32(float v);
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

  std::string& out() { return external_ != nullptr ? *external_ : own_; }
  std::string take() { return std::move(out()); }

 private:
  void separate();  // the comma before a value or key that follows another

  // An owned buffer is reached through `external_ == nullptr` rather than a
  // pointer to `own_`, so that copying or moving a writer never leaves it
  // writing into the buffer of the object it came from.
  std::string own_;
  std::string* external_ = nullptr;
  bool need_comma_ = false;  // a value was completed at the current level
};

// Appends the JSON string literal of `s` (quotes included) to `out`.
void write_json_string(std::string& out, std::string_view s);

// The text of a finite double exactly as write_float_text writes it, into
// `out` (room for kFloatTextMax bytes); returns the end. Faster on the values
// most records hold.
char* write_json_float(char* out, double value);

}  // namespace marlune::codec
