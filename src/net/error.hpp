// The error of the network layer: what went wrong, in words of this library.
// The transport above maps the kind onto its own error kinds and shows the
// message inside its texts, so the message names the step and the peer but
// never repeats a prefix such as "HTTP request failed".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace marlune::net {

enum class ErrorKind : std::uint8_t {
  Connect,         // name resolution or TCP connect failed
  Timeout,         // the connect or whole-exchange time-out elapsed
  Tls,             // handshake or certificate verification failed
  Io,              // the connection failed while writing or reading
  Protocol,        // the peer's answer is not acceptable HTTP (or exceeds a limit)
  InvalidRequest,  // refused before anything was sent
  Cancelled,       // the caller cancelled the operation
  Decompress,      // a gzip body could not be inflated
  Closed,          // the channel or one-shot has no sender left
  Internal,        // an unexpected failure inside the library (out of memory, no threads)
};

std::string_view to_string(ErrorKind kind) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  bool cancelled() const noexcept { return kind == ErrorKind::Cancelled; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace marlune::net
