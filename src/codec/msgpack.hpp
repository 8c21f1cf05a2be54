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
  std::string& out() { return external_ != nullptr ? *external_ : own_; }
  std::string take() { return std::move(out()); }

 private:
  enum class Family : std::uint8_t;
  // Both record the first failure and return false once the writer has failed,
  // so that nothing more is appended after an error.
  bool write_header(Family family, std::size_t length);
  bool enter_container();
  void leave_container();
  void record_error(std::string message);

  // An owned buffer is reached through `external_ == nullptr` rather than a
  // pointer to `own_`, so that copying or moving a writer never leaves it
  // writing into the buffer of the object it came from.
  std::string own_;
  std::string* external_ = nullptr;
  MsgpackLayout layout_;
  std::size_t depth_ = 0;
  std::optional<Error> error_;
};

// Reads tokens from MessagePack bytes. Map keys are yielded as ordinary tokens
// (any kind). A str whose bytes are not valid UTF-8 is yielded as Kind::Bytes,
// so that the type readers treat it like a bin. The bytes are viewed, not
// copied: they must outlive the cursor and the tokens it yields.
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
  struct Head;
  Result<Head> read_head();
  Result<std::uint64_t> read_big_endian(unsigned width);
  Result<void> check_declared(const Head& head) const;
  Result<void> count_item();
  Result<void> open_container(std::uint64_t items);
  Result<void> consume(const Head& head);
  Result<Token> to_token(const Head& head);
  std::string_view take(std::uint64_t length);

  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::vector<std::uint64_t> remaining_;  // per open container: items left (a map counts keys and values)
  bool top_value_read_ = false;
};

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace marlune::codec
