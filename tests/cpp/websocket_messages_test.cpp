// The WebSocket messages: requests as written in both formats, answers and
// events as read from both, with the reader's texts, and the chat stream's
// error rules.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "codec/msgpack.hpp"
#include "support/bytes.hpp"
#include "websocket/messages.hpp"

namespace marlune::websocket {
namespace {

using testing::from_hex;

// MessagePack of a JSON text (maps keyed by text, keys sorted).
std::string mp(std::string_view json_text) {
  // A text that does not parse fails the expectation; value() then throws if the MessagePack
  // conversion fails.
  auto value = json::parse(json_text);
  EXPECT_TRUE(value.has_value()) << json_text;
  return codec::to_msgpack(*value, codec::MsgpackLayout::Named).value();
}

// On failure it reports the reader's text and returns a default response, so a later std::get on
// the wrong alternative fails the test instead of reading garbage.
WebSocketResponse read_ok(const ReadResult& r, std::string_view what) {
  EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : r.error().error.to_string());
  return r ? *r : WebSocketResponse{};
}

// Returns an empty string when reading unexpectedly succeeds, so the comparison with the expected
// text fails.
std::string read_error(const ReadResult& r, std::string_view what) {
  EXPECT_FALSE(r.has_value()) << what;
  return r ? std::string() : r.error().error.to_string();
}

// levels counts the two objects plus levels - 2 arrays, e.g. nested(127) opens 125 brackets inside
// data. levels must be at least 2.
std::string nested(std::size_t levels) {
  // {"type":"Success","payload":{"data":[[...]]}}: the message and its
  // payload are two levels, the rest are arrays inside data.
  std::string text = R"({"type":"Success","payload":{"data":)";
  text += std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  return text;
}

TEST(WebSocketResponseReader, ReadsAnswersAndEventsFromJson) {
  auto success = read_ok(read_json(R"({"payload":{"data":[1,2],"messageId":"m1"},"type":"Success"})"), "success");
  ASSERT_EQ(success.index(), kSuccess);
  const auto& s = std::get<response::Success>(success);
  // The messageId inside the payload belongs to the payload and not to the message, yet answer_key
  // falls back to it.
  EXPECT_EQ(s.message_id, std::nullopt);
  EXPECT_EQ(s.payload.message_id, "m1");
  EXPECT_EQ(json::to_string(s.payload.data), "[1,2]");
  EXPECT_EQ(answer_key(success), "m1");

  // The same error in four spellings: with an id, with a null id, with no id, and as a positional
  // array.
  for (std::string_view text : {R"({"type":"Error","code":404,"message":"gone","messageId":"m2"})",
                                R"({"code":404,"message":"gone","messageId":null,"type":"Error"})",
                                R"({"code":404,"type":"Error","message":"gone"})", R"(["Error",404,"gone"])"}) {
    auto e = std::get<response::Error>(read_ok(read_json(text), text));
    EXPECT_EQ(e.code, 404);
    EXPECT_EQ(e.message, "gone");
    // message_id is present only in the spelling that contains "m2"; a null id reads as absent.
    EXPECT_EQ(e.message_id.has_value(), text.find("m2") != std::string_view::npos) << text;
  }
  auto bare = std::get<response::Success>(read_ok(read_json(R"(["Success",{"data":null}])"), "array"));
  EXPECT_TRUE(bare.payload.data.is_null());
  // With no id at either level there is no routing key.
  EXPECT_EQ(answer_key(WebSocketResponse(bare)), std::nullopt);

  // An unknown extra key on an event is accepted and skipped.
  auto chunk = read_ok(read_json(R"({"type":"ChatStreamChunk","messageId":"x","payload":{"chat_id":"c","content":""}})"),
                       "event with an extra key");
  EXPECT_EQ(std::get<response::ChatStreamChunk>(chunk).payload, (chat::ChatStreamChunkPayload{"c", ""}));
  // 127 levels is within the reader's limit; the next test shows 128 is refused.
  EXPECT_EQ(read_ok(read_json(nested(127)), "127 levels").index(), kSuccess);
}

TEST(WebSocketResponseReader, RefusesMalformedMessagesWithTheReadersTexts) {
  const std::string variants =
      "one of `Success`, `Error`, `SchemaChanged`, `ChatStreamChunk`, `ChatStreamEnd`, `ChatStreamError`, "
      "`MutationNotification`, `ClientToolCall`";
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors found while scanning carry the line and column where the reader stopped.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum WebSocketResponse at line 1 column 1"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"Error","type":"Error"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"success"})", "unknown variant `success`, expected " + variants + " at line 1 column 17"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Error","code":1,"message":"m"} x)", "trailing characters at line 1 column 41"},
      // The fields are read after the whole message: no position.
      {R"({"type":"Error","code":65536,"message":"m"})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"Error","code":-1,"message":"m"})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"Error","code":404.0,"message":"m"})", "invalid type: floating point `404.0`, expected u16"},
      {R"({"type":"Error","code":"404","message":"m"})", "invalid type: string \"404\", expected u16"},
      {R"({"type":"Error"})", "missing field `code`"},
      {R"({"type":"Error","code":1,"message":7})", "invalid type: integer `7`, expected a string"},
      {R"(["Error",500,"m","id",1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["Success"])", "invalid length 0, expected struct variant WebSocketResponse::Success with 2 elements"},
      {R"(["Success",{"data":1},null,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"Success","payload":{}})", "missing field `data`"},
      {R"({"type":"Success","payload":[]})", "invalid length 0, expected struct ResponsePayload with 2 elements"},
      {R"({"type":"Success","payload":3})", "invalid type: integer `3`, expected struct ResponsePayload"},
      {R"({"type":"ChatStreamChunk","payload":null})", "invalid type: null, expected struct ChatStreamChunkPayload"},
      {nested(128), "recursion limit exceeded at line 1 column 162"},
  };
  // Each text must fail with exactly its expected message.
  for (const auto& c : cases) EXPECT_EQ(read_error(read_json(c.text), c.text), c.error) << c.text;
}

