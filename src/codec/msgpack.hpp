// MessagePack reader and writer. The writer picks the shortest encoding of
// every integer and length header; structures are written as arrays of their
// values (compact layout) or maps keyed by field name (named layout). Both
// directions refuse nesting deeper than kMaxDepth.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/concepts.hpp"

namespace marlune::codec {

enum class MsgpackLayout : std::uint8_t { Compact, Named };

class MsgpackWriter {
 public:
  explicit MsgpackWriter(MsgpackLayout layout = MsgpackLayout::Compact);
  MsgpackWriter(std::string& out, MsgpackLayout layout);  // appends to `out`

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);  // non-negative values use the unsigned encodings
  void f64(double v);        // always float 64, NaN and infinities as they are
  void string(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);  // bin
  void begin_array(std::size_t n);
  void end_array();
  void begin_map(std::size_t n);
  void key(std::string_view k);
  void end_map();
  void begin_struct(std::size_t n);  // compact: array of n; named: map of n
  void field(std::string_view k);    // compact: nothing; named: the key
  void end_struct();
  void ext(std::int8_t type, std::span<const std::uint8_t> data);
  static constexpr bool human_readable = false;

  MsgpackLayout layout() const { return layout_; }
  // The first failure ("depth limit exceeded", a length beyond 32 bits), if any.
  const std::optional<Error>& error() const { return error_; }
  std::string& out() { return *out_; }
  std::string take() { return std::move(*out_); }

 private:
  std::string own_;
  std::string* out_ = &own_;
  MsgpackLayout layout_;
  std::size_t depth_ = 0;
  std::optional<Error> error_;
};

// Reads tokens from MessagePack bytes. Map keys are yielded as ordinary tokens
// (any kind). A str whose bytes are not valid UTF-8 is yielded as Kind::Bytes,
// so that the type readers treat it like a bin.
class MsgpackCursor {
 public:
  explicit MsgpackCursor(std::string_view bytes);

  Result<Token> next();
  Result<bool> more();
  Result<void> skip(const Token& token);
  Result<void> finish();
  Error error(std::string message) const;  // no position
  Error too_many_elements(std::size_t expected) const;  // "array had incorrect length, expected {}"
  static constexpr bool human_readable = false;

  std::size_t offset() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::vector<std::uint64_t> remaining_;  // per open container: items left (a map counts keys and values)
};

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view bytes);

}  // namespace marlune::codec
