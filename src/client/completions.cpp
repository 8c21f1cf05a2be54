// Client tools, models, raw completions and embeddings: plain exchanges, each
// an endpoint row and the handler its answer is read with. Tool results,
// keepalives and embeddings judge their answers themselves; the rest use the
// transport's handlers.
#include <utility>

#include "chat/completions.hpp"
#include "chat/tools.hpp"
#include "client/operation.hpp"
#include "codec/charset.hpp"

namespace marlune::client {

namespace {

using http::HeaderMode;
using M = http::Method;

// The most of a failed tool answer that goes into the error: servers answer
// with whole pages, and the message must stay readable.
constexpr std::size_t kToolAnswerCap = 512;

template <class T, class Read>
Task<T> exchange(const Client& client, Endpoint e, HeaderMode headers, bool retried, Read read) {
  co_return co_await client.execute_with_token_refresh<T>([&](const std::string& token) {
    return attempt_with<T>(client.http(), e, token, headers, retried, read);
  });
}

bool successful(unsigned status) { return status >= 200 && status <= 299; }

// The longest prefix of whole characters within `cap` bytes (the text is
// valid UTF-8: the transport decoded it).
std::string cut_to_characters(std::string text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// A tool result or keepalive: the server took it or it did not; its answer
// is read only to say why not.
auto tool_answer(std::string_view failure) {
  return [failure](const net::Response& response) -> Result<Unit> {
    if (response.status == 401) return error::fail(Error::token_expired());
    if (successful(response.status)) return Unit{};
    return error::fail(Error::api(static_cast<std::uint16_t>(response.status),
                                  std::string(failure) + cut_to_characters(codec::utf8_lossy(response.body),
                                                                           kToolAnswerCap)));
  };
}

// Every failure of an embedding is the server's own text, but for an expired
// token and a rate limit: a long-running caller must see those refreshed and
// waited out as on every other route, not every embedding fail for good.
Result<chat::EmbedResponse> embed_answer(const net::Response& response) {
  if (response.status == 401) return error::fail(Error::token_expired());
  if (response.status == 429) return error::fail(Error::rate_limit(http::retry_after_secs(response.headers)));
  if (!successful(response.status))
    return error::fail(
        Error::api(static_cast<std::uint16_t>(response.status), http::body_text(response.headers, response.body)));
  auto answer = codec::from_json<chat::EmbedResponse>(response.body);
  if (!answer) return error::fail(http::json_decode_error(answer.error()));
  return std::move(*answer);
}

// The endpoint's answer kind is not read on these routes: their headers,
// retrying and reading are given to exchange() directly.
Endpoint tool_result_endpoint(std::string chat_id) {
  return endpoint(M::Post, {"chat", std::move(chat_id), "tool-result"}, Answer::BareOnce);
}

Endpoint provider_endpoint(std::string provider_name) {
  return endpoint(M::Get, {"chat_models", std::move(provider_name)}, Answer::Json);
}

template <class Body>
Endpoint with_json_body(Endpoint e, const Body& body) {
  e.body = codec::to_json(body);
  return e;
}

// The execute request: an object, so its members come out sorted by key.
std::string execute_body(std::string tool_name, json::Value params, std::optional<std::string> chat_id) {
  json::Object object;
  object.insert("tool", json::Value(std::move(tool_name)));
  object.insert("params", std::move(params));
  if (chat_id) object.insert("chat_id", json::Value(std::move(*chat_id)));
  return json::to_string(json::Value(std::move(object)));
}

// What the server's reply to an execute says: the result when it reports
// success in so many words (a boolean true), else the failure it names.
Result<json::Value> execution_outcome(const json::Value& reply) {
  if (reply.is_object()) {
    const json::Object& object = reply.as_object();
    if (const json::Value* success = object.find("success"); success && success->is_bool() && success->as_bool()) {
      const json::Value* result = object.find("result");
      return result ? *result : json::Value();
    }
    if (const json::Value* error = object.find("error"); error && error->is_string())
      return error::fail(Error::tool_execution(error->as_string()));
  }
  return error::fail(Error::tool_execution("tool execution failed"));
}

// A server without the execute endpoint answers 404 or 405.
bool lacks_endpoint(const Error& error) {
  return error.kind() == error::ErrorKind::NotFound ||
         (error.kind() == error::ErrorKind::Api && error.status() == 405);
}

Task<chat::EmbedResponse> embed_request(const Client& client, chat::EmbedRequest request) {
  co_return co_await exchange<chat::EmbedResponse>(
      client, with_json_body(endpoint(M::Post, "/api/embed", Answer::Bare), request), HeaderMode::AcceptJson, true,
      embed_answer);
}

}  // namespace

Task<Unit> Client::submit_chat_tool_result(std::string chat_id, std::string call_id, bool success,
                                           std::optional<json::Value> result, std::optional<std::string> error) const {
  const chat::ToolResultBody body{std::move(call_id), success, std::move(result), std::move(error)};
  co_return co_await exchange<Unit>(*this, with_json_body(tool_result_endpoint(std::move(chat_id)), body),
                                    HeaderMode::AuthOnly, true, tool_answer("tool-result submit failed: "));
}

Task<Unit> Client::submit_chat_tool_keepalive(std::string chat_id, std::string call_id) const {
  const chat::KeepaliveBody body{std::move(call_id), true};
  co_return co_await exchange<Unit>(*this, with_json_body(tool_result_endpoint(std::move(chat_id)), body),
                                    HeaderMode::AuthOnly, true, tool_answer("tool keepalive failed: "));
}

Task<std::optional<json::Value>> Client::execute_tool(std::string tool_name, json::Value params,
                                                      std::optional<std::string> chat_id) const {
  Endpoint e = endpoint(M::Post, "/api/chat/tools/execute", Answer::StrictJson);
  e.body = execute_body(std::move(tool_name), std::move(params), std::move(chat_id));
  auto reply = co_await perform<json::Value>(std::move(e));
  if (!reply) {
    if (lacks_endpoint(reply.error())) co_return std::optional<json::Value>{};
    co_return error::fail(std::move(reply.error()));
  }
  auto outcome = execution_outcome(*reply);
  if (!outcome) co_return error::fail(std::move(outcome.error()));
  co_return std::optional<json::Value>(std::move(*outcome));
}

Task<std::vector<json::Value>> Client::get_chat_tools() const {
  co_return co_await perform<std::vector<json::Value>>(endpoint(M::Get, "/api/chat/tools", Answer::StrictJson));
}

Task<chat::Models> Client::get_chat_models() const {
  co_return co_await perform<chat::Models>(endpoint(M::Get, "/api/chat_models", Answer::Json));
}

Task<std::vector<std::string>> Client::get_chat_model(std::string provider_name) const {
  co_return co_await perform<std::vector<std::string>>(provider_endpoint(std::move(provider_name)));
}

Task<chat::RawCompletionResponse> Client::raw_completion(chat::RawCompletionRequest request) const {
  co_return co_await perform<chat::RawCompletionResponse>(
      with_json_body(endpoint(M::Post, "/api/chat/complete", Answer::StrictJson), request));
}

Task<std::vector<double>> Client::embed(std::string text, std::string model) const {
  // Named first: GCC 12 mishandles a braced temporary inside a co_await.
  chat::EmbedRequest request{std::move(text), std::nullopt, std::move(model)};
  auto answer = co_await embed_request(*this, std::move(request));
  if (!answer) co_return error::fail(std::move(answer.error()));
  if (answer->embeddings.empty()) co_return error::fail(Error::api(500, "No embedding returned"));
  co_return std::move(answer->embeddings.front());
}

Task<std::vector<std::vector<double>>> Client::embed_batch(std::vector<std::string> texts, std::string model) const {
  chat::EmbedRequest request{std::nullopt, std::move(texts), std::move(model)};
  auto answer = co_await embed_request(*this, std::move(request));
  if (!answer) co_return error::fail(std::move(answer.error()));
  co_return std::move(answer->embeddings);
}

}  // namespace marlune::client