TEST(WebSocketResponseReader, ReadsMessagePackTagsAndKeysByNameIndexOrPosition) {
  // {"type": 1, "code": 7, "message": "x"}: the tag by index.
  auto e = read_ok(read_msgpack(from_hex("83 a4 74797065 01 a4 636f6465 07 a7 6d657373616765 a1 78")), "index tag");
  // No id in the input, so message_id is empty.
  EXPECT_EQ(std::get<response::Error>(e), (response::Error{7, "x", std::nullopt}));
  // The tag as binary data, and bytes after the message are ignored.
  auto end = read_ok(read_msgpack(from_hex("82 a4 74797065 c4 0d 43686174 53747265616d 456e64") +
                                  mp(R"({"chat_id":"c","message_id":"m","execution_time_ms":3})").insert(0, "\xa7payload") +
                                  "\xc0\xc0"),
                     "bin tag");
  // Only the message's fields are read; the payload is built from JSON with mp and spliced in
  // after its key.
  EXPECT_EQ(std::get<response::ChatStreamEnd>(end).payload.execution_time_ms, 3u);
  // Fields keyed by their positions 0, 1, 2; an extra text key is skipped.
  auto positional = read_ok(
      read_msgpack(from_hex("85 a4 74797065 a5 4572726f72 00 cd 01f4 01 a2 6e6f 02 a2 6964 a5 6f74686572 c3")),
      "positional keys");
  EXPECT_EQ(std::get<response::Error>(positional), (response::Error{500, "no", "id"}));
  // The tool call by index 7; the chunk's payload keyed 0 and 1, 2 unknown.
  auto tool = read_ok(read_msgpack(from_hex("82 a4 74797065 07 a7 7061796c6f6164 94 a1 63 a1 6b a1 74 c0")), "index 7");
  // The fourth payload element is a MessagePack nil, which reads as a null arguments value.
  EXPECT_EQ(std::get<response::ClientToolCall>(tool).payload, (chat::ClientToolCallPayload{"c", "k", "t", nullptr}));
  auto chunk = read_ok(read_msgpack(from_hex("82 a4 74797065 03 a7 7061796c6f6164 83 00 a1 63 01 a2 6869 02 c3")),
                       "positional payload");
  EXPECT_EQ(std::get<response::ChatStreamChunk>(chunk).payload, (chat::ChatStreamChunkPayload{"c", "hi"}));

  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {from_hex("81 a4 74797065 08"), "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {from_hex("81 a4 74797065 c0"), "invalid type: null, expected variant identifier"},
      // uint 16 keys never name a field.
      {from_hex("84 a4 74797065 01 cd 0000 07 cd 0001 a1 78 cd 0002 c0"),
       "invalid type: integer `0`, expected field identifier"},
      {from_hex("82 a4 74797065 01 c0 07"), "invalid type: null, expected field identifier"},
      {from_hex("83 a4 74797065 00 a7 7061796c6f6164 81 a4 64617461 c4 01 00 a4 74797065 00"),
       "duplicate field `type`"},
      {from_hex("82 a4 74797065 00 a7 7061796c6f6164 81 a4 64617461 c4 01 00"),
       "invalid type: byte array, expected any valid JSON value"},
  };
  // The bytes are shown in hex in the failure message, since they are not printable text.
  for (const auto& c : cases)
    EXPECT_EQ(read_error(read_msgpack(c.bytes), testing::to_hex(c.bytes)), c.error) << testing::to_hex(c.bytes);
}

