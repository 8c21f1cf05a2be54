// Stored functions under /api/functions: saved, fetched, listed, replaced,
// deleted and run. Always JSON, whatever the client's body format.
//
// Only get and list are reads that may be repeated: they are retried on
// 429/503 and refreshed on 401. Save, call, update and delete change or run
// something on the server, so each run sends exactly one request and reads
// its answer in its own way (read_save, read_call and read_status below); a
// 401 there is an ordinary failure, never a refresh.
#include "client/operation.hpp"
#include "functions/user_function.hpp"

namespace marlune::client {

// Defined in function_response.cpp: (status, id) of a save's answer body.
codec::Result<std::pair<std::string, std::string>> read_function_response(std::string_view body);

namespace {

using functions::FunctionResult;
using functions::UserFunction;

constexpr std::string_view kFunctions = "/api/functions";

// Deepest nesting of arrays and objects in compact JSON text. Counting the
// written text measures the function exactly as it is sent.
std::size_t text_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// A body nested past what the client can read back is refused before
// anything is sent: a function saved that deep could never be listed again.
Result<std::string> bounded(std::string text) {
  if (text_depth(text) > codec::kMaxValueDepth) return error::fail(Error::serialization("recursion limit exceeded"));
  return text;
}

Endpoint by_handle(http::Method method, std::string handle, Answer answer = Answer::Json) {
  // The handle is one path segment: a "/" in it is encoded, and an empty,
  // "." or ".." handle is refused by the URL builder before anything is sent.
  return endpoint(method, {"functions", std::move(handle)}, answer);
}

Endpoint listing(const std::optional<std::vector<std::string>>& tags) {
  Endpoint e = endpoint(http::Method::Get, kFunctions, Answer::Json);
  if (!tags) return e;
  std::string joined;
  for (std::size_t i = 0; i < tags->size(); ++i) {
    if (i > 0) joined += ',';
    joined += (*tags)[i];
  }
  e.query.emplace_back("tags", std::move(joined));
  return e;
}

// Save and call: anything outside 2xx is the server's error with its body;
// an empty 2xx body or one that is not the expected value is a failure too.
template <class T, class Parse>
Result<T> read_parsed(const net::Response& response, Parse parse) {
  const auto status = static_cast<std::uint16_t>(response.status);
  if (response.status < 200 || response.status > 299)
    return error::fail(Error::api(status, "Server error: " + http::body_text(response.headers, response.body)));
  if (response.body.empty()) return error::fail(Error::api(status, "Empty response from server"));
  auto value = parse(response.body);
  if (!value)
    return error::fail(Error::api(500, "Failed to parse response: " + value.error().to_string() +
                                           " (body: " + http::body_text(response.headers, response.body) + ")"));
  return std::move(*value);
}

// Update and delete: the status is the answer; the body only explains a failure.
Result<Unit> read_status(const net::Response& response) {
  if (response.status >= 200 && response.status <= 299) return Unit{};
  return error::fail(
      Error::api(static_cast<std::uint16_t>(response.status), http::body_text(response.headers, response.body)));
}

// Get and list: any 2xx decoded as JSON, the transport's usual failures.
template <class T>
Result<T> read_json(const net::Response& response) {
  return http::HttpClient::json_body<T>(response);
}

using Saved = std::pair<std::string, std::string>;  // (status, id)

Result<Saved> read_save(const net::Response& response) {
  return read_parsed<Saved>(response, read_function_response);
}

Result<FunctionResult> read_call(const net::Response& response) {
  return read_parsed<FunctionResult>(response, codec::from_json<FunctionResult>);
}

// The answer is parsed before its status is looked at.
Result<std::string> saved_id(Result<Saved> answer, std::string_view what) {
  if (!answer) return error::fail(std::move(answer.error()));
  if (answer->first != "success")
    return error::fail(Error::api(500, "Failed to save " + std::string(what) + ": status=" + answer->first));
  return std::move(answer->second);
}

}  // namespace

template <class T, class Read>
Task<T> Client::run_function_op(Endpoint e, Read read) const {
  co_return co_await execute_with_token_refresh<T>(
      [this, &e, &read](const std::string& token) {
        // JSON both ways, whatever the client's format: the function model has no MessagePack form.
        return attempt_with<T>(http_, e, token, http::HeaderMode::AcceptJson, policy_of(e.answer).retry, read);
      });
}

// Reads that may be repeated.
template <class T>
Task<T> Client::fetch_functions(Endpoint e) const {
  co_return co_await run_function_op<T>(std::move(e), read_json<T>);
}

Task<std::string> Client::save_as(functions::UserFunction function, std::string_view what) const {
  Endpoint e = endpoint(http::Method::Post, kFunctions, Answer::BareOnce);
  e.body = bounded(codec::to_json(function));
  auto answer = co_await run_function_op<Saved>(std::move(e), read_save);
  co_return saved_id(std::move(answer), what);
}

Task<std::string> Client::save_function(functions::UserFunction function) const {
  co_return co_await save_as(std::move(function), "script");
}
Task<std::string> Client::save_user_function(functions::UserFunction function) const {
  co_return co_await save_as(std::move(function), "user function");
}

Task<functions::UserFunction> Client::get_function(std::string id) const {
  co_return co_await fetch_functions<UserFunction>(by_handle(http::Method::Get, std::move(id)));
}
Task<functions::UserFunction> Client::get_user_function(std::string label) const {
  co_return co_await get_function(std::move(label));
}

Task<std::vector<functions::UserFunction>> Client::list_functions(std::optional<std::vector<std::string>> tags) const {
  co_return co_await fetch_functions<std::vector<UserFunction>>(listing(tags));
}
Task<std::vector<functions::UserFunction>> Client::list_user_functions(
    std::optional<std::vector<std::string>> tags) const {
  co_return co_await list_functions(std::move(tags));
}

Task<Unit> Client::update_function(std::string id, functions::UserFunction function) const {
  Endpoint e = by_handle(http::Method::Put, std::move(id), Answer::BareOnce);
  e.body = bounded(codec::to_json(function));
  co_return co_await run_function_op<Unit>(std::move(e), read_status);
}
Task<Unit> Client::update_user_function(std::string label, functions::UserFunction function) const {
  co_return co_await update_function(std::move(label), std::move(function));
}

Task<Unit> Client::delete_function(std::string id) const {
  Endpoint e = by_handle(http::Method::Delete, std::move(id), Answer::BareOnce);
  co_return co_await run_function_op<Unit>(std::move(e), read_status);
}
Task<Unit> Client::delete_user_function(std::string label) const {
  co_return co_await delete_function(std::move(label));
}

Task<functions::FunctionResult> Client::call_function(std::string id_or_label, std::optional<Record> params) const {
  Endpoint e = by_handle(http::Method::Post, std::move(id_or_label), Answer::BareOnce);
  e.body = bounded(codec::to_json(params.value_or(Record{})));
  co_return co_await run_function_op<FunctionResult>(std::move(e), read_call);
}

}  // namespace marlune::client
