// Streaming gzip decoding over zlib, for response bodies. Output is produced in
// bounded steps so that a small compressed input can never force an unbounded
// allocation in one call. Concatenated gzip members decode as one stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/error.hpp"

namespace marlune::net {

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(GzipInflater&&) noexcept;
  GzipInflater& operator=(GzipInflater&&) noexcept;

  // Inflates from the front of `input` (consumed bytes are removed from it)
  // into `out`, at most `room` bytes. Returns the number of bytes written; 0
  // with `input` empty means everything given so far is out. Call again with
  // the same `input` while it is not empty or output keeps coming.
  Result<std::size_t> inflate_into(std::string_view& input, char* out, std::size_t room);

  // inflate_into, appending at most `max_output` bytes to `out`.
  Result<std::size_t> inflate_some(std::string_view& input, std::string& out, std::size_t max_output);

  // After the last input: fails if the data stopped inside a gzip member.
  Result<void> finish() const;

  // Ready for a new, unrelated stream.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Inflates a whole gzip body; fails when it is corrupt, truncated, or larger
// than `limit` once inflated. However large the output would grow, no more
// than about `limit` bytes are ever held.
Result<std::string> gunzip(std::string_view data, std::size_t limit);

}  // namespace marlune::net
