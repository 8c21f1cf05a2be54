// A streamed chat answer as the client hands it to a receiver: the payload
// records the server puts in its chat-stream messages, the events made from
// them, and the error value an error event carries. The WebSocket dispatcher
// and the REST chat stream produce the same events.
//
// Readers: codec::from_json, codec::from_value and codec::from_msgpack are
// instantiated for the four payload records; code that reads them nested in
// another described message includes chat/stream_events_codec.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "codec/json_value.hpp"

namespace marlune::chat {

// Every payload names its chat first: the dispatcher finds the stream by it,
// and it is not carried into the event.
struct ChatStreamChunkPayload {
  std::string chat_id;
  std::string content;
  bool operator==(const ChatStreamChunkPayload&) const = default;
};

struct ChatStreamEndPayload {
  std::string chat_id;
  std::string message_id;
  // Free values; null and absence both read as unset, so never JSON null.
  std::optional<json::Value> token_usage;
  std::optional<json::Value> tool_call_history;
  std::uint64_t execution_time_ms = 0;
  std::optional<std::uint32_t> context_window;
  bool operator==(const ChatStreamEndPayload&) const = default;
};

struct ChatStreamErrorPayload {
  std::string chat_id;
  json::Value error;  // JSON null when the server sent none
  std::optional<std::string> message;
  std::optional<std::string> error_kind;
  std::optional<std::string> provider;
  std::optional<std::uint16_t> provider_status;
  std::optional<std::uint64_t> retry_after_secs;
  bool operator==(const ChatStreamErrorPayload&) const = default;
};

struct ClientToolCallPayload {
  std::string chat_id;
  std::string call_id;
  std::string tool_name;
  json::Value arguments;  // required, but null is a value
  bool operator==(const ClientToolCallPayload&) const = default;
};

struct ChatStreamError {
  std::string message;
  std::optional<std::string> error_kind;
  std::optional<std::string> provider;
  std::optional<std::uint16_t> provider_status;
  std::optional<std::uint64_t> retry_after_secs;

  // The message with the four optional fields read from an event's data:
  // each only when its key holds exactly the accepted kind and range.
  static ChatStreamError with_message(std::string message, const json::Value& event);
  // Data under any event name but "error": an error only when "error" is
  // present and not null.
  static std::optional<ChatStreamError> from_event(const json::Value& event);
  // Data under the event name "error": always an error.
  static ChatStreamError from_error_event(const json::Value& event);
  // The server's chat-stream error message; the chat id and the raw error
  // value are dropped.
  static ChatStreamError from_payload(ChatStreamErrorPayload payload);

  bool operator==(const ChatStreamError&) const = default;
};

// The text shown for a stream error: a non-empty "error" string, else a
// non-empty message, else "Unknown error". A non-string "error" never becomes
// text.
std::string stream_error_text(const json::Value* error, const std::optional<std::string>& message);

namespace event {
struct Chunk {
  std::string content;
  bool operator==(const Chunk&) const = default;
};
struct End {
  std::string message_id;
  std::optional<json::Value> token_usage;
  std::optional<json::Value> tool_call_history;
  std::uint64_t execution_time_ms = 0;
  std::optional<std::uint32_t> context_window;
  bool operator==(const End&) const = default;
};
struct ToolCall {
  std::string call_id;
  std::string tool_name;
  json::Value arguments;
  bool operator==(const ToolCall&) const = default;
};
struct Error {
  ChatStreamError error;
  bool operator==(const Error&) const = default;
};
}  // namespace event

// At most one End or Error per stream, and it is the last event.
using ChatStreamEvent = std::variant<event::Chunk, event::End, event::ToolCall, event::Error>;

ChatStreamEvent to_event(ChatStreamChunkPayload payload);
ChatStreamEvent to_event(ChatStreamEndPayload payload);
ChatStreamEvent to_event(ClientToolCallPayload payload);
ChatStreamEvent to_event(ChatStreamErrorPayload payload);
// The error event a producer makes itself (connection closed, a read failure).
ChatStreamEvent error_event(std::string message);

}  // namespace marlune::chat
