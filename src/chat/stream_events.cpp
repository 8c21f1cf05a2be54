/*
 * Builds the error value and the events a streamed chat answer is handed on as, from raw JSON
 * event data or from decoded payload records. The JSON factories share with_message, which lifts
 * the optional fields through typed helpers that read a wrong kind or range as absent;
 * from_payload copies them as already decoded. Both paths choose the shown text with
 * stream_error_text, and each to_event drops the chat id.
 */
#include "chat/stream_events.hpp"

#include <limits>
#include <utility>

#include "chat/stream_events_codec.hpp"

namespace marlune::chat {

namespace {

const json::Value* member(const json::Value& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  return event.as_object().find(key);
}

std::optional<std::string> text_member(const json::Value& event, std::string_view key) {
  const json::Value* v = member(event, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Only a number written as a non-negative integer is taken: 429.0, -1 and "429"
// are not counts.
std::optional<std::uint64_t> count_member(const json::Value& event, std::string_view key, std::uint64_t max) {
  const json::Value* v = member(event, key);
  // The caller's max bounds the value; provider_status passes 65535, so 70000 reads as unset
  // rather than truncated.
  if (v == nullptr || !v->is_u64() || v->as_u64() > max) return std::nullopt;
  return v->as_u64();
}

}  // namespace

std::string stream_error_text(const json::Value* error, const std::optional<std::string>& message) {
  // Error 42 with message x gives x, an empty error string with an empty message gives Unknown
  // error, and a non-empty error string wins over any message.
  if (error != nullptr && error->is_string() && !error->as_string().empty()) return error->as_string();
  if (message && !message->empty()) return *message;
  return "Unknown error";
}

ChatStreamError ChatStreamError::with_message(std::string message, const json::Value& event) {
  ChatStreamError e;
  e.message = std::move(message);
  e.error_kind = text_member(event, "error_kind");
  e.provider = text_member(event, "provider");
  if (auto status = count_member(event, "provider_status", std::numeric_limits<std::uint16_t>::max()))
    e.provider_status = static_cast<std::uint16_t>(*status);
  e.retry_after_secs = count_member(event, "retry_after_secs", std::numeric_limits<std::uint64_t>::max());
  return e;
}

std::optional<ChatStreamError> ChatStreamError::from_event(const json::Value& event) {
  const json::Value* error = member(event, "error");
  // A null error means no error here, unlike from_error_event, which always returns one.
  if (error == nullptr || error->is_null()) return std::nullopt;
  return with_message(stream_error_text(error, text_member(event, "message")), event);
}

ChatStreamError ChatStreamError::from_error_event(const json::Value& event) {
  // A missing error key passes nullptr, so the text falls back to the message or to Unknown error.
  return with_message(stream_error_text(member(event, "error"), text_member(event, "message")), event);
}

ChatStreamError ChatStreamError::from_payload(ChatStreamErrorPayload payload) {
  ChatStreamError e;
  // payload.error is JSON null when none was sent, so the text then comes from message.
  e.message = stream_error_text(&payload.error, payload.message);
  e.error_kind = std::move(payload.error_kind);
  e.provider = std::move(payload.provider);
  e.provider_status = payload.provider_status;
  e.retry_after_secs = payload.retry_after_secs;
  return e;
}

ChatStreamEvent to_event(ChatStreamChunkPayload payload) { return event::Chunk{std::move(payload.content)}; }

ChatStreamEvent to_event(ChatStreamEndPayload payload) {
  // Arguments follow End's member order; execution_time_ms and context_window are copied, the rest
  // moved.
  return event::End{std::move(payload.message_id), std::move(payload.token_usage),
                    std::move(payload.tool_call_history), payload.execution_time_ms, payload.context_window};
}

ChatStreamEvent to_event(ClientToolCallPayload payload) {
  return event::ToolCall{std::move(payload.call_id), std::move(payload.tool_name), std::move(payload.arguments)};
}

ChatStreamEvent to_event(ChatStreamErrorPayload payload) {
  return event::Error{ChatStreamError::from_payload(std::move(payload))};
}

// Only the message is set; the four optional fields stay unset.
ChatStreamEvent error_event(std::string message) { return event::Error{ChatStreamError{std::move(message)}}; }

}  // namespace marlune::chat

// Only read; a reader per format the payloads arrive in.
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ChatStreamChunkPayload);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::ChatStreamChunkPayload);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ChatStreamEndPayload);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::ChatStreamEndPayload);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ChatStreamErrorPayload);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::ChatStreamErrorPayload);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::chat::ClientToolCallPayload);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::chat::ClientToolCallPayload);
