// The core WebSocket client against the stand-in server's "/api/ws": record
// operations on its store in both frame formats, subscriptions fed by REST
// writes, chat from its fake model with client tools, and the faults its
// control API scripts (a dropped socket, late or missing Welcome, frames cut
// into TCP segments).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/client.hpp"
#include "codec/io.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"
#include "websocket/client.hpp"

namespace marlune::websocket {
namespace {

using namespace std::chrono_literals;
using testing::DevServerTest;

// Runs a coroutine that yields a Result on the test run time and separates two kinds of failure.
// If the run itself fails, the test fails and a websocket error is returned. If the coroutine
// returns a Result, success or error, it passes through unchanged, so the test can inspect errors
// it expects.
template <class T>
Result<T> call(boost::asio::awaitable<Result<T>> body) {
  auto r = net::testing::run(std::move(body));
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? std::move(*r) : Result<T>(error::fail(Error::websocket("the run time failed")));
}

// Unwraps a Result. On an error it records a test failure with the error text and returns a
// default T, so the test goes on and any later ASSERT stops it.
template <class T>
T value_of(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? std::move(*r) : T{};
}

// Waits a bounded time for the receiver's next item. The outer optional is empty only when nothing
// arrived in time, and that counts as a failure. An empty inner optional means the stream ended.
// Both cases return nullopt, so EXPECT_EQ(next(r), std::nullopt) passes without a failure only
// when the stream has really ended.
template <class T>
std::optional<T> next(const StreamReceiver<T>& receiver) {
  auto r = net::testing::run_bounded(receiver.receive());
  EXPECT_TRUE(r.has_value()) << "no value and no end of the stream";
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// The text must parse as a JSON object, since the parse result is unwrapped and read as an object.
json::Object object(std::string_view text) { return json::parse(text).value().as_object(); }

class WebSocketDevServer : public DevServerTest {
 protected:
  client::Client rest() const {
    client::ClientBuilder builder;
    builder.base_url = server().base_url();
    builder.api_key = "key";
    return std::move(builder).build().value();
  }
  // Gets a token through the REST client's auth and connects to the server's port on loopback. If
  // no token comes back, the test fails and the client is built with an empty token.
  WebSocketClient ws() const {
    auto token = net::testing::run(rest().auth()->get_token());
    EXPECT_TRUE(token && *token);
    auto url = "ws://127.0.0.1:" + std::to_string(server().port());
    return WebSocketClient::create(url, token && *token ? **token : std::string()).value();
  }
  // Posts JSON to the control endpoint, which sets the Welcome format, delays and frame splitting
  // for connections opened afterwards.
  void settings(std::string_view json_text) const { server().control("POST", "/_control/ws", json_text); }
  // Counts the entries in the "connections" array that the control endpoint reports.
  std::size_t live_connections() const {
    return server().control("GET", "/_control/ws").as_object().find("connections")->as_array().size();
  }
};

TEST_F(WebSocketDevServer, RecordOperationsRunOnTheStoreInBothFormats) {
  for (std::string_view welcome : {"msgpack", "json"}) {
    SCOPED_TRACE(welcome);
    // Each pass resets the server, so the store holds only this pass's record and find_all returns
    // exactly one.
    server().reset();
    settings(std::string(R"({"welcome":")") + std::string(welcome) + "\"}");
    auto client = ws();
    auto stored = value_of(call(client.send_crud("Insert", object(R"({"collection":"people","record":{"name":"Ada"}})"))));
    ASSERT_TRUE(stored.is_object());
    const std::string id = stored.as_object().find("id")->as_string();
    EXPECT_EQ(client.uses_msgpack(), welcome == "msgpack");

    json::Object find;
    find.insert("collection", json::Value("people"));
    find.insert("id", json::Value(id));
    auto found = value_of(call(client.send_crud("FindById", find)));
    EXPECT_EQ(found.as_object().find("name")->as_string(), "Ada");
    auto records = value_of(call(client.find_all("people")));
    ASSERT_EQ(records.size(), 1u);

    // Reuses the lookup with an id that was never stored. The server's not-found reply comes back
    // as an Api error with status 404.
    find.insert("id", json::Value("missing"));
    auto missing = call(client.send_crud("FindById", find));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), error::ErrorKind::Api);
    EXPECT_EQ(missing.error().status(), 404);
    // An error reply does not close the socket, so one connection is still live.
    EXPECT_EQ(live_connections(), 1u);
  }
}

TEST_F(WebSocketDevServer, ASubscriptionHearsRestWritesAndARefusalRegistersNothing) {
  auto client = ws();
  auto receiver = value_of(call(client.subscribe("people", std::nullopt, std::nullopt)));
  auto record = codec::from_json<types::Record>(R"({"name":"Grace"})").value();
  // The write goes through REST, not the socket, so the notification shows that writes from
  // another client reach the subscriber.
  EXPECT_TRUE(call(rest().insert("people", record, std::nullopt)).has_value());
  auto note = next(receiver);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->collection, "people");
  EXPECT_EQ(note->event, "insert");
  EXPECT_EQ(note->record_ids.size(), 1u);

