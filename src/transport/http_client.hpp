// The REST transport shared by every operation of a client: the parsed base
// URL, the retry settings, one connection pool, and the choice between JSON
// and MessagePack bodies, which follows from a fixed path key per endpoint
// family ("/api/insert/", "/api/find/", ...), never from the real path.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "codec/io.hpp"
#include "codec/msgpack.hpp"
#include "transport/error.hpp"
#include "net/http_pool.hpp"
#include "net/url.hpp"
#include "transport/retry_policy.hpp"

namespace marlune::http {

using error::Error;
using error::Result;

// "502 Bad Gateway"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(unsigned status);

// Rate-limit snapshot of one response; only logged.
struct RateLimitInfo {
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::int64_t reset = 0;
  friend bool operator==(const RateLimitInfo&, const RateLimitInfo&) = default;
};

std::optional<RateLimitInfo> extract_rate_limit_info(const net::Headers& headers);
// The "retry-after" seconds, 60 when absent or not a plain unsigned number.
std::uint64_t retry_after_secs(const net::Headers& headers);
// The "message" (or else "error") text of a JSON error object, or the text itself.
std::string extract_error_message(std::string_view text);
// Maps a response the caller knows to be unsuccessful.
Error error_from_response(const net::Response& response);
// An answer's body as text, in the charset its Content-Type names (UTF-8
// when it names none or one not known), undecodable bytes replaced by U+FFFD.
std::string body_text(const net::Headers& headers, std::string_view body);

// The error of a request that could not be sent or whose connection failed.
Error from_net(const net::Error& error);

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };

// Which headers follow "Authorization".
enum class HeaderMode : std::uint8_t {
  Format,      // Content-Type and Accept, both by the path key's format
  AcceptJson,  // Accept: application/json, then Content-Type: application/json with a body
  AuthOnly,    // nothing more; Content-Type: application/json with a body
};

// One request as an operation prepares it: everything but the connection.
struct RequestSpec {
  Method method = Method::Get;
  const net::Url* url = nullptr;
  // "Authorization: Bearer {token}", also for an empty token; none only for
  // the requests that carry no credentials at all (health).
  std::optional<std::string_view> token;
  std::string_view path_key;  // the endpoint family, for HeaderMode::Format
  HeaderMode headers = HeaderMode::Format;
  std::optional<std::string_view> body;
};

class HttpClient {
 public:
  // Parses the base URL and creates the connection pool: `timeout` bounds the
  // connect and, as a total, each whole exchange from connecting to the last
  // byte of the answer (streamed answers included); gzip answers are
  // inflated. Nothing is sent.
  static Result<std::shared_ptr<HttpClient>> create(std::string_view base_url, std::chrono::milliseconds timeout,
                                                    std::uint32_t max_retries, bool should_retry, bool use_msgpack);

  const net::Url& base_url() const noexcept { return base_url_; }
  const retry::RetryPolicy& retry_policy() const noexcept { return retry_policy_; }
  bool should_retry() const noexcept { return should_retry_; }
  bool use_msgpack() const noexcept { return use_msgpack_; }
  const net::HttpPool& pool() const noexcept { return pool_; }
  // The time-out it was created with.
  std::chrono::milliseconds timeout() const noexcept { return pool_.options().connect_timeout; }

  // The base URL with its path replaced by "api" and the given segments, each
  // one percent-encoded path segment; the base URL's query stays. An empty,
  // "." or ".." segment is refused: each would reach another route.
  Result<net::Url> api_path_url(std::span<const std::string_view> segments) const;
  Result<net::Url> api_path_url(std::initializer_list<std::string_view> segments) const {
    return api_path_url(std::span<const std::string_view>(segments.begin(), segments.size()));
  }

  // False exactly for the record and batch write families.
  static bool should_use_json(std::string_view path_key) noexcept;
  bool msgpack_for(std::string_view path_key) const noexcept { return use_msgpack_ && !should_use_json(path_key); }
  std::string_view content_type(std::string_view path_key) const noexcept {
    return msgpack_for(path_key) ? "application/msgpack" : "application/json";
  }

