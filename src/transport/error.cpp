/*
 * Renders each error kind as its display text, and wraps a response that couldn't be decoded into
 * a Validation error that lists the body's first bytes.
 */
#include "transport/error.hpp"

#include <algorithm>

namespace marlune::error {

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Http: return "HTTP request failed: " + text_;
    // Api and RateLimit keep their number in number_, which is shown here as the status and, for
    // RateLimit, as seconds.
    case ErrorKind::Api: return "API error (" + std::to_string(status()) + "): " + text_;
    case ErrorKind::TokenExpired: return "Token expired, please refresh";
    case ErrorKind::InvalidUrl: return "Invalid URL: " + text_;
    case ErrorKind::Serialization: return "Serialization error: " + text_;
    case ErrorKind::WebSocket: return "WebSocket error: " + text_;
    case ErrorKind::Connection: return "Connection error: " + text_;
    case ErrorKind::Timeout: return "Operation timed out";
    case ErrorKind::RateLimit: return "Rate limit exceeded. Retry after " + std::to_string(number_) + " seconds";
    case ErrorKind::ServiceUnavailable: return "Service unavailable: " + text_;
    case ErrorKind::InvalidConfig: return "Invalid configuration: " + text_;
    case ErrorKind::NotFound: return "Record not found";
    case ErrorKind::Validation: return "Validation error: " + text_;
    case ErrorKind::Auth: return "Authentication error: " + text_;
    case ErrorKind::ToolExecution: return "Tool execution failed: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators; the bare payload text is then
  // returned.
  return text_;
}

Error json_decode_error(const codec::Error& error) { return Error::serialization(error.to_string()); }

Error parse_failure(const Error& decode_error, std::string_view body) {
  std::string text = "Failed to parse response: " + decode_error.to_string() + ". First 200 bytes: [";
  // At most 200 bytes are shown, each as its decimal value: a body "OK" gives "[79, 75]", and an
  // empty body gives "[]".
  const std::size_t shown = std::min<std::size_t>(body.size(), 200);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(static_cast<unsigned char>(body[i]));
  }
  text += "]";
  // The result is always of kind Validation, whatever the kind of decode_error.
  return Error::validation(std::move(text));
}

}  // namespace marlune::error
