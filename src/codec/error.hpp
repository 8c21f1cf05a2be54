// The error of every reader and writer of the codec: a message and, for JSON
// text, the line and column where the fault was found.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace marlune::codec {

struct Error {
  std::string message;
  bool has_position = false;
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 0 before the first character of a line

  // The message, followed by " at line {} column {}" when a position is known.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Nesting limit shared by every reader and writer: deeper input is refused, so
// no reader recurses without bound on hostile input.
inline constexpr std::size_t kMaxDepth = 1024;

}  // namespace marlune::codec
