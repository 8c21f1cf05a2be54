#include "transport/error.hpp"

namespace marlune::error {

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Http: return "HTTP request failed: " + text_;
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
  return text_;
}

}  // namespace marlune::error
