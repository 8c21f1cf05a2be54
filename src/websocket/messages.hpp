// The messages of a WebSocket connection: the requests the client writes
// (WebSocketRequest, internally tagged by "type") and the answers and events
// it reads (WebSocketResponse). Both are described records read and written by
// the codec's machinery, in JSON text and in MessagePack with field names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/stream_events.hpp"
#include "codec/error.hpp"
#include "codec/json_value.hpp"
#include "model/notifications.hpp"

namespace marlune::websocket {

// ---- requests ----

struct ClientToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;
  bool operator==(const ClientToolDefinition&) const = default;
};

struct FindAllPayload {
  std::string collection;
};
struct FindByIdPayload {
  std::string collection;
  std::string id;
};
struct SubscribePayload {
  std::string collection;
  std::optional<std::string> filter_field;
  std::optional<std::string> filter_value;
};
struct UnsubscribePayload {
  std::string collection;
};
struct ChatSendPayload {
  std::string chat_id;
  std::string message;
  std::optional<bool> bypass_ripple;
  std::optional<std::vector<ClientToolDefinition>> client_tools;
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::vector<std::string>> confirm_tools;
  std::optional<std::vector<std::string>> exclude_tools;
};
struct RegisterClientToolsPayload {
  std::string chat_id;
  std::vector<ClientToolDefinition> tools;
};
struct ClientToolResultPayload {
  std::string chat_id;
  std::string call_id;
  bool success = false;
  std::optional<json::Value> result;  // a set null is written as null
  std::optional<std::string> error;
};
struct CancelChatPayload {
  std::string chat_id;
};

namespace request {
struct FindAll {
  std::string message_id;
  FindAllPayload payload;
};
struct FindById {
  std::string message_id;
  FindByIdPayload payload;
};
struct Subscribe {
  std::string message_id;
  SubscribePayload payload;
};
struct Unsubscribe {
  std::string message_id;
  UnsubscribePayload payload;
};
struct ChatSend {
  ChatSendPayload payload;
};
struct RegisterClientTools {
  RegisterClientToolsPayload payload;
};
struct ClientToolResult {
  ClientToolResultPayload payload;
};
struct CancelChat {
  CancelChatPayload payload;
};
// Flat: the completion's fields stand beside "type".
struct RawComplete {
  std::string system_prompt;
  std::string message;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int32_t> max_tokens;
};
}  // namespace request

using WebSocketRequest =
    std::variant<request::FindAll, request::FindById, request::Subscribe, request::Unsubscribe, request::ChatSend,
                 request::RegisterClientTools, request::ClientToolResult, request::CancelChat, request::RawComplete>;

// Compact JSON, "type" first. Appends to `out`.
void write_json(std::string& out, const WebSocketRequest& request);
// MessagePack maps keyed by field names, "type" first. Appends to `out`.
codec::Result<void> write_msgpack(std::string& out, const WebSocketRequest& request);

// ---- answers and events ----

struct ResponsePayload {
  json::Value data;  // required; a present null is a value
  std::optional<std::string> message_id;
  bool operator==(const ResponsePayload&) const = default;
};

namespace response {
struct Success {
  ResponsePayload payload;
  std::optional<std::string> message_id;
  bool operator==(const Success&) const = default;
};
struct Error {
  std::uint16_t code = 0;
  std::string message;
  std::optional<std::string> message_id;
  bool operator==(const Error&) const = default;
};
struct SchemaChanged {
  notifications::SchemaChangedPayload payload;
  bool operator==(const SchemaChanged&) const = default;
};
struct ChatStreamChunk {
  chat::ChatStreamChunkPayload payload;
  bool operator==(const ChatStreamChunk&) const = default;
};
struct ChatStreamEnd {
  chat::ChatStreamEndPayload payload;
  bool operator==(const ChatStreamEnd&) const = default;
};
struct ChatStreamError {
  chat::ChatStreamErrorPayload payload;
  bool operator==(const ChatStreamError&) const = default;
};
struct MutationNotification {
  notifications::MutationNotificationPayload payload;
  bool operator==(const MutationNotification&) const = default;
};
struct ClientToolCall {
  chat::ClientToolCallPayload payload;
  bool operator==(const ClientToolCall&) const = default;
};
}  // namespace response

// The variant's index is the tag's index on the wire (0 to 7).
using WebSocketResponse =
    std::variant<response::Success, response::Error, response::SchemaChanged, response::ChatStreamChunk,
                 response::ChatStreamEnd, response::ChatStreamError, response::MutationNotification,
                 response::ClientToolCall>;

inline constexpr std::size_t kSuccess = 0;
inline constexpr std::size_t kError = 1;
inline constexpr std::size_t kChatStreamEnd = 4;
inline constexpr std::size_t kChatStreamError = 5;

// The message id an answer is matched by: a Success's own, else its
// payload's; an Error's own; none for events.
std::optional<std::string_view> answer_key(const WebSocketResponse& response);

// A frame that could not be read, with what could still be told of it: its
// variant once the tag was read, and the key that routes it (the message id of
// an answer, the chat id of a chat event) when that field reads as text.
struct ReadFailure {
  codec::Error error;
  std::optional<std::size_t> variant;
  std::optional<std::string> key;
};

using ReadResult = std::expected<WebSocketResponse, ReadFailure>;

// One whole JSON text (whitespace around it allowed).
ReadResult read_json(std::string_view text);
// One MessagePack value from the start of `bytes`; what follows it is ignored.
ReadResult read_msgpack(std::string_view bytes);

}  // namespace marlune::websocket
