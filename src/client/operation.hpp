// The one routine every REST operation of the client runs: the token frame
// around an attempt that forms the URL, sends through the retry loop and
// reads the answer. An operation only describes its endpoint, and names in
// one setting, its Answer, how the server's reply is asked for and read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "codec/io.hpp"

namespace marlune::client {

// How an operation asks for and reads its answer. The result type never
// changes the policy: an operation whose result type does not fit its answer
// fails before anything is read.
enum class Answer : std::uint8_t {
  // Content-Type and Accept by the path key's format; 200 or 201 decoded by
  // the path key (JSON or MessagePack); retried. The record and batch families.
  Record,
  // As Record, the body handed over undecoded as JSON text (RawJson), for
  // callers that turn it into their own objects in one pass.
  RecordText,
  // Accept: application/json; any 2xx decoded as JSON; retried.
  Json,
  // Accept: application/json; only 200 or 201, decoded as JSON; retried.
  StrictJson,
  // Authorization alone; only 200 or 201, decoded as JSON; retried.
  Bare,
  // As Bare, one request per attempt: no retry loop around it.
  BareOnce,
  // As BareOnce, for a delete whose result is only that it happened: a reply
  // that says so without a body (204, or 200, 201 or 202 with no byte in it)
  // is success too, as servers commonly answer a delete that way; a body that
  // is there is still read as JSON, and dropped.
  DeleteOnce,
  // Authorization alone; the status is all that counts: any 2xx is done and
  // the body is not read, anything else is the HTTP status error. That error
  // is never retried and never refreshes the token, as commands must not be
  // repeated behind the caller's back.
  Command,
  // Authorization alone; any 2xx is done and the body is not read; anything
  // else is the server's error as error_from_response maps it, so an expired
  // token is refreshed and 429/503 retried like any read. The chat deletes.
  StatusOnly,
  // Accept: application/json; any 2xx decoded as JSON; any other status is
  // Error::Api carrying the answer's own "error" text (chat_reply_failure),
  // so neither the retry loop nor the token refresh ever repeats it. Posting
  // a chat message, which the model answers at a cost.
  ChatReply,
};

struct AnswerPolicy {
  http::HeaderMode headers;
  bool retry;
};

constexpr AnswerPolicy policy_of(Answer answer) {
  switch (answer) {
    case Answer::Record:
    case Answer::RecordText: return {http::HeaderMode::Format, true};
    case Answer::Json:
    case Answer::StrictJson: return {http::HeaderMode::AcceptJson, true};
    case Answer::Bare: return {http::HeaderMode::AuthOnly, true};
    case Answer::BareOnce:
    case Answer::DeleteOnce: return {http::HeaderMode::AuthOnly, false};
    case Answer::Command: return {http::HeaderMode::AuthOnly, true};
    case Answer::StatusOnly: return {http::HeaderMode::AuthOnly, true};
    case Answer::ChatReply: return {http::HeaderMode::AcceptJson, false};
  }
  return {http::HeaderMode::AuthOnly, false};
}

struct Endpoint {
  http::Method method = http::Method::Get;
  // The path under the base URL: "/api" and these segments (each one
  // percent-encoded segment), or, when `absolute` is set, that absolute path
  // resolved against the base URL.
  std::vector<std::string> segments;
  std::string_view absolute;
  std::vector<std::pair<std::string_view, std::string>> query;  // appended in order
  // The URL carries a query part even without a pair (it then ends in "?"),
  // as the listing routes send it.
  bool always_query = false;
  Answer answer = Answer::Json;
  // The endpoint family that picks JSON or MessagePack; read by Record answers only.
  std::string_view path_key;
  // The encoded body, or its encoding error (reported by the attempt, so a
  // failed encoding still costs nothing on the wire).
  std::optional<Result<std::string>> body;
};

// The one factory of endpoints: a route under "/api" or, for a path that
// starts with '/', that absolute path.
inline Endpoint endpoint(http::Method method, std::vector<std::string> segments, Answer answer,
                         std::string_view path_key = {}) {
  Endpoint e{method, std::move(segments)};
  e.answer = answer;
  e.path_key = path_key;
  return e;
}
inline Endpoint endpoint(http::Method method, std::string_view absolute, Answer answer) {
  Endpoint e{method};
  e.absolute = absolute;
  e.answer = answer;
  return e;
}

// The body in the format the answer policy asks for: the path key's format
// for the record families, JSON for everything else.
template <class B>
void set_body(Endpoint& e, const http::HttpClient& http, const B& body) {
  const bool by_key = e.answer == Answer::Record || e.answer == Answer::RecordText;
  e.body = by_key ? http.serialize(e.path_key, body) : Result<std::string>(codec::to_json(body));
}

inline std::string_view flag_text(bool value) { return value ? "true" : "false"; }

// "true"/"false" pair appended only when the flag is given.
inline void add_flag(Endpoint& e, std::string_view name, std::optional<bool> value) {
  if (value) e.query.emplace_back(name, std::string(flag_text(*value)));
}
inline void add_text(Endpoint& e, std::string_view name, const std::optional<std::string>& value) {
  if (value) e.query.emplace_back(name, *value);
}

// Forms the URL of an endpoint.
Result<net::Url> endpoint_url(const http::HttpClient& http, const Endpoint& e);

// The "HTTP status client/server error" of a command answered outside 2xx.
Error status_error(unsigned status, const net::Url& url);

// An operation whose result type cannot hold what its answer policy reads.
Error mismatched_answer();

// The answer of a DeleteOnce endpoint.
Result<Unit> read_deletion(const http::HttpClient& http, const net::Response& response);

// The error of a ChatReply answer outside 2xx: Error::Api with the status and
// the body's "error" text, "unknown error" when the JSON body has none, or
// "chat message failed (502 Bad Gateway)" when the body is no JSON at all.
Error chat_reply_failure(const net::Response& response);

template <class T>
Result<T> read_chat_reply(const net::Response& response) {
  if (response.status < 200 || response.status > 299) return error::fail(chat_reply_failure(response));
  auto value = codec::from_json<T>(response.body);
  if (!value) return error::fail(http::json_decode_error(value.error()));
  return std::move(*value);
}

// Reads one response by the endpoint's answer policy.
template <class T>
Result<T> read_answer(const http::HttpClient& http, const Endpoint& e, net::Response&& response,
                      const net::Url& url) {
  if constexpr (std::is_same_v<T, Unit>) {
    if (e.answer == Answer::DeleteOnce) return read_deletion(http, response);
    const bool done = response.status >= 200 && response.status <= 299;
    if (e.answer == Answer::StatusOnly) {
      if (done) return Unit{};
      return error::fail(http::error_from_response(response));
    }
    if (e.answer != Answer::Command) return error::fail(mismatched_answer());
    if (done) return Unit{};
    return error::fail(status_error(response.status, url));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (e.answer != Answer::RecordText) return error::fail(mismatched_answer());
    net::BodyLease lease = std::move(response.lease);
    auto text = http.raw_body(std::move(response));
    if (!text) return error::fail(std::move(text.error()));
    return RawJson{std::move(*text), std::move(lease)};
  } else {
    switch (e.answer) {
      case Answer::Record: return http.template handle_response<T>(response, e.path_key);
      case Answer::StrictJson:
      case Answer::Bare:
      case Answer::BareOnce:
        // No path key: these answers are JSON whatever the client's format.
        return http.template handle_response<T>(response, std::string_view{});
      case Answer::Json: return http::HttpClient::json_body<T>(response);
      case Answer::ChatReply: return read_chat_reply<T>(response);
      case Answer::RecordText:
      case Answer::DeleteOnce:
      case Answer::Command:
      case Answer::StatusOnly: break;
    }
    return error::fail(mismatched_answer());
  }
}

// One attempt: URL, then the request through the retry loop, then the answer.
// The token is the one its caller awaits the attempt with, which outlives it.
template <class T>
boost::asio::awaitable<Result<T>> attempt(std::shared_ptr<http::HttpClient> http, const Endpoint& e,
                                          std::string_view token) {
  if (e.body && !*e.body) co_return error::fail(e.body->error());
  auto url = endpoint_url(*http, e);
  if (!url) co_return error::fail(std::move(url.error()));
  const AnswerPolicy policy = policy_of(e.answer);
  http::RequestSpec spec;
  spec.method = e.method;
  spec.url = &*url;
  spec.token = token;
  spec.path_key = e.path_key;
  spec.headers = policy.headers;
  if (e.body) spec.body = std::string_view(**e.body);

  auto once = [&]() -> boost::asio::awaitable<Result<T>> {
    auto response = co_await http->send(spec);
    if (!response) co_return error::fail(std::move(response.error()));
    co_return read_answer<T>(*http, e, std::move(*response), *url);
  };
  if (!policy.retry) co_return co_await once();
  co_return co_await http->template execute_with_retry<T>(once);
}

// One attempt for operations that judge their answers themselves: the URL,
// then the request with the given headers (through the retry loop when
// `retried`), its answer read by `read(const net::Response&) -> Result<T>`.
template <class T, class Read>
boost::asio::awaitable<Result<T>> attempt_with(std::shared_ptr<http::HttpClient> http, const Endpoint& e,
                                               std::string_view token, http::HeaderMode headers, bool retried,
                                               Read read) {
  if (e.body && !*e.body) co_return error::fail(e.body->error());
  auto url = endpoint_url(*http, e);
  if (!url) co_return error::fail(std::move(url.error()));
  http::RequestSpec spec;
  spec.method = e.method;
  spec.url = &*url;
  spec.token = token;
  spec.headers = headers;
  if (e.body) spec.body = std::string_view(**e.body);
  auto once = [&]() -> boost::asio::awaitable<Result<T>> {
    auto response = co_await http->send(spec);
    if (!response) co_return error::fail(std::move(response.error()));
    co_return read(*response);
  };
  if (!retried) co_return co_await once();
  co_return co_await http->template execute_with_retry<T>(once);
}

// An operation that reads its answer and reports only that it succeeded.
template <class T>
boost::asio::awaitable<Result<Unit>> discard(boost::asio::awaitable<Result<T>> task) {
  auto answer = co_await std::move(task);
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return Unit{};
}

template <class T>
boost::asio::awaitable<Result<T>> Client::perform(Endpoint e) const {
  co_return co_await execute_with_token_refresh<T>(
      [this, &e](const std::string& token) { return attempt<T>(http_, e, token); });
}

}  // namespace marlune::client
