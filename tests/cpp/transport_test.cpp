// The transport's pure parts: error texts, URL building, the format rule, the
// three answer handlers, rate-limit headers, the retry loop, token expiry,
// record ids and health parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/auth_manager.hpp"
#include "codec/json_value.hpp"
#include "client/health_status.hpp"
#include "transport/http_client.hpp"
#include "model/search.hpp"
#include "model/field_type.hpp"
#include "codec/base64.hpp"
#include "transport/log.hpp"
#include "client/record_id.hpp"

namespace marlune {
namespace {

using error::Error;
using error::ErrorKind;
using http::HttpClient;

// Spawns the coroutine on a private io_context, runs it until it runs out of work, then takes the
// result from the future; get() rethrows any exception the coroutine ended with.
template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(body), boost::asio::use_future);
  context.run();
  return future.get();
}

// The default base has a path and a query, so URL tests can see the path replaced and the query
// kept. No test in this file sends a request through these clients, so the 30-second time-out is
// never reached.
std::shared_ptr<HttpClient> client(std::string_view base = "http://127.0.0.1:9/prefix?x=1", bool msgpack = true,
                                   std::uint32_t retries = 3, bool should_retry = true) {
  return HttpClient::create(base, std::chrono::seconds(30), retries, should_retry, msgpack).value();
}