TEST(WebSocketResponseReader, ChatPayloadsKeepTheirPresenceAndWidthRules) {
  auto end_of = [](std::string_view payload) {
    return read_json(std::string(R"({"type":"ChatStreamEnd","payload":)") + std::string(payload) + "}");
  };
  auto end = std::get<response::ChatStreamEnd>(
      read_ok(end_of(R"({"chat_id":"c","message_id":"m","execution_time_ms":18446744073709551615,"token_usage":null,"tool_call_history":"t"})"), "end"));
  // The largest 64-bit value is accepted for execution_time_ms.
  EXPECT_EQ(end.payload.execution_time_ms, 18446744073709551615u);
  // An explicit null reads the same as an absent field.
  EXPECT_EQ(end.payload.token_usage, std::nullopt);
  EXPECT_EQ(end.payload.tool_call_history, json::Value("t"));
  EXPECT_EQ(end.payload.context_window, std::nullopt);
  // Positional form with six elements, the last being context_window at the 32-bit maximum.
  auto array_end = std::get<response::ChatStreamEnd>(read_ok(end_of(R"(["c","m",null,null,5,4294967295])"), "array end"));
  EXPECT_EQ(array_end.payload.context_window, 4294967295u);

  // Refused in turn: a float time, a negative time, a missing message_id, context_window past 32
  // bits, an array one element short, and one element too long.
  for (std::string_view bad : {R"({"chat_id":"c","message_id":"m","execution_time_ms":12.0})",
                               R"({"chat_id":"c","message_id":"m","execution_time_ms":-1})",
                               R"({"chat_id":"c","execution_time_ms":1})",
                               R"({"chat_id":"c","message_id":"m","execution_time_ms":1,"context_window":4294967296})",
                               R"(["c","m",null,null,5])", R"(["c","m",null,null,5,null,1])"})
    EXPECT_FALSE(end_of(bad).has_value()) << bad;

  auto error_of = [](std::string_view payload) {
    auto r = read_json(std::string(R"({"type":"ChatStreamError","payload":)") + std::string(payload) + "}");
    // Any read failure yields a payload whose chat_id is "<unreadable>", so one comparison checks
    // for failure.
    return r ? std::get<response::ChatStreamError>(*r).payload : chat::ChatStreamErrorPayload{"<unreadable>"};
  };
  EXPECT_EQ(error_of(R"({"chat_id":"c"})"), (chat::ChatStreamErrorPayload{"c"}));
  EXPECT_EQ(error_of(R"(["c"])"), (chat::ChatStreamErrorPayload{"c"}));
  // An empty array lacks chat_id and is refused.
  EXPECT_EQ(error_of("[]").chat_id, "<unreadable>");
  auto full = error_of(R"({"chat_id":"c","error":{"a":1},"provider_status":429,"retry_after_secs":30})");
  EXPECT_TRUE(full.error.is_object());
  EXPECT_EQ(full.provider_status, 429);
  EXPECT_EQ(full.retry_after_secs, 30u);
  // In a message, a provider_status past 16 bits fails the whole read; from_error_event further
  // down drops only the field.
  EXPECT_EQ(error_of(R"({"chat_id":"c","provider_status":65536})").chat_id, "<unreadable>");

  // Missing arguments make the tool call unreadable.
  EXPECT_FALSE(read_json(R"({"type":"ClientToolCall","payload":{"chat_id":"c","call_id":"k","tool_name":"t"}})"));
  // A duplicate chat_id inside the payload is refused.
  EXPECT_FALSE(read_json(R"({"type":"ChatStreamChunk","payload":{"chat_id":"c","chat_id":"d","content":""}})"));
}

