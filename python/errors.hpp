// Client errors at the Python boundary. A body decides which exception it will
// raise without the GIL (an ErrorValue); the exception object itself is made
// on the event loop's thread when the awaitable is completed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/error.hpp"
#include "py/core.hpp"

namespace marlune::python {

class ErrorValue {
 public:
  static ErrorValue rate_limit(std::uint64_t retry_after_secs) { return ErrorValue(Kind::RateLimit, retry_after_secs, {}); }
  static ErrorValue runtime(std::string message) { return ErrorValue(Kind::Runtime, 0, std::move(message)); }

  bool is_rate_limit() const noexcept { return kind_ == Kind::RateLimit; }
  std::uint64_t retry_after_secs() const noexcept { return retry_after_secs_; }
  const std::string& message() const noexcept { return message_; }

  // The exception instance. GIL held.
  py::Result<py::Ref> instance() const;
  // Makes it the pending exception. GIL held.
  py::Raised raise() const;

 private:
  enum class Kind : std::uint8_t { RateLimit, Runtime };
  ErrorValue(Kind kind, std::uint64_t secs, std::string message)
      : kind_(kind), retry_after_secs_(secs), message_(std::move(message)) {}

  Kind kind_;
  std::uint64_t retry_after_secs_;
  std::string message_;
};

// RateLimitError(retry_after_secs) for the rate-limit kind; otherwise
// RuntimeError("{context}: {error text}"). Needs no GIL.
ErrorValue map_client_err(std::string_view context, const error::Error& error);

// The module's exception type, created once per process on first use.
py::Result<PyObject*> rate_limit_error_type();

}  // namespace marlune::python
