// Wire descriptions of the chat-stream payload records, for the .cpp files
// that read them nested inside another described message.
#pragma once

#include "chat/stream_events.hpp"
#include "codec/describe.hpp"

namespace marlune::codec {

template <>
struct Describe<chat::ChatStreamChunkPayload> {
  using P = chat::ChatStreamChunkPayload;
  static constexpr std::string_view name = "ChatStreamChunkPayload";
  static constexpr auto fields = std::make_tuple(field("chat_id", &P::chat_id, Presence::Required, WriteRule::Always),
                                                 field("content", &P::content, Presence::Required, WriteRule::Always));
};

// The optional members still need their element in the array form (null for
// none): Optional, not Defaulted.
template <>
struct Describe<chat::ChatStreamEndPayload> {
  using P = chat::ChatStreamEndPayload;
  static constexpr std::string_view name = "ChatStreamEndPayload";
  static constexpr auto R = Presence::Required;
  static constexpr auto O = Presence::Optional;
  static constexpr auto A = WriteRule::Always;
  static constexpr auto fields = std::make_tuple(
      field("chat_id", &P::chat_id, R, A), field("message_id", &P::message_id, R, A),
      field("token_usage", &P::token_usage, O, A), field("tool_call_history", &P::tool_call_history, O, A),
      field("execution_time_ms", &P::execution_time_ms, R, A), field("context_window", &P::context_window, O, A));
};

// Only the chat id is required; an array may stop after any element.
template <>
struct Describe<chat::ChatStreamErrorPayload> {
  using P = chat::ChatStreamErrorPayload;
  static constexpr std::string_view name = "ChatStreamErrorPayload";
  static constexpr auto D = Presence::Defaulted;
  static constexpr auto A = WriteRule::Always;
  static constexpr auto fields = std::make_tuple(
      field("chat_id", &P::chat_id, Presence::Required, A), field("error", &P::error, D, A),
      field("message", &P::message, D, A), field("error_kind", &P::error_kind, D, A),
      field("provider", &P::provider, D, A), field("provider_status", &P::provider_status, D, A),
      field("retry_after_secs", &P::retry_after_secs, D, A));
};

template <>
struct Describe<chat::ClientToolCallPayload> {
  using P = chat::ClientToolCallPayload;
  static constexpr std::string_view name = "ClientToolCallPayload";
  static constexpr auto R = Presence::Required;
  static constexpr auto A = WriteRule::Always;
  static constexpr auto fields =
      std::make_tuple(field("chat_id", &P::chat_id, R, A), field("call_id", &P::call_id, R, A),
                      field("tool_name", &P::tool_name, R, A), field("arguments", &P::arguments, R, A));
};

}  // namespace marlune::codec