TEST(WebSocketResponseReader, AnUnreadableMessageStillTellsItsKindAndRoutingKey) {
  struct Case {
    std::string text;
    std::size_t variant;
    std::optional<std::string> key;
  };
  // Even when reading fails, the error keeps the message's kind and its routing key: chat_id for
  // chat events, messageId for answers, including one found inside a Success payload.
  const Case cases[] = {
      {R"({"type":"ChatStreamEnd","payload":{"chat_id":"c1","message_id":"m"}})", kChatStreamEnd, "c1"},
      {R"(["ChatStreamError",["c2",null,7]])", kChatStreamError, "c2"},
      {R"({"type":"Error","code":70000,"message":"x","messageId":"m9"})", kError, "m9"},
      {R"({"type":"Success","payload":{"messageId":"m8"}})", kSuccess, "m8"},
      {R"({"type":"ChatStreamEnd","payload":{"chat_id":5}})", kChatStreamEnd, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().variant, c.variant) << c.text;
    EXPECT_EQ(r.error().key, c.key) << c.text;
  }
  // An unknown tag yields no kind at all.
  EXPECT_EQ(read_json(R"({"type":"nope"})").error().variant, std::nullopt);
}

TEST(WebSocketRequestWriter, WritesTypeFirstAndLeavesAbsentOptionsOut) {
  struct Case {
    WebSocketRequest request;
    std::string json;
    std::string msgpack_hex;  // empty: not checked
  };
  // Absent optional fields are left out of the output, while a value that is set, such as
  // max_iterations 0 or a null result, is still written.
  const Case cases[] = {
      {request::Subscribe{"msg-1", {"c"}}, R"({"type":"Subscribe","messageId":"msg-1","payload":{"collection":"c"}})",
       "83 a4 74797065 a9 537562736372696265 a9 6d6573736167654964 a5 6d73672d31 a7 7061796c6f6164 81 aa 636f6c6c656374696f6e a1 63"},
      {request::ChatSend{{"c", "hi", std::nullopt, std::nullopt, 0u}},
       R"({"type":"ChatSend","payload":{"chat_id":"c","message":"hi","max_iterations":0}})", ""},
      {request::RawComplete{"s", "m"}, R"({"type":"RawComplete","system_prompt":"s","message":"m"})",
       "83 a4 74797065 ab 526177436f6d706c657465 ad 73797374656d5f70726f6d7074 a1 73 a7 6d657373616765 a1 6d"},
      {request::RawComplete{"s", "m", std::nullopt, std::nullopt, -1},
       R"({"type":"RawComplete","system_prompt":"s","message":"m","max_tokens":-1})", ""},
      {request::RegisterClientTools{{"c", {}}}, R"({"type":"RegisterClientTools","payload":{"chat_id":"c","tools":[]}})",
       ""},
      {request::ClientToolResult{{"c", "k", false, std::nullopt, "bad"}},
       R"({"type":"ClientToolResult","payload":{"chat_id":"c","call_id":"k","success":false,"error":"bad"}})", ""},
      {request::ClientToolResult{{"c", "k", true, json::Value(nullptr)}},
       R"({"type":"ClientToolResult","payload":{"chat_id":"c","call_id":"k","success":true,"result":null}})", ""},
  };
  for (const auto& c : cases) {
    std::string json;
    // JSON writing is checked against the exact text, so key order counts.
    write_json(json, c.request);
    EXPECT_EQ(json, c.json);
    std::string packed;
    // MessagePack writing reports failure through its result, which must hold a value here.
    ASSERT_TRUE(write_msgpack(packed, c.request).has_value());
    if (!c.msgpack_hex.empty()) {
      EXPECT_EQ(testing::to_hex(packed), testing::to_hex(from_hex(c.msgpack_hex))) << c.json;
    }
    // The MessagePack form carries the same keys, in the same order.
    auto back = codec::from_msgpack<json::Value>(packed);
    ASSERT_TRUE(back.has_value()) << c.json;
    EXPECT_EQ(*back, json::parse(c.json).value()) << c.json;
  }
  std::string packed;
  // The last 12 bytes are compared with a fixed encoding, pinning how the negative max_tokens is
  // written at the end of the message.
  ASSERT_TRUE(write_msgpack(packed, request::RawComplete{"s", "m", std::nullopt, std::nullopt, -1}).has_value());
  EXPECT_EQ(packed.substr(packed.size() - 12), from_hex("aa 6d61785f746f6b656e73 ff"));
}

