// Wire descriptions of the WebSocket messages. A variant of an internally
// tagged message is described like a record whose name reads
// "variant WebSocketResponse::Success", so the machinery's length texts come
// out as "struct variant WebSocketResponse::Success with 2 elements".
#pragma once

#include "chat/stream_events_codec.hpp"
#include "codec/describe.hpp"
#include "model/notifications_codec.hpp"
#include "websocket/messages.hpp"

namespace marlune::codec {

namespace ws = websocket;

// Shorthands for the rules most fields below use: a required field read and written every time,
// and an optional one written only when it holds a value.
inline constexpr auto kR = Presence::Required;
inline constexpr auto kAlways = WriteRule::Always;
inline constexpr auto kWhenSet = WriteRule::WhenSet;

// ---- requests (written only) ----

template <>
struct Describe<ws::ClientToolDefinition> {
  using T = ws::ClientToolDefinition;
  // The name is what the machinery puts in its error texts for this record, so it matches the C++
  // type name.
  static constexpr std::string_view name = "ClientToolDefinition";
  // The tuple's order is the order the keys are written in. All three fields are required and
  // always written, so a null parameters value still goes out under its key.
  static constexpr auto fields = std::make_tuple(field("name", &T::name, kR, kAlways),
                                                 field("description", &T::description, kR, kAlways),
                                                 field("parameters", &T::parameters, kR, kAlways));
};
// FindAllPayload and UnsubscribePayload have the same single field, but each gets its own
// descriptor so that texts name the right record.
template <>
struct Describe<ws::FindAllPayload> {
  using T = ws::FindAllPayload;
  static constexpr std::string_view name = "FindAllPayload";
  static constexpr auto fields = std::make_tuple(field("collection", &T::collection, kR, kAlways));
};
template <>
struct Describe<ws::UnsubscribePayload> {
  using T = ws::UnsubscribePayload;
  static constexpr std::string_view name = "UnsubscribePayload";
  static constexpr auto fields = std::make_tuple(field("collection", &T::collection, kR, kAlways));
};
template <>
struct Describe<ws::FindByIdPayload> {
  using T = ws::FindByIdPayload;
  static constexpr std::string_view name = "FindByIdPayload";
  static constexpr auto fields =
      std::make_tuple(field("collection", &T::collection, kR, kAlways), field("id", &T::id, kR, kAlways));
};
// filter_field and filter_value are each optional on their own; nothing here requires both or
// neither.
template <>
struct Describe<ws::SubscribePayload> {
  using T = ws::SubscribePayload;
  static constexpr std::string_view name = "SubscribePayload";
  static constexpr auto fields = std::make_tuple(
      field("collection", &T::collection, kR, kAlways),
      field("filter_field", &T::filter_field, Presence::Optional, kWhenSet),
      field("filter_value", &T::filter_value, Presence::Optional, kWhenSet));
};
// chat_id and message are always written. The five optional members go out only when set, and a
// set but empty list counts as set.
template <>
struct Describe<ws::ChatSendPayload> {
  using T = ws::ChatSendPayload;
  static constexpr std::string_view name = "ChatSendPayload";
  // A local alias for Presence::Optional, so the long field list below stays readable.
  static constexpr auto O = Presence::Optional;
  static constexpr auto fields = std::make_tuple(
      field("chat_id", &T::chat_id, kR, kAlways), field("message", &T::message, kR, kAlways),
      field("bypass_ripple", &T::bypass_ripple, O, kWhenSet), field("client_tools", &T::client_tools, O, kWhenSet),
      field("max_iterations", &T::max_iterations, O, kWhenSet),
      field("confirm_tools", &T::confirm_tools, O, kWhenSet), field("exclude_tools", &T::exclude_tools, O, kWhenSet));
};
template <>
struct Describe<ws::RegisterClientToolsPayload> {
  using T = ws::RegisterClientToolsPayload;
  static constexpr std::string_view name = "RegisterClientToolsPayload";
  static constexpr auto fields =
      std::make_tuple(field("chat_id", &T::chat_id, kR, kAlways), field("tools", &T::tools, kR, kAlways));
};
// success is required and written even when false. Nothing here ties result or error to the value
// of success; each is written just when its optional holds something.
template <>
struct Describe<ws::ClientToolResultPayload> {
  using T = ws::ClientToolResultPayload;
  static constexpr std::string_view name = "ClientToolResultPayload";
  static constexpr auto O = Presence::Optional;
  static constexpr auto fields = std::make_tuple(
      field("chat_id", &T::chat_id, kR, kAlways), field("call_id", &T::call_id, kR, kAlways),
      field("success", &T::success, kR, kAlways), field("result", &T::result, O, kWhenSet),
      field("error", &T::error, O, kWhenSet));
};
template <>
struct Describe<ws::CancelChatPayload> {
  using T = ws::CancelChatPayload;
  static constexpr std::string_view name = "CancelChatPayload";
  static constexpr auto fields = std::make_tuple(field("chat_id", &T::chat_id, kR, kAlways));
};

// Describes a request that carries a correlation id. The wire key is camel-case "messageId",
// unlike the snake-case payload fields. #Variant turns the macro argument into the record's name,
// for example "FindAll".
#define MARLUNE_WS_KEYED_REQUEST(Variant)                                                             \
  template <>                                                                                          \
  struct Describe<ws::request::Variant> {                                                              \
    using T = ws::request::Variant;                                                                    \
    static constexpr std::string_view name = #Variant;                                                 \
    static constexpr auto fields = std::make_tuple(field("messageId", &T::message_id, kR, kAlways),    \
                                                   field("payload", &T::payload, kR, kAlways));        \
  }
// Describes a chat request, which carries only its payload and no message id.
#define MARLUNE_WS_PAYLOAD_REQUEST(Variant)                                                           \
  template <>                                                                                          \
  struct Describe<ws::request::Variant> {                                                              \
    using T = ws::request::Variant;                                                                    \
    static constexpr std::string_view name = #Variant;                                                 \
    static constexpr auto fields = std::make_tuple(field("payload", &T::payload, kR, kAlways));        \
  }
// Each expansion is a full explicit specialization at namespace scope; the semicolon after it
// closes the struct.
MARLUNE_WS_KEYED_REQUEST(FindAll);
MARLUNE_WS_KEYED_REQUEST(FindById);
MARLUNE_WS_KEYED_REQUEST(Subscribe);
MARLUNE_WS_KEYED_REQUEST(Unsubscribe);
// These four requests share one shape, so their descriptors differ only in name and type.
MARLUNE_WS_PAYLOAD_REQUEST(ChatSend);
MARLUNE_WS_PAYLOAD_REQUEST(RegisterClientTools);
MARLUNE_WS_PAYLOAD_REQUEST(ClientToolResult);
MARLUNE_WS_PAYLOAD_REQUEST(CancelChat);
#undef MARLUNE_WS_KEYED_REQUEST
#undef MARLUNE_WS_PAYLOAD_REQUEST

// A flat request: its five fields sit directly beside "type", with no "payload" wrapper.
template <>
struct Describe<ws::request::RawComplete> {
  using T = ws::request::RawComplete;
  static constexpr std::string_view name = "RawComplete";
  static constexpr auto O = Presence::Optional;
  // system_prompt and message are required; provider, model and max_tokens are written only when
  // set.
  static constexpr auto fields = std::make_tuple(
      field("system_prompt", &T::system_prompt, kR, kAlways), field("message", &T::message, kR, kAlways),
      field("provider", &T::provider, O, kWhenSet), field("model", &T::model, O, kWhenSet),
      field("max_tokens", &T::max_tokens, O, kWhenSet));
};

// ---- answers and events (read only) ----

// messageId is the only field with a default: absent, null, or left out of
// the array form, it is none.
template <>
struct Describe<ws::ResponsePayload> {
  using T = ws::ResponsePayload;
  // A plain nested record, so its name has no "variant" prefix, unlike the response variants
  // below.
  static constexpr std::string_view name = "ResponsePayload";
  // An absent "data" key fails the read. messageId is Defaulted, so it may be absent or null
  // without failing the read.
  static constexpr auto fields = std::make_tuple(field("data", &T::data, kR, kAlways),
                                                 field("messageId", &T::message_id, Presence::Defaulted, kAlways));
};
template <>
struct Describe<ws::response::Success> {
  using T = ws::response::Success;
  // Success has two message ids, its own and its payload's, and both are Defaulted. A frame may
  // carry either, both or neither; answer_key picks between them.
  static constexpr std::string_view name = "variant WebSocketResponse::Success";
  static constexpr auto fields = std::make_tuple(field("payload", &T::payload, kR, kAlways),
                                                 field("messageId", &T::message_id, Presence::Defaulted, kAlways));
};
template <>
struct Describe<ws::response::Error> {
  using T = ws::response::Error;
  static constexpr std::string_view name = "variant WebSocketResponse::Error";
  // code and message must both be present. Without messageId, the Error reads with no id of its
  // own, and answer_key then gives none.
  static constexpr auto fields = std::make_tuple(field("code", &T::code, kR, kAlways),
                                                 field("message", &T::message, kR, kAlways),
                                                 field("messageId", &T::message_id, Presence::Defaulted, kAlways));
};

// Describes an event variant that carries only its payload. The adjacent string literals join into
// one name, for example "variant WebSocketResponse::ChatStreamEnd".
#define MARLUNE_WS_EVENT(Variant)                                                                   \
  template <>                                                                                        \
  struct Describe<ws::response::Variant> {                                                           \
    using T = ws::response::Variant;                                                                 \
    static constexpr std::string_view name = "variant WebSocketResponse::" #Variant;                 \
    static constexpr auto fields = std::make_tuple(field("payload", &T::payload, kR, kAlways));      \
  }
// Six events come from the macro, and Success and Error above are written out by hand because they
// carry more than a payload.
MARLUNE_WS_EVENT(SchemaChanged);
MARLUNE_WS_EVENT(ChatStreamChunk);
MARLUNE_WS_EVENT(ChatStreamEnd);
MARLUNE_WS_EVENT(ChatStreamError);
MARLUNE_WS_EVENT(MutationNotification);
MARLUNE_WS_EVENT(ClientToolCall);
#undef MARLUNE_WS_EVENT

}  // namespace marlune::codec