  auto refused = call(client.subscribe("forbidden-things", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "API error (403): forbidden");
  EXPECT_TRUE(call(client.unsubscribe("people")).has_value());
  // After unsubscribing, the receiver ends instead of waiting: nullopt with no timeout failure.
  EXPECT_EQ(next(receiver), std::nullopt);
}

TEST_F(WebSocketDevServer, ChatStreamsToolCallsAndCompletions) {
  auto client = ws();
  auto chat = value_of(call(client.chat_send_with_tools("c1", "hello world")));
  std::string text;
  std::optional<chat::ChatStreamEvent> event;
  // Joins Chunk contents until the first other event, which must be End, for example "Echo: " plus
  // the prompt.
  while ((event = next(chat)) && std::holds_alternative<chat::event::Chunk>(*event))
    text += std::get<chat::event::Chunk>(*event).content;
  EXPECT_EQ(text, "Echo: hello world");
  ASSERT_TRUE(event && std::holds_alternative<chat::event::End>(*event));
  EXPECT_EQ(std::get<chat::event::End>(*event).context_window, 8192u);
  EXPECT_EQ(next(chat), std::nullopt);

  // Tools are registered per conversation. The "[tool:calc]" prefix then makes the fake model emit
  // a ToolCall for calc in c2.
  EXPECT_TRUE(call(client.register_client_tools("c2", {ClientToolDefinition{"calc", "adds", json::Object{}}})));
  auto tools = value_of(call(client.chat_send_with_tools("c2", "[tool:calc] go")));
  auto call_event = next(tools);
  ASSERT_TRUE(call_event && std::holds_alternative<chat::event::ToolCall>(*call_event));
  const auto& tool_call = std::get<chat::event::ToolCall>(*call_event);
  EXPECT_EQ(tool_call.tool_name, "calc");
  // Answers with the call id taken from the ToolCall event. The stream then resumes and finishes
  // with End.
  EXPECT_TRUE(call(client.send_tool_result({"c2", tool_call.call_id, true, json::Value(3), std::nullopt})));
  while ((event = next(tools)) && std::holds_alternative<chat::event::Chunk>(*event)) {}
  ASSERT_TRUE(event && std::holds_alternative<chat::event::End>(*event));

  // "[error:429]" makes the model fail. The client reports it as a stream Error event of kind
  // rate_limit with retry_after_secs 1, not as a failed send.
  auto failing = value_of(call(client.chat_send_with_tools("c3", "[error:429] x")));
  auto failure = next(failing);
  ASSERT_TRUE(failure && std::holds_alternative<chat::event::Error>(*failure));
  EXPECT_EQ(std::get<chat::event::Error>(*failure).error.error_kind, "rate_limit");
  EXPECT_EQ(std::get<chat::event::Error>(*failure).error.retry_after_secs, 1u);

  EXPECT_EQ(value_of(call(client.raw_completion({"be brief", "hi there"}))), "Completion: hi there");
  auto refused = call(client.raw_completion({"s", "[error]"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status(), 500);
}

TEST_F(WebSocketDevServer, ADroppedSocketEndsTheStreamAndTheNextCallReconnects) {
  auto client = ws();
  // Asks for many paced chunks, so the drop lands while the stream is still running.
  auto chat = value_of(call(client.chat_send_with_tools("c", "[chunks:100][pause:0.05] x")));
  ASSERT_TRUE(next(chat).has_value());
  server().control("POST", "/_control/ws/drop", "{}");
  std::optional<chat::ChatStreamEvent> event;
  while ((event = next(chat)) && std::holds_alternative<chat::event::Chunk>(*event)) {}
  // The drop turns into a final Error event, "Connection closed", after any chunks already
  // received, and then the stream ends.
  ASSERT_TRUE(event && std::holds_alternative<chat::event::Error>(*event));
  EXPECT_EQ(std::get<chat::event::Error>(*event).error.message, "Connection closed");
  EXPECT_EQ(next(chat), std::nullopt);
  // The next call reconnects on its own, and the server then sees exactly one connection.
  EXPECT_TRUE(call(client.send_crud("GetCollections", {})).has_value());
  EXPECT_EQ(live_connections(), 1u);
}

TEST_F(WebSocketDevServer, ALateOrMissingWelcomeLeavesJson) {
  // A Welcome delayed by 2.3 seconds and a Welcome never sent both leave the client on JSON, and
  // calls still succeed.
  for (std::string_view setting : {R"({"welcome":"late","welcome_delay":2.3})", R"({"welcome":"none"})"}) {
    server().reset();
    settings(setting);
    auto client = ws();
    EXPECT_TRUE(call(client.send_crud("GetCollections", {})).has_value()) << setting;
    EXPECT_FALSE(client.uses_msgpack()) << setting;
  }
}

TEST_F(WebSocketDevServer, FramesCutIntoSegmentsReadWhole) {
  // The server cuts each frame into 5-byte segments with 1 ms pauses. The 300-character name alone
  // spans 60 segments, so the client must join them into one frame before decoding.
  settings(R"({"split_bytes":5,"split_pause":0.001})");
  auto client = ws();
  const std::string name(300, 'n');
  auto stored = value_of(call(client.send_crud(
      "Insert", object(std::string(R"({"collection":"people","record":{"name":")") + name + "\"}}"))));
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.as_object().find("name")->as_string(), name);
}

}  // namespace
}  // namespace marlune::websocket
