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

// The one nesting limit of the codec, for every reader and writer, JSON and
// MessagePack alike: a document holds at most kMaxDepth arrays and maps open
// at once, its own outermost one counting as the first. Opening one more fails
// with "recursion limit exceeded" (JSON) or "depth limit exceeded"
// (MessagePack, reading and writing). It also bounds every reader's work on
// hostile input.
inline constexpr std::size_t kMaxDepth = 127;

// Levels kept free for what the server puts around a stored value when it
// answers: {"value": V} for a key, [{"value": V}] for a key search, [R] for a
// find, {"results": [{"record": R}]} for a search. Three are used; the rest
// is headroom for answers that grow a level.
inline constexpr std::size_t kEnvelopeDepth = 8;

// The deepest value the client writes on a caller's behalf (a record, a stored
// key-value value, a JSON body built from the caller's values), its own
// outermost array or map counting as the first level. Whatever the server
// wraps around it, the answer that carries it back stays within kMaxDepth, so
// what the client writes it can always read back.
inline constexpr std::size_t kMaxValueDepth = kMaxDepth - kEnvelopeDepth;

}  // namespace marlune::codec