  template <class T>
  Result<std::string> serialize(std::string_view path_key, const T& value) const;
  template <class T>
  Result<T> deserialize(std::string_view path_key, std::string_view body) const;

  // Answer handlers. handle_response accepts 200 and 201 and decodes by path
  // key; json_body accepts any 2xx and decodes JSON.
  template <class T>
  Result<T> handle_response(const net::Response& response, std::string_view path_key) const;
  template <class T>
  static Result<T> json_body(const net::Response& response);
  // handle_response without the decoding: the body of a 200 or 201 answer
  // (inflated if it still says gzip), for callers that decode it themselves.
  Result<std::string> raw_body(net::Response&& response) const;

  // Sends one request over the pool.
  boost::asio::awaitable<Result<net::Response>> send(const RequestSpec& spec) const;

  // Runs `attempt` (returning awaitable<Result<T>>) once, or through the retry
  // loop when retries are on.
  template <class T, class Attempt>
  boost::asio::awaitable<Result<T>> execute_with_retry(Attempt attempt) const;

  // Replaces the retry loop's timer (tests use one that only records).
  void set_sleeper(retry::Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 private:
  HttpClient(net::Url base_url, net::HttpPool pool, std::uint32_t max_retries, bool should_retry, bool use_msgpack);

  // Non-template halves of the handlers.
  // The body to decode; `inflated` holds it when the answer was still gzip.
  Result<std::string_view> success_body(const net::Response& response, std::string& inflated) const;
  Error handle_failure(const net::Response& response) const;
  static Error json_body_failure(const net::Response& response);

  net::Url base_url_;
  net::HttpPool pool_;
  retry::RetryPolicy retry_policy_;
  bool should_retry_;
  bool use_msgpack_;
  retry::Sleeper sleeper_;
};

// Decoding errors of each format, in the transport's kinds (the JSON one, and
// the wrapping of either, live with the error kinds for callers outside the
// transport).
using error::json_decode_error;
using error::parse_failure;
Error msgpack_decode_error(const codec::Error& error);

template <class T>
Result<std::string> HttpClient::serialize(std::string_view path_key, const T& value) const {
  if (!msgpack_for(path_key)) return codec::to_json(value);
  auto bytes = codec::to_msgpack(value, codec::MsgpackLayout::Compact);
  if (!bytes) return error::fail(Error::validation("MessagePack serialization error: " + bytes.error().message));
  return std::move(*bytes);
}

template <class T>
Result<T> HttpClient::deserialize(std::string_view path_key, std::string_view body) const {
  if (msgpack_for(path_key)) {
    auto value = codec::from_msgpack<T>(body);
    if (!value) return error::fail(msgpack_decode_error(value.error()));
    return std::move(*value);
  }
  auto value = codec::from_json<T>(body);
  if (!value) return error::fail(json_decode_error(value.error()));
  return std::move(*value);
}

template <class T>
Result<T> HttpClient::handle_response(const net::Response& response, std::string_view path_key) const {
  if (response.status != 200 && response.status != 201) return error::fail(handle_failure(response));
  std::string inflated;
  auto body = success_body(response, inflated);
  if (!body) return error::fail(std::move(body.error()));
  auto value = deserialize<T>(path_key, *body);
  if (!value) return error::fail(parse_failure(value.error(), *body));
  return value;
}

template <class T>
Result<T> HttpClient::json_body(const net::Response& response) {
  if (response.status < 200 || response.status > 299) return error::fail(json_body_failure(response));
  auto value = codec::from_json<T>(response.body);
  if (!value) return error::fail(json_decode_error(value.error()));
  return std::move(*value);
}

template <class T, class Attempt>
boost::asio::awaitable<Result<T>> HttpClient::execute_with_retry(Attempt attempt) const {
  if (!should_retry_) co_return co_await attempt();
  co_return co_await retry_policy_.execute<T>(attempt, sleeper_);
}

}  // namespace marlune::http