TEST(ChatStreamError, PicksItsTextAndTakesOnlyWellFormedOptionalFields) {
  auto event = [](std::string_view text) { return json::parse(text).value(); };
  auto e = chat::ChatStreamError::from_error_event(
      event(R"({"error":"boom","error_kind":"k","provider":"p","provider_status":429,"retry_after_secs":30})"));
  // Every well-formed field is taken as given.
  EXPECT_EQ(e, (chat::ChatStreamError{"boom", "k", "p", 429, 30u}));

  struct Case {
    std::string data;
    std::string message;
  };
  // The text is a non-empty string error, otherwise a non-empty message, otherwise "Unknown
  // error"; an object error gives no text.
  const Case texts[] = {
      {R"({"error":"","message":"fallback"})", "fallback"},
      {R"({"error":"","message":""})", "Unknown error"},
      {R"({"error":{"a":1}})", "Unknown error"},
      {R"({"message":"only"})", "only"},
      {"{}", "Unknown error"},
  };
  for (const auto& c : texts) EXPECT_EQ(chat::ChatStreamError::from_error_event(event(c.data)).message, c.message) << c.data;

  // Going by these three cases, from_event yields nothing unless the event's error field is
  // present and not null.
  EXPECT_EQ(chat::ChatStreamError::from_event(event(R"({"message":"m"})")), std::nullopt);
  EXPECT_EQ(chat::ChatStreamError::from_event(event(R"({"error":null,"message":"m"})")), std::nullopt);
  EXPECT_TRUE(chat::ChatStreamError::from_event(event(R"({"error":"x"})")).has_value());

  // A malformed provider_status is dropped on its own here instead of failing the conversion.
  for (std::string_view bad : {R"({"provider_status":65536})", R"({"provider_status":-1})",
                               R"({"provider_status":429.0})", R"({"provider_status":"429"})"})
    EXPECT_EQ(chat::ChatStreamError::from_error_event(event(bad)).provider_status, std::nullopt) << bad;
  // 65535, the largest 16-bit value, is kept.
  EXPECT_EQ(chat::ChatStreamError::from_error_event(event(R"({"provider_status":65535})")).provider_status, 65535);
  EXPECT_EQ(chat::ChatStreamError::from_error_event(event(R"({"retry_after_secs":18446744073709551615})")).retry_after_secs,
            18446744073709551615u);
  // A wrong-typed error_kind is dropped while the well-formed provider is still taken.
  auto mixed = chat::ChatStreamError::from_error_event(event(R"({"error_kind":5,"provider":"p"})"));
  EXPECT_EQ(mixed.error_kind, std::nullopt);
  EXPECT_EQ(mixed.provider, "p");

  // An empty error text in the payload falls back to "Unknown error", and the payload's "k" is
  // carried into the result.
  auto converted = chat::ChatStreamError::from_payload(chat::ChatStreamErrorPayload{"c", json::Value(""), std::nullopt, "k"});
  EXPECT_EQ(converted, (chat::ChatStreamError{"Unknown error", "k"}));
}

}  // namespace
}  // namespace marlune::websocket