// Builds an in-memory response. Headers are added in the order given, which lets cases use
// mixed-case names to check case-insensitive lookups.
net::Response response(unsigned status, std::string body = {},
                       std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// Each kind shows a fixed prefix followed by its argument verbatim; an empty detail still keeps
// the trailing ": ", as the api(500, "") case shows.
TEST(ErrorText, EveryKindDisplaysItsTemplate) {
  struct Case {
    Error error;
    std::string_view text;
  } cases[] = {
      {Error::http("connection refused"), "HTTP request failed: connection refused"},
      {Error::api(409, "Conflict"), "API error (409): Conflict"},
      {Error::api(500, ""), "API error (500): "},
      {Error::token_expired(), "Token expired, please refresh"},
      {Error::invalid_url("empty host"), "Invalid URL: empty host"},
      {Error::serialization("expected value at line 1 column 1"),
       "Serialization error: expected value at line 1 column 1"},
      {Error::websocket("closed"), "WebSocket error: closed"},
      {Error::connection("base URL cannot be a base"), "Connection error: base URL cannot be a base"},
      {Error::timeout(), "Operation timed out"},
      {Error::rate_limit(0), "Rate limit exceeded. Retry after 0 seconds"},
      {Error::rate_limit(3600), "Rate limit exceeded. Retry after 3600 seconds"},
      {Error::service_unavailable("down"), "Service unavailable: down"},
      {Error::invalid_config("bad"), "Invalid configuration: bad"},
      {Error::not_found(), "Record not found"},
      {Error::validation("x"), "Validation error: x"},
      {Error::auth("No token in response"), "Authentication error: No token in response"},
      {Error::tool_execution("t"), "Tool execution failed: t"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The base's "/prefix" path is dropped and replaced by "/api/" plus the segments. Each segment is
// percent-encoded, including slash, space, "?" and "#", so no segment can add a path level or
// start a query; the base's "?x=1" query is kept.
TEST(HttpClientUrls, SegmentsReplaceThePathAndKeepTheQuery) {
  auto http = client();
  struct Case {
    std::vector<std::string_view> segments;
    std::string_view href;
  } cases[] = {
      {{"find", "users", "42"}, "http://127.0.0.1:9/api/find/users/42?x=1"},
      {{"find", "a/b", "x y"}, "http://127.0.0.1:9/api/find/a%2Fb/x%20y?x=1"},
      {{"find", "c", "id?#"}, "http://127.0.0.1:9/api/find/c/id%3F%23?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(http->api_path_url(c.segments)->href(), c.href);
  // A dot segment would be folded into the path, and an empty one merged by
  // servers that collapse slashes: either reaches another route.
  struct Refused {
    std::vector<std::string_view> segments;
    std::string_view named;
  } refused[] = {
      {{"delete", "users", "."}, "\".\""},     {{"delete", "users", ".."}, "\"..\""},
      {{"collections", ""}, "\"\""},          {{"kv", "delete", ""}, "\"\""},
      {{"find", "", "x"}, "\"\""},            {{"kv", "k", "links", "c", ""}, "\"\""},
  };
  // Each refusal is an InvalidUrl error whose text names the offending segment in quotes, for
  // example "\"..\"".
  for (const auto& r : refused) {
    auto url = http->api_path_url(r.segments);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().kind(), ErrorKind::InvalidUrl);
    EXPECT_NE(url.error().text().find(std::string("path segment ") + std::string(r.named) + " refused"), std::string::npos)
        << url.error().text();
  }
  // A base without a hierarchical path still passes create, because client() calls value() on it,
  // but building any path from it fails as a connection error.
  auto opaque = client("mailto:someone")->api_path_url({"find"});
  ASSERT_FALSE(opaque.has_value());
  EXPECT_EQ(opaque.error().to_string(), "Connection error: base URL cannot be a base");
  // Text that does not parse as a URL is refused already at create, as InvalidUrl.
  auto bad = HttpClient::create("not a url", std::chrono::seconds(1), 3, true, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidUrl);
}

// should_use_json matches exact, case-sensitive prefixes that end in a slash. So "/api/insert/x"
// and "/api/update/sequence/" take MessagePack, while "/api/insert", "/API/insert/" and
// "/api/batch/insert" stay JSON, and so does the empty key.
TEST(HttpClientFormat, OnlyRecordAndBatchWritesUseMessagePack) {
  struct Case {
    std::string_view key;
    bool json;
  } cases[] = {
      {"", true}, {"/api/insert", true}, {"/API/insert/", true}, {"/api/batch/insert", true},
      {"/api/find/", true}, {"/api/insert/", false}, {"/api/insert/x", false}, {"/api/update/sequence/", false},
      {"/api/delete/", false}, {"/api/batch/update/", false}, {"/api/batch/delete/", false},
  };
  auto on = client();
  auto off = client("http://h/", false);
  for (const auto& c : cases) {
    // content_type follows that rule only on a client created with msgpack on; the client created
    // with it off always reports JSON.
    EXPECT_EQ(HttpClient::should_use_json(c.key), c.json) << c.key;
    EXPECT_EQ(on->content_type(c.key), c.json ? "application/json" : "application/msgpack") << c.key;
    EXPECT_EQ(off->content_type(c.key), "application/json") << c.key;
  }
  types::Record r;
  r.insert_or_assign("a", types::FieldType::integer(1));
  // The same one-field record is serialized as MessagePack bytes under a write key on the msgpack
  // client, and as compact JSON under a write key with msgpack off or under a read key.
  EXPECT_EQ(*on->serialize("/api/insert/", r), std::string("\x81\xa1" "a\x01"));
  EXPECT_EQ(*off->serialize("/api/insert/", r), R"({"a":1})");
  EXPECT_EQ(*on->serialize("/api/find/", r), R"({"a":1})");
}

// handle_response on a JSON client with the find key. In these cases only 200 and 201 are decoded;
// 202 and 204 become API errors that carry the raw body as their text. An empty 200 fails to parse
// and lists its first bytes, none here.
TEST(HandleResponse, StatusesMapToKinds) {
  auto http = client("http://h/", false);
  const std::string error_body = R"({"code":42,"message":"boom"})";
  struct Case {
    net::Response response;
    std::string_view display;
  } cases[] = {
      {response(200), "Validation error: Failed to parse response: Serialization error: EOF while parsing a value "
                      "at line 1 column 0. First 200 bytes: []"},
      {response(204), "API error (204): "},
      {response(202, "{}"), "API error (202): {}"},
      {response(401, error_body), "Token expired, please refresh"},
      {response(404), "Record not found"},
      {response(429, "", {{"retry-after", "7"}}), "Rate limit exceeded. Retry after 7 seconds"},
      {response(429), "Rate limit exceeded. Retry after 60 seconds"},
      {response(503, error_body), "Service unavailable: boom"},
      {response(503, R"({"message":"m"})"), "Service unavailable: Service unavailable"},
      {response(503, "down"), "Service unavailable: Service unavailable"},
      {response(500, error_body), "API error (42): boom"},
      {response(500, "plain text"), "API error (500): plain text"},
      {response(500, ""), "API error (500): "},
      {response(500, "bad \xff byte"), "API error (500): bad \xEF\xBF\xBD byte"},
  };
  // Every case must fail, and the status is printed with a failure so it is easy to tell which
  // case broke.
  for (const auto& c : cases) {
    auto r = http->handle_response<types::Record>(c.response, "/api/find/");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.display) << c.response.status;
  }
  EXPECT_TRUE(http->handle_response<types::Record>(response(201, R"({"id":"1"})"), "/api/find/").has_value());
}

// 300 bytes of 'x' give exactly 200 entries in the list, so 199 commas, each entry the decimal
// byte value (120 for 'x').
TEST(HandleResponse, ParseFailuresListTheFirst200Bytes) {
  auto http = client("http://h/", true);
  auto r = http->handle_response<types::Record>(response(200, std::string(300, 'x')), "/api/find/");
  ASSERT_FALSE(r.has_value());
  const auto text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("Validation error: Failed to parse response: Serialization error: expected value at line 1 column 1. First 200 bytes: [120, 120"));
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 199);
  // A write key makes the client read the body as MessagePack even on an answer. A one-byte body
  // that fails to decode nests the MessagePack error inside the validation error and still lists
  // its single byte.
  auto packed = http->handle_response<types::Record>(response(200, "\x91"), "/api/insert/");
  ASSERT_FALSE(packed.has_value());
  EXPECT_TRUE(packed.error().to_string().starts_with(
      "Validation error: Failed to parse response: Validation error: MessagePack deserialization error: "));
  EXPECT_TRUE(packed.error().to_string().ends_with(". First 200 bytes: [145]"));
}

// json_body treats any 2xx as success and has its own error rules. On 500 it keeps the status, not
// the body's code, and uses the message or the raw text. On 503 it keeps a message-only body or
// plain text, where handle_response fell back to the fixed text.
TEST(JsonBody, AnyTwoHundredIsSuccessAndErrorsUseTheMessage) {
  EXPECT_TRUE(HttpClient::json_body<json::Value>(response(202, "{}")).has_value());
  auto bad = HttpClient::json_body<json::Value>(response(200, "nope"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serialization);
  struct Case {
    net::Response response;
    std::string_view display;
  } cases[] = {
      {response(500, R"({"code":42,"message":"boom"})"), "API error (500): boom"},
      {response(500, "plain"), "API error (500): plain"},
      {response(500, ""), "API error (500): "},
      {response(503, R"({"message":"m"})"), "Service unavailable: m"},
      {response(503, "down"), "Service unavailable: down"},
      {response(401), "Token expired, please refresh"},
      {response(404), "Record not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HttpClient::json_body<json::Value>(c.response).error().to_string(), c.display);
}

// The body is trimmed before use. An empty or blank body falls back to the status text, with a
// placeholder for a code that has no registered reason, such as 599. A JSON body with code and
// message uses that code on 500. Retry-After is found whatever its case and may carry a leading
// plus.
TEST(ErrorFromResponse, TrimsAndFallsBackToTheStatusText) {
  struct Case {
    net::Response response;
    std::string_view display;
  } cases[] = {
      {response(500, ""), "API error (500): 500 Internal Server Error"},
      {response(599, "  "), "API error (599): 599 <unknown status code>"},
      {response(500, " plain \n"), "API error (500): plain"},
      {response(500, R"({"code":42,"message":"boom"})"), "API error (42): boom"},
      {response(503, R"({"code":1,"message":"boom"})"), "Service unavailable: boom"},
      {response(503, " down "), "Service unavailable: down"},
      {response(503, ""), "Service unavailable: Service unavailable"},
      {response(429, "", {{"Retry-After", "+5"}}), "Rate limit exceeded. Retry after 5 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::error_from_response(c.response).to_string(), c.display);
}

// The charset parameter is matched by name, case-insensitively. Spaces, quotes and backslash
// escapes inside quotes are allowed. A "charset=" inside another parameter's quoted value is
// ignored, and when two charset parameters appear the first one wins.
TEST(BodyText, DecodedByTheCharsetTheContentTypeNames) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", bad = "\xEF\xBF\xBD";
  struct Case {
    std::optional<std::string_view> content_type;
    std::string bytes;
    std::string text;
  } cases[] = {
      // No charset, or one not known: UTF-8, each maximal invalid subpart replaced.
      {std::nullopt, "caf\xC3\xA9", "caf" + e_acute},
      {std::nullopt, "caf\xE9", "caf" + bad},
      {"text/plain", "a\xE2\x82(\xFF", "a" + bad + "(" + bad},
      {"text/plain; charset=x-unknown", "caf\xE9", "caf" + bad},
      {"text/plain; charset=", "caf\xE9", "caf" + bad},
      {"text/plain; charset=utf-8", "\xEF\xBB\xBFhi", "hi"},
      // ISO-8859-1, whatever the spelling of the parameter.
      {"text/plain; charset=iso-8859-1", "caf\xE9", "caf" + e_acute},
      {"text/plain;CHARSET=ISO-8859-1", "caf\xE9", "caf" + e_acute},
      {"text/plain ; Charset = \"latin1\" ", "caf\xE9", "caf" + e_acute},
      {"text/plain; charset=\"lat\\in1\"", "caf\xE9", "caf" + e_acute},
      {"text/plain; note=\"a;charset=utf-16\"; charset=latin1", "caf\xE9", "caf" + e_acute},
      {"text/plain; charset=latin1; charset=utf-16", "\x80\xFF", "\xC2\x80\xC3\xBF"},
      // US-ASCII has nothing above 0x7F.
      {"text/plain; charset=us-ascii", "a\xE9", "a" + bad},
      // Windows-1252: its own characters at 0x80-0x9F, five of which it leaves undefined.
      {"text/plain; charset=windows-1252", "\x80 \x93q\x94 \x81 \xE9",
       euro + " \xE2\x80\x9Cq\xE2\x80\x9D " + bad + " " + e_acute},
      // UTF-16: surrogate pairs joined; a lone surrogate or a last odd byte replaced.
      {"text/plain; charset=utf-16le", std::string("c\0a\0f\0\xE9\0=\xD8\x00\xDE", 12),
       "caf" + e_acute + "\xF0\x9F\x98\x80"},
      {"text/plain; charset=UTF-16BE", std::string("\0c\0a\0f\0\xE9", 8), "caf" + e_acute},
      {"text/plain; charset=utf-16be", std::string("\xD8\x3D\0x\0", 5), bad + "x" + bad},
      // A byte order mark names the charset itself.
      {"text/plain; charset=utf-16", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"text/plain; charset=utf-16", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"text/plain; charset=utf-16", std::string("h\0i\0", 4), "hi"},
  };
  // With no Content-Type header at all, the body is read as UTF-8, the same as for an unknown
  // charset; a UTF-8 byte order mark is dropped.
  for (const auto& c : cases) {
    net::Headers headers;
    if (c.content_type) headers.add("Content-Type", *c.content_type);
    EXPECT_EQ(http::body_text(headers, c.bytes), c.text) << c.content_type.value_or("(none)");
  }
}

// Only decimal digits, with an optional leading plus, are accepted. A unit suffix, a minus sign, a
// fraction, an empty value, an HTTP date or a value past 64 bits each fall back to 60 seconds.
TEST(ResponseHeaders, RetryAfterAndRateLimitParseStrictly) {
  struct Case {
    std::string_view value;
    std::uint64_t secs;
  } cases[] = {{"120", 120}, {"+5", 5}, {"0", 0}, {"5s", 60}, {"-1", 60}, {"1.5", 60}, {"", 60},
               {"Wed, 21 Oct 2015 07:28:00 GMT", 60}, {"18446744073709551616", 60}};
  for (const auto& c : cases)
    EXPECT_EQ(http::retry_after_secs(response(429, "", {{"retry-after", c.value}}).headers), c.secs) << c.value;

  // Header names match whatever their case. Limit and remaining accept an optional plus, and reset
  // may be negative. A missing reset, or a negative limit, yields no info at all.
  auto info = http::extract_rate_limit_info(
      response(200, "", {{"X-RateLimit-Limit", "100"}, {"x-ratelimit-remaining", "+10"}, {"x-ratelimit-reset", "-3"}})
          .headers);
  EXPECT_EQ(info, (http::RateLimitInfo{100, 10, -3}));
  EXPECT_FALSE(http::extract_rate_limit_info(
      response(200, "", {{"x-ratelimit-limit", "100"}, {"x-ratelimit-remaining", "10"}}).headers));
  EXPECT_FALSE(http::extract_rate_limit_info(
      response(200, "", {{"x-ratelimit-limit", "-1"}, {"x-ratelimit-remaining", "1"}, {"x-ratelimit-reset", "1"}})
          .headers));
}

// The buffer and mutex are static, so every instance shares them. The constructor clears old lines
// and installs the sink, the destructor removes it, and the mutex guards appends, which may come
// from any thread that logs.
struct LogCapture {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<utils::LogLevel, std::string>> lines;
  static void sink(utils::LogLevel level, std::string_view, std::string_view message) {
    std::lock_guard lock(mutex);
    lines.emplace_back(level, std::string(message));
  }
  LogCapture() {
    lines.clear();
    utils::set_log_sink(&sink);
  }
  ~LogCapture() { utils::set_log_sink(nullptr); }
};

// Every answer carrying all three headers logs one line. The cases pin the warning at 10% or
// below, inclusive: 10/100 warns, 11/100 and 1/5 (20%) do not. A 0/0 limit warns and prints NaN as
// its percentage.
TEST(HandleResponse, RateLimitHeadersAreLoggedAndWarnNearTheLimit) {
  auto http = client("http://h/", false);
  struct Case {
    std::string_view limit, remaining;
    std::vector<std::string> lines;
  } cases[] = {
      {"100", "10",
       {"Rate limit: 10/100 remaining, resets at 7", "Approaching rate limit: only 10 requests remaining (10.0%)"}},
      {"100", "11", {"Rate limit: 11/100 remaining, resets at 7"}},
      {"0", "0", {"Rate limit: 0/0 remaining, resets at 7", "Approaching rate limit: only 0 requests remaining (NaN%)"}},
      {"5", "1", {"Rate limit: 1/5 remaining, resets at 7"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case clears the shared buffer, so each case compares only its own
    // lines.
    LogCapture capture;
    auto r = response(200, "{}",
                      {{"x-ratelimit-limit", c.limit}, {"x-ratelimit-remaining", c.remaining}, {"x-ratelimit-reset", "7"}});
    ASSERT_TRUE(http->handle_response<types::Record>(r, "/api/find/").has_value());
    std::vector<std::string> got;
    for (auto& [level, line] : LogCapture::lines) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.limit << "/" << c.remaining;
  }
}

// A string "message" wins over "error", and a string "error" is used next. A non-string message, a
// JSON array, an object with neither field, or text that is not JSON each give back the whole text
// unchanged.
TEST(ExtractErrorMessage, MessageThenErrorThenTheWholeText) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"message":5,"error":"x"})", R"({"message":5,"error":"x"})"},
      {R"({"error":"x"})", "x"},
      {R"({"message":"m","error":"x"})", "m"},
      {"[1, 2]", "[1, 2]"},
      {"plain", "plain"},
      {R"({"other":1})", R"({"other":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::extract_error_message(c.text), c.message);
}

TEST(RetryPolicy, BackoffDelays) {
  // The base delay is 100 ms, doubling from attempt 1: attempt 0 counts as 1, and attempt 9 gives
  // 100 × 2^8 = 25600 ms. Attempt 10 would be 51.2 s and is capped at 30 s; the capped huge
  // attempt shows no overflow. A retry-after value replaces the backoff and is capped at 60 s.
  retry::RetryPolicy policy{std::chrono::milliseconds(100), 3};
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(policy.backoff_delay(1, std::nullopt), milliseconds(100));
  EXPECT_EQ(policy.backoff_delay(0, std::nullopt), milliseconds(100));
  EXPECT_EQ(policy.backoff_delay(9, std::nullopt), milliseconds(25600));
  EXPECT_EQ(policy.backoff_delay(10, std::nullopt), seconds(30));
  EXPECT_EQ(policy.backoff_delay(4000000000u, std::nullopt), seconds(30));
  EXPECT_EQ(policy.backoff_delay(7, 61), seconds(60));
  EXPECT_EQ(policy.backoff_delay(7, 0), seconds(0));
}

// Answers a scripted list of results and records the waits between them.
struct ScriptedAttempts {
  // Must not be empty. Each call returns the next result, and once the list runs out it keeps
  // returning the last one.
  std::vector<error::Result<int>> results;
  std::size_t calls = 0;
  // Records each requested delay; the sleeper below returns true at once instead of waiting.
  std::vector<retry::Delay> waits;

  boost::asio::awaitable<error::Result<int>> operator()() {
    co_return results.at(std::min(calls++, results.size() - 1));
  }
  retry::Sleeper sleeper() {
    return [this](retry::Delay d) -> boost::asio::awaitable<bool> {
      waits.push_back(d);
      co_return true;
    };
  }
};

// Only four error kinds are retried. Service unavailable waits 10 s, rate limit waits its
// retry-after capped at 60 s, connection waits 3 s and time-out 5 s. max_retries bounds the waits,
// so with 3 a lasting 503 makes 4 calls and 3 waits. Token expiry, not found, API and HTTP errors
// end after the first call.
TEST(RetryLoop, RetriesOnlyTheFourKindsWithTheirWaits) {
  using std::chrono::seconds;
  using R = error::Result<int>;
  struct Case {
    std::string_view name;
    std::vector<R> results;
    std::uint32_t max_retries;
    std::size_t calls;
    std::vector<retry::Delay> waits;
    bool ok;
  } cases[] = {
      {"503 forever", {error::fail(Error::service_unavailable("x"))}, 3, 4, {seconds(10), seconds(10), seconds(10)}, false},
      {"503 then 429 of 2", {error::fail(Error::service_unavailable("x")), error::fail(Error::rate_limit(2)), R(1)}, 3, 3,
       {seconds(10), seconds(2)}, true},
      {"429 of 3600 is capped", {error::fail(Error::rate_limit(3600)), R(1)}, 3, 2, {seconds(60)}, true},
      {"429 of 0", {error::fail(Error::rate_limit(0)), R(1)}, 3, 2, {seconds(0)}, true},
      {"connection and time-out", {error::fail(Error::connection("c")), error::fail(Error::timeout()), R(1)}, 3, 3,
       {seconds(3), seconds(5)}, true},
      {"no retries allowed", {error::fail(Error::service_unavailable("x"))}, 0, 1, {}, false},
      {"401 is final", {error::fail(Error::token_expired())}, 3, 1, {}, false},
      {"404 is final", {error::fail(Error::not_found())}, 3, 1, {}, false},
      {"500 is final", {error::fail(Error::api(500, ""))}, 3, 1, {}, false},
      {"refused connection is final", {error::fail(Error::http("refused"))}, 3, 1, {}, false},
  };
  for (const auto& c : cases) {
    ScriptedAttempts attempts{c.results};
    // A fresh policy and script per case; the 100 ms base never shows, because every retried kind
    // in these cases brings a wait of its own.
    retry::RetryPolicy policy{std::chrono::milliseconds(100), c.max_retries};
    auto sleeper = attempts.sleeper();
    auto result = run(policy.execute<int>(attempts, sleeper));
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    EXPECT_EQ(attempts.calls, c.calls) << c.name;
    EXPECT_EQ(attempts.waits, c.waits) << c.name;
  }
}

TEST(RetryLoop, SwitchedOffMeansOneAttempt) {
  // With should_retry off, a retryable error ends after one call even though three retries are
  // configured, and the installed sleeper is never used.
  auto http = client("http://h/", false, 3, false);
  ScriptedAttempts attempts{{error::fail(Error::service_unavailable("x"))}};
  http->set_sleeper(attempts.sleeper());
  auto result = run(http->execute_with_retry<int>([&] { return attempts(); }));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(attempts.calls, 1u);
}

// exp must be a non-negative integer literal that fits in 64 bits. A negative number, a fraction,
// an exponent, a string, a missing claim or a non-object payload each give none.
TEST(TokenExpiry, ReadsOnlyAWellFormedExpClaim) {
  auto token = [](std::string_view payload) { return "h." + utils::base64url_encode(payload) + ".s"; };
  EXPECT_EQ(auth::AuthManager::extract_jwt_expiry(token(R"({"exp":1700000000,"sub":"x"})")), 1700000000u);
  EXPECT_EQ(auth::AuthManager::extract_jwt_expiry(token(R"({"exp":18446744073709551615})")),
            18446744073709551615u);
  for (std::string_view bad : {R"({"exp":-1})", R"({"exp":1.5})", R"({"exp":1e9})", R"({"exp":"1"})", R"({})",
                               R"([1])", "not json"})
    EXPECT_FALSE(auth::AuthManager::extract_jwt_expiry(token(bad))) << bad;
  // A token needs exactly three dot-separated parts, and the middle one must be unpadded
  // base64url: a trailing "=" or a character outside that alphabet is refused. The same payload
  // unpadded reads as 1.
  for (std::string_view bad : {"a.b", "opaque", "a.b.c.d", "h.eyJleHAiOjF9=.s", "h.e$.s"})
    EXPECT_FALSE(auth::AuthManager::extract_jwt_expiry(bad)) << bad;
  EXPECT_EQ(auth::AuthManager::extract_jwt_expiry("h.eyJleHAiOjF9.s"), 1u);
}

// Lengths 0 to 4 cover every count of leftover bytes. The single encoded case shows the URL-safe
// characters and the missing padding.
TEST(Base64Url, RoundTripsAndRefusesBadInput) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"})
    EXPECT_EQ(utils::base64url_decode(utils::base64url_encode(bytes)), std::string(bytes));
  EXPECT_EQ(utils::base64url_encode("\xfb\xff"), "-_8");
  // A single character is too short to hold a byte, padding is refused, and "+" belongs only to
  // the standard alphabet.
  for (std::string_view bad : {"A", "Zm9vYg==", "Zm+v", "Zm9vYh"}) EXPECT_FALSE(utils::base64url_decode(bad)) << bad;
}

// Candidate fields are tried first, then "id", then "_id". A value counts when it is a string or a
// typed wrapper whose value is a string; anything else falls through to the next field, and an
// empty string still counts as an id.
TEST(RecordIds, CandidatesThenIdThenUnderscoreId) {
  auto v = [](std::string_view text) { return json::parse(text).value(); };
  struct Case {
    std::string_view record;
    std::vector<std::string> candidates;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"id":"a","_id":"b"})", {}, "a"},
      {R"({"_id":{"type":"String","value":"x"}})", {}, "x"},
      {R"({"id":5,"_id":"b"})", {}, "b"},
      {R"({"id":5})", {}, std::nullopt},
      {"[1]", {}, std::nullopt},
      {R"({"key":"k","id":"a"})", {"key"}, "k"},
      {R"({"key":7,"id":"a"})", {"key"}, "a"},
      {R"({"id":""})", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::extract_record_id(v(c.record), c.candidates), c.id) << c.record;
  // get_value unwraps a {type, value} object to its value and returns an object without a value
  // unchanged; get_string_value gives none for a number.
  EXPECT_EQ(utils::get_value(v(R"({"type":"Integer"})")), v(R"({"type":"Integer"})"));
  EXPECT_EQ(utils::get_value(v(R"({"type":"Integer","value":3})")), v("3"));
  EXPECT_EQ(utils::get_string_value(v("3")), std::nullopt);
}

// Any JSON object is reachable. Only the status "ok" is shown kept, while an empty or non-string
// status becomes "degraded". integrity_ok comes from a boolean integrity_ok or else from
// integrity.healthy; a non-boolean integrity_ok falls through to the latter, and integrity as a
// bare boolean does not count. Non-objects are unreachable with status "unknown".
TEST(HealthStatus, ParsesAnyAnswerWithoutFailing) {
  auto v = [](std::string_view text) { return json::parse(text).value(); };
  struct Case {
    std::string_view body;
    std::string_view status;
    bool reachable;
    bool integrity_ok;
  } cases[] = {
      {R"({"status":"ok","integrity_ok":true})", "ok", true, true},
      {"{}", "degraded", true, false},
      {R"({"status":""})", "degraded", true, false},
      {R"({"status":5})", "degraded", true, false},
      {R"({"integrity":{"healthy":true}})", "degraded", true, true},
      {R"({"integrity_ok":"yes","integrity":{"healthy":true}})", "degraded", true, true},
      {R"({"integrity":true})", "degraded", true, false},
      {"[1]", "unknown", false, false},
      {R"("ok")", "unknown", false, false},
  };
  for (const auto& c : cases) {
    auto h = health::parse_health_status(v(c.body));
    EXPECT_EQ(h.status, c.status) << c.body;
    EXPECT_EQ(h.reachable, c.reachable) << c.body;
    EXPECT_EQ(h.integrity_ok, c.integrity_ok) << c.body;
    // Detail is present exactly when the body was an object.
    EXPECT_EQ(h.detail.has_value(), c.reachable) << c.body;
  }
  // A non-object answer must compare equal to the unreachable() value as a whole, not only in the
  // fields checked above.
  EXPECT_EQ(health::parse_health_status(v("[1]")), health::HealthStatus::unreachable());
}

}  // namespace
}  // namespace marlune
