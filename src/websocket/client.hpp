// The core WebSocket client: one handle per Python WebSocketClient, cheap to
// clone. Clones share one connection (its write half, connected flag and frame
// format), one routing state and one dispatcher task per open connection; the
// URL and the bearer token are copied. Nothing connects until the first
// operation that needs a connection, and a lost connection is reopened by the
// next one.
//
// A forked child that inherited a handle starts, on its first operation, from
// a state of its own, disconnected, shared by all its clones there: the next
// operation that needs a connection opens one. The parent's connection, calls
// and streams stay the parent's; the child never writes to or closes its
// socket, and a receiver the child inherited has ended there.
//
// Every operation returns its value or one Error; none throws. Each works on
// its own clone of the handle, so the handle it was called on may go away
// before the awaitable is awaited. Abandoning an operation (cancelling its
// awaitable) stops it at its current wait without disturbing the routing of
// other callers' answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/stream_events.hpp"
#include "client/schema_cache.hpp"
#include "codec/json_value.hpp"
#include "model/field_type.hpp"
#include "model/notifications.hpp"
#include "net/url.hpp"
#include "transport/error.hpp"
#include "websocket/messages.hpp"
#include "websocket/stream_channel.hpp"

namespace marlune::websocket {

using error::Error;
using error::Result;

template <class T>
using Task = boost::asio::awaitable<Result<T>>;
using Unit = std::monostate;

// What Python's receivers hold: the receiving end of a chat stream (256
// events) or of a subscription (256 notifications).
using ChatStreamReceiver = StreamReceiver<chat::ChatStreamEvent>;
using SubscriptionReceiver = StreamReceiver<notifications::MutationNotificationPayload>;

inline constexpr std::size_t kChatStreamCapacity = 256;
inline constexpr std::size_t kSubscriptionCapacity = 256;

struct ChatSendOptions {
  std::optional<std::vector<ClientToolDefinition>> client_tools;
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::vector<std::string>> confirm_tools;
  std::optional<std::vector<std::string>> exclude_tools;
};

struct ToolResult {
  std::string chat_id;
  std::string call_id;
  bool success = false;
  std::optional<json::Value> result;
  std::optional<std::string> error;
};

// The fields of a raw completion, sent flat beside "type".
struct RawCompletionArgs {
  std::string system_prompt;
  std::string message;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int32_t> max_tokens;
};

namespace detail {
struct Shared;
class Home;
}

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

// Why a call answered without a message id gave up waiting for its turn
// (an Error::WebSocket text).
inline constexpr std::string_view kKeylessStillOut =
    "the previous id-less request (register_client_tools or raw_completion) is still unanswered; "
    "close() resets the connection";

class WebSocketClient {
 public:
  // Parses `ws_url` (any absolute URL); a failure is Error::InvalidUrl. No I/O.
  // `timeout` bounds opening a connection and the wait for the turn of a call
  // answered without a message id (below).
  static Result<WebSocketClient> create(std::string_view ws_url, std::string token,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);

  // "msg-{n}" from one process-wide counter that starts at 0.
  static std::string gen_message_id();

  // Where schema-changed events are applied; replaces a cache attached before.
  void attach_schema_cache(std::shared_ptr<schema_cache::SchemaCache> cache) const;

  // ---- connection and frames ----

  // Opens a connection unless one is up: "/api/ws", Authorization header,
  // Hello as JSON text, MessagePack when a Welcome accepting it arrives within
  // 2 s. Concurrent attempts of one shared state take turns.
  Task<Unit> ensure_connected() const;
  // One request in the agreed format; never connects ("Not connected").
  Task<Unit> ws_send(const WebSocketRequest& request) const;
  // A generic record operation: a JSON object sent in the agreed format.
  Task<Unit> ws_send_value(const json::Value& message) const;
  // Registers a waiter under `message_id`, sends, and waits without a time
  // limit for the answer routed to it. Cancelled, its entry stays behind,
  // marked abandoned, until its answer (consumed) or the connection's end.
  Task<WebSocketResponse> send_and_wait(std::string message_id, const WebSocketRequest& request) const;
  Task<WebSocketResponse> send_value_and_wait(std::string message_id, const json::Value& message) const;

  // ---- record operations ----

  // {"messageId", "payload", "type"}: the Success answer's data; an Error
  // answer becomes Error::Api, any other kind "Unexpected response type".
  Task<json::Value> send_crud(std::string_view request_type, json::Object payload) const;
  // The records of a Success answer's data array; elements that are not
  // readable records are skipped; data that is no array gives none.
  Task<std::vector<types::Record>> find_all(std::string collection) const;

  // ---- subscriptions ----

  // The channel is registered before the request goes out, so notifications
  // that follow the Success answer at once are kept; any other outcome
  // (an Error answer, a failed send, cancellation) removes it again.
  Task<SubscriptionReceiver> subscribe(std::string collection, std::optional<std::string> filter_field,
                                       std::optional<std::string> filter_value) const;
  // Ends every local subscription of the collection and tells the server,
  // without connecting; never fails.
  Task<Unit> unsubscribe(std::string collection) const;

  // ---- chat ----

  Task<ChatStreamReceiver> chat_send_with_tools(std::string chat_id, std::string message,
                                                ChatSendOptions options = {}) const;
  // Answered without a message id: one keyless call (this or raw_completion)
  // at a time per shared state, so that no caller can get another's answer.
  // The turn passes on when the earlier call's answer comes (even after its
  // caller gave up), its connection ends or close() runs; a later call waits
  // for it at most the client's time-out, then fails with kKeylessStillOut.
  Task<Unit> register_client_tools(std::string chat_id, std::vector<ClientToolDefinition> tools) const;
  // Never connects.
  Task<Unit> send_tool_result(ToolResult result) const;
  Task<Unit> cancel_chat(std::string chat_id) const;
  // The "content" text of the answer's data (empty when there is none).
  Task<std::string> raw_completion(RawCompletionArgs args) const;

  // Sends a close frame, forgets the connection and ends every waiter,
  // stream and subscription ("Response channel closed" for waiters). Never
  // fails, also when never connected.
  Task<Unit> close() const;

  // ---- observers (tests, diagnostics) ----
  bool uses_msgpack() const;
  Task<bool> is_connected() const;
  const net::Url& url() const { return url_; }

  // Internal: the shared state of this process, for the operations and
  // white-box tests.
  std::shared_ptr<detail::Shared> shared() const;

 private:
  WebSocketClient(net::Url url, std::string token, std::chrono::milliseconds timeout);

  net::Url url_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<detail::Home> home_;
};

}  // namespace marlune::websocket
