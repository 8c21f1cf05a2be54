/*
 * Sends API requests through a connection pool and maps the answers to the client's Error kinds.
 * send checks the scheme, attaches up to three headers (the bearer token, then Content-Type and
 * Accept chosen by HeaderMode) and hands the request to the pool. raw_body accepts only 200 and
 * 201, inflates a body still marked gzip through success_body, and passes any other status to
 * handle_failure. error_from_response, handle_failure and json_body_failure each map a status and
 * body to an Error; they differ in how they treat 503 and bodies that don't parse. Helpers read
 * the rate-limit headers, log how close the limit is and name status codes.
 */
#include "transport/http_client.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "codec/describe.hpp"
#include "codec/msgpack.hpp"
#include "codec/charset.hpp"
#include "net/gzip.hpp"
#include "transport/log.hpp"

namespace marlune::http {

// The server's error body: {"code": ..., "message": ...} or [code, message].
struct ErrorResponse {
  // Both fields are Required in the Describe below, so a body lacking either is not read as an
  // ErrorResponse, and callers fall back to the raw text.
  std::uint16_t code = 0;
  std::string message;
};

}  // namespace marlune::http

namespace marlune::codec {
template <>
struct Describe<http::ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields =
      std::make_tuple(field("code", &http::ErrorResponse::code, Presence::Required, WriteRule::Always),
                      field("message", &http::ErrorResponse::message, Presence::Required, WriteRule::Always));
};
}  // namespace marlune::codec

MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::http::ErrorResponse);

