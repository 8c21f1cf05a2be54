// The streamed answers: a chat message's (events on a channel, read by a
// detached reader) and a raw completion's (folded into one answer, read
// whole or as it arrives). Each sends its request once, with the token as
// cached: a stream cannot be replayed behind the caller's back.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "chat/sse_stream.hpp"
#include "client/operation.hpp"
#include "net/http_pool.hpp"
#include "net/runtime.hpp"

namespace marlune::client {

namespace {

bool successful(unsigned status) { return status >= 200 && status <= 299; }

// POST with a JSON body, asking for an event stream, on the client's own
// pool: its total time-out covers the whole stream.
Task<net::ResponseStream> open_event_stream(const http::HttpClient& http, const net::Url& url, std::string_view token,
                                            std::string_view body) {
  net::Request request;
  if (url.scheme() == "http") request.scheme = net::Scheme::Http;
  else if (url.scheme() == "https") request.scheme = net::Scheme::Https;
  else co_return error::fail(Error::http("unsupported URL scheme `" + std::string(url.scheme()) + "`"));
  const std::string target = url.request_target();
  const std::string authorization = "Bearer " + std::string(token);
  const std::array<net::Header, 3> headers{{{"Authorization", authorization},
                                            {"Accept", "text/event-stream"},
                                            {"Content-Type", "application/json"}}};
  request.method = "POST";
  request.host = url.hostname();
  request.port = url.port().value_or(0);
  request.target = target;
  request.headers = headers;
  request.body = body;
  auto stream = co_await http.pool().open(request);
  if (!stream) co_return error::fail(http::from_net(stream.error()));
  co_return std::move(*stream);
}

// A refused stream: the status and the body as text, unparsed (empty when it
// cannot be read). No status gets a kind of its own here: a stream is never
// refreshed or retried.
Task<Unit> refusal(net::ResponseStream& stream) {
  auto body = co_await stream.read_rest();
  co_return error::fail(Error::api(static_cast<std::uint16_t>(stream.status()),
                                   body ? http::body_text(stream.headers(), *body) : std::string()));
}

// Sends once and keeps the stream only when the server accepts it.
Task<net::ResponseStream> open_accepted(const http::HttpClient& http, Result<net::Url> url, std::string_view token,
                                        std::string_view body) {
  if (!url) co_return error::fail(std::move(url.error()));
  auto stream = co_await open_event_stream(http, *url, token, body);
  if (!stream) co_return error::fail(std::move(stream.error()));
  if (!successful(stream->status())) {
    auto refused = co_await refusal(*stream);
    co_return error::fail(std::move(refused.error()));
  }
  co_return std::move(*stream);
}

// Closes a channel when the producer goes, however it goes (a cancelled
// coroutine included), so the receiver always sees the end.
template <class T>
struct ClosesOnExit {
  const net::Channel<T>& channel;
  ~ClosesOnExit() { channel.close(); }
};

// Reads the chat stream until it ends, fails, sends End or Error, or finds
// the receiver gone. The transport handle keeps the pool of the stream's
// connection alive for as long as the stream, whatever the client does.
boost::asio::awaitable<void> read_chat_stream(net::ResponseStream stream, std::shared_ptr<http::HttpClient> http,
                                              Client::ChatEventChannel channel) {
  const ClosesOnExit<chat::ChatStreamEvent> closing{channel};
  chat::ChatStreamParser parser;
  std::vector<chat::ChatStreamEvent> events;
  while (!parser.done()) {
    events.clear();
    auto piece = co_await stream.next();
    if (!piece) {
      events.push_back(chat::error_event(piece.error().message));
      (void)co_await channel.send(std::move(events.front()));
      co_return;
    }
    if (piece->empty()) parser.finish(events);
    else parser.feed(*piece, events);
    for (auto& event : events)
      if (!co_await channel.send(std::move(event))) co_return;
  }
  (void)http;
}

Result<chat::RawCompletionResponse> completion_result(const chat::CompletionFold& fold) {
  if (fold.error) return error::fail(Error::api(500, *fold.error));
  if (fold.done || !fold.text.empty()) return chat::RawCompletionResponse{fold.text};
  return error::fail(Error::api(500, "SSE stream ended without a done event"));
}

Error unreadable_line(const sse::StreamError& error) { return Error::http("completion stream " + error.reason); }

Result<net::Url> chat_stream_url(const http::HttpClient& http, std::string_view chat_id) {
  return http.api_path_url({"chat", chat_id, "messages", "stream"});
}

Result<net::Url> completion_stream_url(const http::HttpClient& http) {
  return endpoint_url(http, endpoint(http::Method::Post, "/api/chat/complete/stream", Answer::BareOnce));
}

}  // namespace

Task<Client::ChatEventChannel> Client::chat_message_stream(std::string chat_id, chat::ChatMessageRequest request) const {
  auto token = co_await auth_->get_token();
  if (!token) co_return error::fail(std::move(token.error()));
  auto stream = co_await open_accepted(*http_, chat_stream_url(*http_, chat_id), *token,
                                       codec::to_json(request));
  if (!stream) co_return error::fail(std::move(stream.error()));
  ChatEventChannel channel(kChatStreamCapacity);
  // On this context: the stream's connection and its time-out live here.
  net::spawn_placed(co_await boost::asio::this_coro::executor, read_chat_stream(std::move(*stream), http_, channel));
  co_return channel;
}

Task<chat::RawCompletionResponse> Client::raw_completion_stream(chat::RawCompletionRequest request) const {
  auto token = co_await auth_->get_token();
  if (!token) co_return error::fail(std::move(token.error()));
  auto stream = co_await open_accepted(*http_, completion_stream_url(*http_), *token, codec::to_json(request));
  if (!stream) co_return error::fail(std::move(stream.error()));
  auto body = co_await stream->read_rest();
  if (!body) co_return error::fail(http::from_net(body.error()));
  // The whole body is text in the charset its Content-Type names. The same
  // parser as the progress form reads it at once: a UTF-8 body gives one
  // answer in either form.
  const std::string text = http::body_text(stream->headers(), *body);
  chat::CompletionStreamParser parser;
  std::vector<std::string> tokens;
  if (auto fed = parser.feed(text, tokens); !fed) co_return error::fail(unreadable_line(fed.error()));
  if (auto finished = parser.finish(tokens); !finished) co_return error::fail(unreadable_line(finished.error()));
  co_return completion_result(parser.fold());
}

Task<chat::RawCompletionResponse> Client::raw_completion_stream_with_progress(chat::RawCompletionRequest request,
                                                                              TokenChannel tokens) const {
  const ClosesOnExit<std::string> closing{tokens};
  auto token = co_await auth_->get_token();
  if (!token) co_return error::fail(std::move(token.error()));
  auto stream = co_await open_accepted(*http_, completion_stream_url(*http_), *token, codec::to_json(request));
  if (!stream) co_return error::fail(std::move(stream.error()));
  chat::CompletionStreamParser parser;
  std::vector<std::string> texts;
  for (bool ended = false; !ended;) {
    texts.clear();
    auto piece = co_await stream->next();
    if (!piece) co_return error::fail(http::from_net(piece.error()));
    ended = piece->empty();
    auto parsed = ended ? parser.finish(texts) : parser.feed(*piece, texts);
    // A receiver that is gone loses the texts; the answer is still folded.
    for (auto& text : texts) (void)co_await tokens.send(std::move(text));
    if (!parsed) co_return error::fail(unreadable_line(parsed.error()));
  }
  co_return completion_result(parser.fold());
}

}  // namespace marlune::client
