// Pull parser over JSON text: yields tokens in document order (repeated keys
// included), tells unsigned, signed and floating numbers apart (integers beyond
// 64 bits become floats), validates UTF-8, tracks line and column, and limits
// nesting to kMaxDepth without recursing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/concepts.hpp"

namespace marlune::codec {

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
  // implementation state (position, container stack, scratch buffer for
  // unescaped strings) is up to the implementation
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
  std::vector<std::uint8_t> stack_;  // per open container: kind and whether an element was seen
  std::string scratch_;
};

}  // namespace marlune::codec
