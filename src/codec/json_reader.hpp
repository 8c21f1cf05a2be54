// Pull parser over JSON text: yields tokens in document order (repeated keys
// included), tells unsigned, signed and floating numbers apart (integers beyond
// 64 bits become floats, "-0" is the float -0.0), validates UTF-8, tracks line
// and column, and limits nesting to kMaxDepth without recursing.
//
// Positions: line counts from 1; column counts the bytes of the line up to and
// including the offending one (0 at the start of a line, so EOF on an empty
// text is "line 1 column 0"). error() places a message after the last byte
// consumed. Number tokens carry their source text in `text`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/concepts.hpp"

namespace marlune::codec {

// JSON text nests at most kMaxDepth arrays and objects at once (the top value
// counting as the first); opening one more fails with "recursion limit
// exceeded". A value passed over by skip() is not bound by it: skipping keeps
// no state per level.
class JsonTextCursor {
 public:
  explicit JsonTextCursor(std::string_view text);

  Result<Token> next();
  Result<bool> more();
  Result<void> skip(const Token& token);
  Result<void> finish();
  Error error(std::string message) const;
  Error too_many_elements(std::size_t expected) const;  // "trailing characters" at the extra element
  static constexpr bool human_readable = true;

  std::uint32_t line() const;
  std::uint32_t column() const;

 private:
  Result<Token> read_value();
  Result<Token> open_container(Kind kind);
  Result<Token> read_number(bool negative);
  Result<Token> read_float(std::size_t start, bool negative, std::uint64_t significand, bool exact);
  Result<void> read_ident(std::string_view rest);
  Result<std::string_view> read_string();  // after the opening quote
  Result<void> skip_string();              // after the opening quote
  Result<void> read_escape(const char*& p);
  Result<void> read_unicode_escape(const char*& p);
  Result<std::uint16_t> read_hex4(const char*& p);
  Result<void> read_colon();
  void skip_whitespace();  // inline fast path for the common case of none
  void skip_whitespace_slow();

  // The position reached after consuming `index` bytes of the text.
  Error error_at(std::size_t index, std::string message) const;
  // An error about the byte at pos_ (or the end of the text), placed on it.
  Error peek_error(std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;  // offset of the first byte of line line_
  std::uint32_t line_ = 1;
  std::vector<std::uint8_t> stack_;  // per open container: the frame flags of json_reader.cpp
  std::string scratch_;              // the decoded text of a string that held escapes
  bool top_started_ = false;         // next() has begun the top value
  bool skipping_ = false;            // inside skip(): no depth limit, strings checked but not decoded
};

}  // namespace marlune::codec
