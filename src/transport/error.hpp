// The single error of every client operation: one of fifteen kinds, each with
// a fixed display text. The kind drives decisions elsewhere (which errors are
// retried, when a token is refreshed, which Python exception is raised), so the
// kinds and texts are part of the client's contract.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "codec/error.hpp"

namespace marlune::error {

enum class ErrorKind : std::uint8_t {
  Http,
  Api,
  TokenExpired,
  InvalidUrl,
  Serialization,
  WebSocket,
  Connection,
  Timeout,
  RateLimit,
  ServiceUnavailable,
  InvalidConfig,
  NotFound,
  Validation,
  Auth,
  ToolExecution,
};

class Error {
 public:
  static Error http(std::string library_text) { return {ErrorKind::Http, std::move(library_text)}; }
  static Error api(std::uint16_t status, std::string message) {
    Error e{ErrorKind::Api, std::move(message)};
    e.number_ = status;
    return e;
  }
  static Error token_expired() { return {ErrorKind::TokenExpired, {}}; }
  static Error invalid_url(std::string parser_text) { return {ErrorKind::InvalidUrl, std::move(parser_text)}; }
  static Error serialization(std::string reader_text) { return {ErrorKind::Serialization, std::move(reader_text)}; }
  static Error websocket(std::string text) { return {ErrorKind::WebSocket, std::move(text)}; }
  static Error connection(std::string text) { return {ErrorKind::Connection, std::move(text)}; }
  static Error timeout() { return {ErrorKind::Timeout, {}}; }
  static Error rate_limit(std::uint64_t retry_after_secs) {
    Error e{ErrorKind::RateLimit, {}};
    e.number_ = retry_after_secs;
    return e;
  }
  static Error service_unavailable(std::string text) { return {ErrorKind::ServiceUnavailable, std::move(text)}; }
  static Error invalid_config(std::string text) { return {ErrorKind::InvalidConfig, std::move(text)}; }
  static Error not_found() { return {ErrorKind::NotFound, {}}; }
  static Error validation(std::string text) { return {ErrorKind::Validation, std::move(text)}; }
  static Error auth(std::string text) { return {ErrorKind::Auth, std::move(text)}; }
  static Error tool_execution(std::string text) { return {ErrorKind::ToolExecution, std::move(text)}; }

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text (message, library text); empty for the unit kinds.
  const std::string& text() const noexcept { return text_; }
  // Error::Api only.
  std::uint16_t status() const noexcept { return static_cast<std::uint16_t>(number_); }
  // Error::RateLimit only.
  std::uint64_t retry_after_secs() const noexcept { return number_; }

  // The display text, the only rendering of an error.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::uint64_t number_ = 0;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// A JSON answer that the reader refused, in the client's kinds. Also used by
// callers that decode an answer's text themselves, later, so that their
// failure reads exactly as the transport's own would have.
Error json_decode_error(const codec::Error& error);

// "Failed to parse response: {}. First 200 bytes: [..]" around a decoding error.
Error parse_failure(const Error& decode_error, std::string_view body);

}  // namespace marlune::error