namespace marlune::http {
namespace {

// Any failure to read the text ends as nullopt: invalid JSON, and also a missing or mistyped
// field.
std::optional<ErrorResponse> parse_error_response(std::string_view text) {
  auto parsed = codec::from_json<ErrorResponse>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Tab is the only control byte allowed; every other byte below 0x20, DEL and every non-ASCII byte
// fail.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// A header value that is present, non-empty, visible ASCII and entirely an
// integer (a leading "+" allowed; "-" only when signed).
template <class Int>
std::optional<Int> header_integer(const net::Headers& headers, std::string_view name) {
  auto value = headers.find(name);
  if (!value || value->empty() || !visible_ascii(*value)) return std::nullopt;
  std::string_view digits = *value;
  // One leading "+" is stripped, so "+42" gives 42 but "++42" is refused at the next check.
  // Leading spaces, trailing text such as "42s" and values that overflow Int all fail in
  // from_chars or in the end check.
  if (digits.front() == '+') digits.remove_prefix(1);
  else if (digits.front() == '-' && !std::is_signed_v<Int>) return std::nullopt;
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  Int result{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return result;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // An all-blank text gives an empty view; "  hi\n" gives "hi".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void log_rate_limit(const net::Headers& headers) {
  auto info = extract_rate_limit_info(headers);
  // Nothing is logged unless all three rate-limit headers parse.
  if (!info) return;
  if (utils::log_enabled(utils::LogLevel::Debug)) {
    utils::log(utils::LogLevel::Debug, utils::kLogHttp,
               "Rate limit: " + std::to_string(info->remaining) + "/" + std::to_string(info->limit) +
                   " remaining, resets at " + std::to_string(info->reset));
  }
  // The threshold is a tenth of the limit, truncated. A limit of 100 gives 10 and warns at 10
  // remaining or fewer; a limit of 5 gives 0 and warns only at 0. A limit of 0 warns only when
  // remaining is also 0, and then prints NaN.
  const auto threshold = static_cast<std::uint64_t>(static_cast<double>(info->limit) * 0.1);
  if (info->remaining <= threshold && utils::log_enabled(utils::LogLevel::Warn)) {
    // Floating point throughout: a limit of 0 gives NaN, never a division fault.
    const double percent = static_cast<double>(info->remaining) / static_cast<double>(info->limit) * 100.0;
    char number[64];
    if (std::isnan(percent)) std::snprintf(number, sizeof number, "NaN");
    else std::snprintf(number, sizeof number, "%.1f", percent);
    utils::log(utils::LogLevel::Warn, utils::kLogHttp,
               "Approaching rate limit: only " + std::to_string(info->remaining) + " requests remaining (" +
                   number + "%)");
  }
}

std::string_view method_name(Method method) {
  static constexpr std::array<std::string_view, 5> names = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  // Indexed by Method's underlying value, so Method's values must run from 0 to 4 in this array's
  // order.
  return names[static_cast<std::size_t>(method)];
}

}  // namespace

std::string status_text(unsigned status) {
  struct Phrase {
    unsigned code;
    std::string_view text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A linear search of the table: 429 gives "429 Too Many Requests", and an unlisted 299 gives
  // "299 <unknown status code>".
  for (const auto& p : phrases)
    if (p.code == status) return std::to_string(status) + " " + std::string(p.text);
  return std::to_string(status) + " <unknown status code>";
}

std::optional<RateLimitInfo> extract_rate_limit_info(const net::Headers& headers) {
  auto limit = header_integer<std::uint64_t>(headers, "x-ratelimit-limit");
  auto remaining = header_integer<std::uint64_t>(headers, "x-ratelimit-remaining");
  auto reset = header_integer<std::int64_t>(headers, "x-ratelimit-reset");
  // All three headers must parse or no info is returned. Only reset is signed, so a negative reset
  // is accepted.
  if (!limit || !remaining || !reset) return std::nullopt;
  return RateLimitInfo{*limit, *remaining, *reset};
}

std::uint64_t retry_after_secs(const net::Headers& headers) {
  // A missing, malformed or date-form Retry-After counts as 60 seconds; "+30" gives 30.
  return header_integer<std::uint64_t>(headers, "retry-after").value_or(60);
}

std::string extract_error_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::string(text);
  const auto& object = parsed->as_object();
  // "message" wins whenever it is present. If it isn't a string, the raw text is returned even
  // when "error" holds a string: {"message":5,"error":"x"} gives the whole text. Invalid JSON or a
  // non-object also gives the text unchanged.
  if (const json::Value* message = object.find("message"))
    return message->is_string() ? message->as_string() : std::string(text);
  if (const json::Value* error = object.find("error"); error && error->is_string()) return error->as_string();
  return std::string(text);
}

std::string body_text(const net::Headers& headers, std::string_view body) {
  return codec::decode_body(body, headers.find("content-type"));
}

Error from_net(const net::Error& error) { return Error::http(error.message); }

Error msgpack_decode_error(const codec::Error& error) {
  return Error::validation("MessagePack deserialization error: " + error.to_string());
}

// 401, 429 and 404 are decided by status alone, before the body is decoded. A 503 with a blank
// body reads "Service unavailable", otherwise the extracted message. Any other status takes its
// code and message from an ErrorResponse body, so the reported code may differ from the HTTP
// status. Failing that, the trimmed text is used, or for an empty body the status phrase: a 500
// with no body gives Api(500, "500 Internal Server Error").
Error error_from_response(const net::Response& response) {
  switch (response.status) {
    case 401: return Error::token_expired();
    case 429: return Error::rate_limit(retry_after_secs(response.headers));
    case 404: return Error::not_found();
    default: break;
  }
  const std::string text = body_text(response.headers, response.body);
  if (response.status == 503) {
    const auto trimmed = trim(text);
    return Error::service_unavailable(trimmed.empty() ? std::string("Service unavailable")
                                                      : extract_error_message(trimmed));
  }
  if (auto parsed = parse_error_response(text)) return Error::api(parsed->code, std::move(parsed->message));
  const auto trimmed = trim(text);
  const auto status = static_cast<std::uint16_t>(response.status);
  return Error::api(status, trimmed.empty() ? status_text(response.status) : std::string(trimmed));
}

HttpClient::HttpClient(net::Url base_url, net::HttpPool pool, std::uint32_t max_retries, bool should_retry,
                       bool use_msgpack)
    : base_url_(std::move(base_url)),
      pool_(std::move(pool)),
      retry_policy_{std::chrono::milliseconds(100), max_retries},
      should_retry_(should_retry),
      use_msgpack_(use_msgpack),
      sleeper_(retry::sleep_on_runtime) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::string_view base_url, std::chrono::milliseconds timeout,
                                                        std::uint32_t max_retries, bool should_retry,
                                                        bool use_msgpack) {
  net::PoolOptions options;
  options.connect_timeout = timeout;
  // One total limit per exchange: a server that accepts and then stalls, at
  // any point of its answer, must not hold a call for ever.
  options.exchange_timeout = timeout;
  auto url = net::Url::parse(base_url);
  // A base URL that fails to parse becomes an InvalidUrl error before any pool is built.
  if (!url) return error::fail(Error::invalid_url(std::move(url.error().message)));
  return std::shared_ptr<HttpClient>(
      new HttpClient(std::move(*url), net::HttpPool(options), max_retries, should_retry, use_msgpack));
}

Result<net::Url> HttpClient::api_path_url(std::span<const std::string_view> segments) const {
  auto url = base_url_.with_api_path(segments);
  if (url) return std::move(*url);
  // A base URL that cannot be a base is reported as a Connection error; every other URL failure is
  // reported as InvalidUrl.
  if (url.error().kind == net::UrlError::Kind::cannot_be_a_base)
    return error::fail(Error::connection("base URL cannot be a base"));
  return error::fail(Error::invalid_url(std::move(url.error().message)));
}

bool HttpClient::should_use_json(std::string_view path_key) noexcept {
  static constexpr std::string_view msgpack_families[] = {
      "/api/insert/", "/api/update/", "/api/delete/", "/api/batch/insert/", "/api/batch/update/",
      "/api/batch/delete/"};
  // A path_key starting with any listed prefix gives false, e.g. "/api/batch/update/x". Every
  // other key gives true, including "/api/insert" without its trailing slash.
  for (auto family : msgpack_families)
    if (path_key.starts_with(family)) return false;
  return true;
}

Result<std::string_view> HttpClient::success_body(const net::Response& response, std::string& inflated) const {
  log_rate_limit(response.headers);
  // The pool inflates gzip itself; an answer that still says gzip was
  // compressed twice or passed through untouched.
  if (auto encoding = response.headers.find("content-encoding");
      encoding && visible_ascii(*encoding) && encoding->find("gzip") != std::string_view::npos) {
    auto plain = net::gunzip(response.body, pool_.options().max_body_bytes);
    if (!plain) return error::fail(Error::validation("Gzip decompression failed: " + plain.error().message));
    inflated = std::move(*plain);
    return std::string_view(inflated);
  }
  return std::string_view(response.body);
}

Result<std::string> HttpClient::raw_body(net::Response&& response) const {
  // Only 200 and 201 succeed; every other status, including 204, goes to handle_failure.
  if (response.status != 200 && response.status != 201) return error::fail(handle_failure(response));
  std::string inflated;
  auto body = success_body(response, inflated);
  if (!body) return error::fail(std::move(body.error()));
  // The view's data pointer shows which buffer success_body used: the untouched response body is
  // moved out, otherwise the inflated copy is returned.
  if (body->data() == response.body.data()) return std::move(response.body);
  return inflated;
}

// Unlike error_from_response, a 503 here reads the raw body, not the decoded text, as an
// ErrorResponse and keeps only its message. Other statuses fall back to the whole untrimmed text,
// even when it is empty.
Error HttpClient::handle_failure(const net::Response& response) const {
  switch (response.status) {
    case 401: return Error::token_expired();
    case 404: return Error::not_found();
    case 429: return Error::rate_limit(retry_after_secs(response.headers));
    case 503: {
      auto parsed = parse_error_response(response.body);
      return Error::service_unavailable(parsed ? std::move(parsed->message) : std::string("Service unavailable"));
    }
    default: break;
  }
  std::string text = body_text(response.headers, response.body);
  if (auto parsed = parse_error_response(text)) return Error::api(parsed->code, std::move(parsed->message));
  return Error::api(static_cast<std::uint16_t>(response.status), std::move(text));
}

// Here the message always goes through extract_error_message, 503 included, and the code is always
// the HTTP status rather than one taken from the body.
Error HttpClient::json_body_failure(const net::Response& response) {
  switch (response.status) {
    case 401: return Error::token_expired();
    case 404: return Error::not_found();
    case 429: return Error::rate_limit(retry_after_secs(response.headers));
    default: break;
  }
  std::string message = extract_error_message(body_text(response.headers, response.body));
  if (response.status == 503) return Error::service_unavailable(std::move(message));
  return Error::api(static_cast<std::uint16_t>(response.status), std::move(message));
}

boost::asio::awaitable<Result<net::Response>> HttpClient::send(const RequestSpec& spec) const {
  const net::Url& url = *spec.url;
  net::Scheme scheme;
  if (url.scheme() == "http") scheme = net::Scheme::Http;
  else if (url.scheme() == "https") scheme = net::Scheme::Https;
  else co_return error::fail(Error::http("unsupported URL scheme `" + std::string(url.scheme()) + "`"));

  std::string authorization;
  // request.headers becomes a span over this local array, so the array must stay alive until
  // pool_.send completes; it does, as a local of this coroutine frame.
  std::array<net::Header, 3> headers;
  std::size_t count = 0;
  if (spec.token) {
    // 7 is the length of "Bearer ".
    authorization.reserve(7 + spec.token->size());
    authorization.append("Bearer ").append(*spec.token);
    headers[count++] = {"Authorization", authorization};
  }
  switch (spec.headers) {
    case HeaderMode::Format: {
      // Format sends the path's content type as both Content-Type and Accept, even without a body;
      // the other modes add Content-Type only when there is a body.
      const auto type = content_type(spec.path_key);
      headers[count++] = {"Content-Type", type};
      headers[count++] = {"Accept", type};
      break;
    }
    case HeaderMode::AcceptJson:
      headers[count++] = {"Accept", "application/json"};
      if (spec.body) headers[count++] = {"Content-Type", "application/json"};
      break;
    case HeaderMode::AuthOnly:
      if (spec.body) headers[count++] = {"Content-Type", "application/json"};
      break;
  }
  const std::string target = url.request_target();
  net::Request request;
  request.method = method_name(spec.method);
  request.scheme = scheme;
  request.host = url.hostname();
  request.port = url.port().value_or(0);
  request.target = target;
  request.headers = std::span<const net::Header>(headers.data(), count);
  // A request without a body sends an empty one.
  request.body = spec.body.value_or(std::string_view());
  auto response = co_await pool_.send(request);
  // A pool failure keeps only its message, as an Http error.
  if (!response) co_return error::fail(from_net(response.error()));
  co_return std::move(*response);
}

}  // namespace marlune::http
