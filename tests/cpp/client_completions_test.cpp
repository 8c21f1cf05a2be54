// Client tools, models, raw completions, completion streams and embeddings
// against a scripted server: what each operation puts on the wire (in either
// body format), how each reads every kind of answer, which names are refused
// before sending, and the streams read as their bodies arrive.
#include <gtest/gtest.h>

#include <mutex>

#include "chat/models.hpp"
#include "chat/records.hpp"
#include "client/client.hpp"
#include "codec/io.hpp"
#include "codec/token.hpp"
#include "support/client_support.hpp"
#include "support/net_support.hpp"
#include "transport/sse.hpp"

namespace marlune::client {
namespace {

using namespace std::chrono_literals;
using net::testing::Reply;
using net::testing::SeenRequest;
using net::testing::TestServer;

// Each text overload turns one kind of operation result into a single string, so that a whole
// outcome can be compared with one EXPECT_EQ. JSON values use json::to_string.
std::string text(const json::Value& v) { return json::to_string(v); }
// An absent value prints as "none". execute_tool gives this for a 404 or a plain 405, which shows
// up as "ok: none".
std::string text(const std::optional<json::Value>& v) { return v ? text(*v) : "none"; }
std::string text(Unit) { return "done"; }
std::string text(const chat::RawCompletionResponse& r) { return r.content; }
// The comma test works because out starts as "[": the first element finds size 1 and gets no
// comma. codec::float_text prints whole numbers with a fraction, so {1, 2.5} becomes "[1.0,2.5]".
std::string text(const std::vector<double>& v) {
  std::string out = "[";
  for (double d : v) out += (out.size() > 1 ? "," : "") + codec::float_text(d);
  return out + "]";
}
// Nested vectors reuse the flat form through the same first-element trick, so {{1},{2}} prints as
// "[[1.0],[2.0]]".
std::string text(const std::vector<std::vector<double>>& v) {
  std::string out = "[";
  for (const auto& inner : v) out += (out.size() > 1 ? "," : "") + text(inner);
  return out + "]";
}
// Strings are joined without quotes, so the model list ["m1","m2"] prints as "[m1,m2]" and an
// empty list as "[]".
std::string text(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return "[" + out + "]";
}
// The values are wrapped back into one JSON array so the tool list prints as JSON, e.g.
// [{"name":"a"},7] with its non-object element kept.
std::string text(const std::vector<json::Value>& v) { return text(json::Value(json::Array(v.begin(), v.end()))); }
// The four provider lists are concatenated, then the providers map is given only as a count. The
// models reply in the first test gives "[o][][][g] providers=0".
std::string text(const chat::Models& m) {
  return text(m.openai) + text(m.anthropic) + text(m.perplexity) + text(m.gemini) + " providers=" +
         std::to_string(m.providers.size());
}

// Each event kind prints with a short tag and the one field that identifies it: chunk content, end
// message id, tool call id, error message.
std::string text(const chat::ChatStreamEvent& event) {
  struct {
    std::string operator()(const chat::event::Chunk& e) { return "chunk " + e.content; }
    std::string operator()(const chat::event::End& e) { return "end " + e.message_id; }
    std::string operator()(const chat::event::ToolCall& e) { return "tool " + e.call_id; }
    std::string operator()(const chat::event::Error& e) { return "error " + e.error.message; }
  } visit;
  return std::visit(visit, event);
}

// Every event of a chat stream until it ends, one text each.
std::string text(const Client::ChatEventChannel& channel) {
  std::string out;
  for (;;) {
    // Each receive is run to completion on the test run time. An empty result means the channel is
    // closed and drained, and the trailing "|" marks that close, so an empty stream prints "ok:
    // |".
    auto next = net::testing::run(channel.receive());
    if (!next) return out + "|";
    out += (out.empty() ? "" : ", ") + text(*next);
  }
}

// "ok: <value>", or the error's display text.
template <class T>
std::string outcome(boost::asio::awaitable<Result<T>> operation) {
  // start launches the awaitable and get blocks for it. The outer result is the run time's own
  // failure, such as a cancellation; the inner one is the operation's Result.
  auto result = net::testing::start(std::move(operation)).get();
  if (!result) return "run time: " + result.error().message;
  // Errors print through to_string, which is the text compared in every case, such as "API error
  // (500): ...".
  return *result ? "ok: " + text(**result) : result->error().to_string();
}

// The headers argument holds whole header lines, each ending in "\r\n", added to the reply's head.
std::string http_reply(int status, std::string_view body, std::string_view headers = "") {
  return net::testing::response(status, body, headers);
}
// A 200 reply typed as an event stream, so the client reads the body as server-sent events.
std::string sse_reply(std::string_view body) {
  return net::testing::response(200, body, "Content-Type: text/event-stream\r\n");
}

// A server that hands out tokens ("t1", "t2", ...) and answers every other
// request with the next scripted reply (the last one again once they run out).
class Scripted {
 public:
  // server_ is declared after every field the handler reads, so those fields are initialized
  // before the server is built with a handler that calls answer.
  explicit Scripted(std::vector<std::string> replies = {http_reply(200, "{}")})
      : replies_(std::move(replies)), server_([this](const SeenRequest& r) { return answer(r); }) {}

  // This replaces the text replies and rewinds to the first one. Replies set with script_replies
  // take precedence whenever raw_ is not empty.
  void script(std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    next_ = 0;
  }
  // Raw replies can send their bytes in pieces, hold gates or hang, which the plain text replies
  // cannot.
  void script_replies(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    raw_ = std::move(replies);
    next_ = 0;
  }
  // Token fetches on /api/auth/token are left out, so a count here is only the operation's own
  // requests, including retries and the repeat after a refresh.
  std::vector<SeenRequest> calls() const {
    std::vector<SeenRequest> out;
    for (auto& r : server_.requests())
      if (r.target != "/api/auth/token") out.push_back(r);
    return out;
  }
  // The difference between all requests and the operation calls gives the token fetches. One means
  // the token was reused for every call.
  std::size_t tokens() const { return server_.requests().size() - calls().size(); }
  TestServer& server() { return server_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // base_suffix gives the base URL a path of its own. The waits the client would sleep for are
  // recorded into waits under mutex_, so tests can check backoff without waiting.
  Client client(BodyFormat format = BodyFormat::Json, std::chrono::milliseconds timeout = 30s,
                std::string_view base_suffix = "") {
    ClientBuilder builder;
    builder.base_url = base_url() + std::string(base_suffix);
    builder.api_key = "key";
    builder.format = format;
    builder.timeout = timeout;
    return client_recording_waits(std::move(builder), waits, &mutex_);
  }

  // In the retry test a 429 with "Retry-After: 7" records 7 and each 503 records 10.
  std::vector<std::int64_t> waits;

 private:
  // Token requests get "t1", "t2", and so on, counting from 1, so the first call carries "Bearer
  // t1" and the call after a refresh carries "t2".
  Reply answer(const SeenRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.target == "/api/auth/token")
      return net::testing::reply(http_reply(200, R"({"token":"t)" + std::to_string(++issued_) + R"("})"));
    // next_ keeps counting, but the index is clamped to the last reply. Scripting one reply
    // therefore answers every request with it.
    if (!raw_.empty()) return raw_[std::min(next_++, raw_.size() - 1)];
    return net::testing::reply(replies_[std::min(next_++, replies_.size() - 1)]);
  }

  // Held by answer, by script and script_replies, and by the client while it records waits.
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
  std::vector<Reply> raw_;
  std::size_t next_ = 0;
  int issued_ = 0;
  TestServer server_;
};

// Only the message is set, which the first test shows serialized as {"message":"hi"}.
chat::ChatMessageRequest message(std::string text) {
  chat::ChatMessageRequest r;
  r.message = std::move(text);
  return r;
}

// With no argument only the system prompt "s" and message "m" are set. Any max_tokens also sets
// provider "p" and model "x", and completion(-1) shows a negative count is sent unchanged.
chat::RawCompletionRequest completion(std::optional<std::int32_t> max_tokens = std::nullopt) {
  chat::RawCompletionRequest r{"s", "m"};
  if (max_tokens) {
    r.provider = "p";
    r.model = "x";
    r.max_tokens = max_tokens;
  }
  return r;
}

// value() is only used on literals written here, all of which are valid JSON.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

using Operation = std::function<std::string(const Client&)>;

// ---------------------------------------------------------------------------

TEST(ClientCompletions, EachOperationSendsItsRequestAsJsonWhateverTheFormat) {
  const std::string json_type = "application/json";
  // Each case gives the reply to script and the request expected on the wire. An empty accept or
  // content_type means the header was absent, since missing headers read as "".
  struct Case {
    const char* name;
    Operation run;
    std::string reply;
    std::string method, target, accept, content_type, body, outcome;
  };
  // Holds only the gemini list beyond the required three, plus an empty providers map.
  const std::string models = R"({"openai":["o"],"anthropic":[],"perplexity":[],"gemini":["g"],"providers":{}})";
  // Every expected body is JSON text, and each case also runs with the MessagePack format, showing
  // these operations keep JSON on the wire. Key order follows the case: execute lists chat_id,
  // params, tool, while completions keep system_prompt before message.
  const Case cases[] = {
      {"chat stream", [](const Client& c) { return outcome(c.chat_message_stream("a/b", message("hi"))); },
       sse_reply("data: {\"token\":\"h\"}\ndata: {\"content\":1,\"message_id\":\"m\"}\n"), "POST",
       "/api/chat/a%2Fb/messages/stream", "text/event-stream", json_type, R"({"message":"hi"})",
       "ok: chunk h, end m|"},
      {"tool result", [](const Client& c) { return outcome(c.submit_chat_tool_result("a/b", "t1", true, {}, {})); },
       http_reply(204, ""), "POST", "/api/chat/a%2Fb/tool-result", "", json_type,
       R"({"call_id":"t1","success":true})", "ok: done"},
      {"tool result with a result",
       [](const Client& c) { return outcome(c.submit_chat_tool_result("c", "t1", true, parsed(R"({"n":1})"), {})); },
       http_reply(200, ""), "POST", "/api/chat/c/tool-result", "", json_type,
       R"({"call_id":"t1","success":true,"result":{"n":1}})", "ok: done"},
      {"tool result whose result is null",
       [](const Client& c) { return outcome(c.submit_chat_tool_result("c", "t1", true, json::Value(), {})); },
       http_reply(200, ""), "POST", "/api/chat/c/tool-result", "", json_type,
       R"({"call_id":"t1","success":true,"result":null})", "ok: done"},
      {"failed tool result", [](const Client& c) { return outcome(c.submit_chat_tool_result("c", "t1", false, {}, "bad")); },
       http_reply(200, ""), "POST", "/api/chat/c/tool-result", "", json_type,
       R"({"call_id":"t1","success":false,"error":"bad"})", "ok: done"},
      {"keepalive", [](const Client& c) { return outcome(c.submit_chat_tool_keepalive("c", "t1")); }, http_reply(204, ""),
       "POST", "/api/chat/c/tool-result", "", json_type, R"({"call_id":"t1","keepalive":true})", "ok: done"},
      {"execute", [](const Client& c) { return outcome(c.execute_tool("search", parsed(R"({"n":1})"), {})); },
       http_reply(200, R"({"success":true,"result":1})"), "POST", "/api/chat/tools/execute", json_type, json_type,
       R"({"params":{"n":1},"tool":"search"})", "ok: 1"},
      {"execute in a chat", [](const Client& c) { return outcome(c.execute_tool("search", parsed(R"({"n":1})"), "c1")); },
       http_reply(200, R"({"success":true,"result":1})"), "POST", "/api/chat/tools/execute", json_type, json_type,
       R"({"chat_id":"c1","params":{"n":1},"tool":"search"})", "ok: 1"},
      {"tools", [](const Client& c) { return outcome(c.get_chat_tools()); }, http_reply(200, R"([{"name":"a"},7])"),
       "GET", "/api/chat/tools", json_type, "", "", R"(ok: [{"name":"a"},7])"},
      {"models", [](const Client& c) { return outcome(c.get_chat_models()); }, http_reply(200, models), "GET",
       "/api/chat_models", json_type, "", "", "ok: [o][][][g] providers=0"},
      {"one provider's models", [](const Client& c) { return outcome(c.get_chat_model("a/b")); },
       http_reply(200, R"(["m1","m2"])"), "GET", "/api/chat_models/a%2Fb", json_type, "", "", "ok: [m1,m2]"},
      {"raw completion", [](const Client& c) { return outcome(c.raw_completion(completion())); },
       http_reply(200, R"({"content":"hi","extra":1})"), "POST", "/api/chat/complete", json_type, json_type,
       R"({"system_prompt":"s","message":"m"})", "ok: hi"},
      {"raw completion with every option", [](const Client& c) { return outcome(c.raw_completion(completion(-1))); },
       http_reply(200, R"(["hi"])"), "POST", "/api/chat/complete", json_type, json_type,
       R"({"system_prompt":"s","message":"m","provider":"p","model":"x","max_tokens":-1})", "ok: hi"},
      {"completion stream", [](const Client& c) { return outcome(c.raw_completion_stream(completion())); },
       sse_reply("data: {\"content\":\"hi\"}\n\n"), "POST", "/api/chat/complete/stream", "text/event-stream",
       json_type, R"({"system_prompt":"s","message":"m"})", "ok: hi"},
      {"completion stream with progress",
       [](const Client& c) {
         // The channel here has 64 slots and no reader, which holds both tokens. The answer folds
         // them into "hi" because no content event arrives.
         return outcome(c.raw_completion_stream_with_progress(completion(7), Client::TokenChannel(64)));
       },
       sse_reply("data: {\"token\":\"h\"}\ndata: {\"token\":\"i\"}\n"), "POST", "/api/chat/complete/stream",
       "text/event-stream", json_type, R"({"system_prompt":"s","message":"m","provider":"p","model":"x","max_tokens":7})",
       "ok: hi"},
      {"embed", [](const Client& c) { return outcome(c.embed("hello", "m")); },
       http_reply(200, R"({"embeddings":[[1,2.5],[3]],"model":"m","dimensions":2})"), "POST", "/api/embed", json_type,
       json_type, R"({"text":"hello","model":"m"})", "ok: [1.0,2.5]"},
      {"embed a batch", [](const Client& c) { return outcome(c.embed_batch({"a", "b"}, "m")); },
       http_reply(200, R"({"embeddings":[[1],[2]],"model":"m","dimensions":1})"), "POST", "/api/embed", json_type,
       json_type, R"({"texts":["a","b"],"model":"m"})", "ok: [[1.0],[2.0]]"},
      {"embed an empty batch", [](const Client& c) { return outcome(c.embed_batch({}, "")); },
       http_reply(200, R"({"embeddings":[],"model":"m","dimensions":0})"), "POST", "/api/embed", json_type, json_type,
       R"({"texts":[],"model":""})", "ok: []"},
  };
  // Each operation, in either format, and below a base URL with a path of its
  // own (which none of these routes keeps).
  for (BodyFormat format : {BodyFormat::Json, BodyFormat::MessagePack}) {
    // With "/prefix/" the expected targets stay the same, so these routes are resolved from the
    // host root rather than under the base path.
    for (std::string_view base_suffix : {"", "/prefix/"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (format == BodyFormat::Json ? " (JSON)" : " (MessagePack)") +
                     std::string(base_suffix));
        // A fresh server per case keeps the token at "t1" and leaves only this operation's request
        // in calls.
        Scripted server({c.reply});
        auto client = server.client(format, 30s, base_suffix);
        EXPECT_EQ(c.run(client), c.outcome);
        const auto calls = server.calls();
        // Exactly one call, so none of these replies caused a retry or a refresh.
        ASSERT_EQ(calls.size(), 1u);
        const SeenRequest& seen = calls[0];
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        // The bearer token is the one fetched from the token endpoint, not the API key "key".
        EXPECT_EQ(seen.header("Authorization").value_or(""), "Bearer t1");
        // Tool results and keepalives send no Accept header, streams ask for text/event-stream,
        // and the other operations ask for JSON.
        EXPECT_EQ(seen.header("Accept").value_or(""), c.accept);
        EXPECT_EQ(seen.header("Content-Type").value_or(""), c.content_type);
        EXPECT_EQ(seen.body, c.body);
      }
    }
  }
}

TEST(ClientCompletions, EmptyAndDotNamesAreRefusedBeforeTheirRequest) {
  // Each of "", "." and ".." is refused as the name that goes into a path segment, across chats,
  // tool results, keepalives and models.
  const Operation operations[] = {
      [](const Client& c) { return outcome(c.chat_message_stream("", message("x"))); },
      [](const Client& c) { return outcome(c.chat_message_stream(".", message("x"))); },
      [](const Client& c) { return outcome(c.submit_chat_tool_result("", "t", true, {}, {})); },
      [](const Client& c) { return outcome(c.submit_chat_tool_keepalive(".", "t")); },
      [](const Client& c) { return outcome(c.submit_chat_tool_keepalive("..", "t")); },
      [](const Client& c) { return outcome(c.get_chat_model("")); },
      [](const Client& c) { return outcome(c.get_chat_model("..")); },
  };
  Scripted server;
  auto client = server.client();
  // On failure the operation runs a second time only to print what it returned.
  for (const auto& run : operations) EXPECT_TRUE(run(client).starts_with("Invalid URL: path segment")) << run(client);
  // No call reached the server, so the refusal happens before any request is sent.
  EXPECT_TRUE(server.calls().empty());
}

// ---------------------------------------------------------------------------
// Answers

struct AnswerCase {
  // The replies are answered in order, the last one repeating. requests counts operation calls
  // without token fetches and defaults to one.
  std::vector<std::string> replies;
  std::string outcome;
  std::size_t requests = 1;
};

void expect_answers(const Operation& run, const std::vector<AnswerCase>& cases) {
  for (const auto& c : cases) {
    // The trace names the case by the first 120 characters of its first reply.
    SCOPED_TRACE(c.replies.front().substr(0, 120));
    // A new server and client per case, so no token or reply position carries over.
    Scripted server(c.replies);
    auto client = server.client();
    EXPECT_EQ(run(client), c.outcome);
    EXPECT_EQ(server.calls().size(), c.requests);
  }
}

TEST(ClientCompletions, ToolResultsAndKeepalivesAreJudgedByStatusAndNeverRetried) {
  const auto result = [](const Client& c) { return outcome(c.submit_chat_tool_result("c", "t1", true, {}, {})); };
  // The two-byte character starts at byte index 511, so a 512-byte cut would split it. The
  // expected text keeps only the 511 "a" bytes, which shows error bodies are cut to at most 512
  // bytes without splitting a UTF-8 character.
  const std::string two_byte_at_512 = std::string(511, 'a') + "\xC3\xA9" + "tail";
  std::string three_byte;
  // 200 three-byte characters make 600 bytes. 171 of them would take 513 bytes, so 170 (510 bytes)
  // is the most that fits.
  for (int i = 0; i < 200; ++i) three_byte += "\xE2\x82\xAC";
  std::string three_byte_kept;
  for (int i = 0; i < 170; ++i) three_byte_kept += "\xE2\x82\xAC";
  // Any success status passes and its body is ignored. 429 and 503 fail after one request, and a
  // single 401 is refreshed and sent once more, giving two requests.
  expect_answers(result, {
      {{http_reply(204, "ignored")}, "ok: done"},
      {{http_reply(500, "nope")}, "API error (500): tool-result submit failed: nope"},
      {{http_reply(404, "")}, "API error (404): tool-result submit failed: "},
      {{http_reply(429, "slow", "Retry-After: 0\r\n")}, "API error (429): tool-result submit failed: slow"},
      {{http_reply(503, "down")}, "API error (503): tool-result submit failed: down"},
      {{http_reply(401, ""), http_reply(204, "")}, "ok: done", 2},
      {{http_reply(401, "")}, "Token expired, please refresh", 2},
      {{http_reply(500, std::string(600, 'x'))}, "API error (500): tool-result submit failed: " + std::string(512, 'x')},
      {{http_reply(500, std::string(512, 'y'))}, "API error (500): tool-result submit failed: " + std::string(512, 'y')},
      {{http_reply(500, two_byte_at_512)}, "API error (500): tool-result submit failed: " + std::string(511, 'a')},
      {{http_reply(500, three_byte)}, "API error (500): tool-result submit failed: " + three_byte_kept},
  });
  // Keepalive failures name their own operation in the same format.
  expect_answers([](const Client& c) { return outcome(c.submit_chat_tool_keepalive("c", "t1")); },
                 {{{http_reply(500, "nope")}, "API error (500): tool keepalive failed: nope"}});
}

TEST(ClientCompletions, ExecuteReadsTheReplysVerdictAndAMissingEndpointAsNothing) {
  // The parameters are a null JSON value, sent as they are.
  const auto execute = [](const Client& c) { return outcome(c.execute_tool("t", json::Value(), {})); };
  // Only a boolean true success counts. A 201 without a result gives null, and a 202 is an API
  // error carrying its raw body. A string "true", a non-string error or a non-object body all give
  // the generic "tool execution failed". A 404, or a 405 whose body is not an error object, reads
  // as no endpoint ("none"). A 405 carrying a code and message instead reports that code.
  expect_answers(execute, {
      {{http_reply(200, R"({"success":true,"result":[1,2]})")}, "ok: [1,2]"},
      {{http_reply(201, R"({"success":true})")}, "ok: null"},
      {{http_reply(200, R"({"success":"true","result":1})")}, "Tool execution failed: tool execution failed"},
      {{http_reply(200, R"({"success":false,"error":"denied"})")}, "Tool execution failed: denied"},
      {{http_reply(200, R"({"success":false,"error":{"code":1}})")}, "Tool execution failed: tool execution failed"},
      {{http_reply(200, "[1]")}, "Tool execution failed: tool execution failed"},
      {{http_reply(405, "Method Not Allowed")}, "ok: none"},
      {{http_reply(404, "")}, "ok: none"},
      {{http_reply(405, R"({"code":400,"message":"bad"})")}, "API error (400): bad"},
      {{http_reply(500, "boom")}, "API error (500): boom"},
      {{http_reply(202, R"({"success":true})")}, R"(API error (202): {"success":true})"},
  });
  // The tool list must be a JSON array. An object fails validation, and the message quotes the
  // body's first bytes as decimal numbers. A 404 becomes "Record not found".
  expect_answers([](const Client& c) { return outcome(c.get_chat_tools()); },
                 {{{http_reply(200, "[]")}, "ok: []"},
                  {{http_reply(200, R"({"tools":[]})")},
                   "Validation error: Failed to parse response: Serialization error: invalid type: map, expected a "
                   "sequence at line 1 column 1. First 200 bytes: [123, 34, 116, 111, 111, 108, 115, 34, 58, 91, 93, 125]"},
                  {{http_reply(404, "")}, "Record not found"}});
}

TEST(ClientCompletions, ExecuteAndToolsRetryRateLimitsAndOutages) {
  // A 503, then a 429 with Retry-After 7, then success. The recorded waits are 10 for the outage
  // and the header's 7 for the rate limit.
  Scripted server({http_reply(503, ""), http_reply(429, "", "Retry-After: 7\r\n"), http_reply(200, "[]")});
  auto client = server.client();
  EXPECT_EQ(outcome(client.get_chat_tools()), "ok: []");
  EXPECT_EQ(server.waits, (std::vector<std::int64_t>{10, 7}));
  // script rewinds to the first reply, so from here every request gets 503.
  server.script({http_reply(503, "")});
  server.waits.clear();
  EXPECT_EQ(outcome(client.execute_tool("t", json::Value(), {})), "Service unavailable: Service unavailable");
  // Three waits of 10 and then the error, so execute gives up after four attempts.
  EXPECT_EQ(server.waits, (std::vector<std::int64_t>{10, 10, 10}));
  // Three calls from get_chat_tools plus four from execute_tool, with the token fetches not
  // counted.
  EXPECT_EQ(server.calls().size(), 3u + 4u);
}

// Models are decoded directly, without a server, to pin down which fields are required and how
// provider states read.
TEST(ClientCompletions, ModelsAreReadWithTheirDefaultsAndStates) {
  struct Case {
    std::string_view body;
    std::string outcome;
  } cases[] = {
      {R"({"openai":[],"anthropic":[],"perplexity":[]})", "ok"},
      {R"([[],[],[]])", "ok"},
      {R"({"openai":["a"],"anthropic":[],"gemini":["g"]})", "missing field `perplexity` at line 1 column 46"},
      {R"({})", "missing field `openai` at line 1 column 2"},
      {R"({"openai":[],"anthropic":[],"perplexity":[],"gemini":null})",
       "invalid type: null, expected a sequence at line 1 column 57"},
      {R"({"openai":[],"anthropic":[],"perplexity":[],"providers":null})",
       "invalid type: null, expected a map at line 1 column 60"},
      {R"([[],[]])", "invalid length 2, expected struct Models with 5 elements at line 1 column 7"},
      {R"({"openai":[],"anthropic":[],"perplexity":[],"x":{"y":[1]},"providers":{
           "b":{"status":"rate_limited","verified":true,"http_status":429,"message":"slow","model_count":3,"z":1},
           "a":{"status":"OK","verified":false},
           "c":{"status":{"billing":null},"verified":true,"http_status":null,"message":null},
           "b":{"status":"ok","verified":false}}})",
       "ok a:unknown/0/-/-/- b:ok/0/-/-/- c:billing/1/-/-/-"},
      {R"({"openai":[],"anthropic":[],"perplexity":[],"providers":{"a":{"status":"ok"}}})",
       "missing field `verified` at line 1 column 76"},
      {R"({"openai":[],"anthropic":[],"perplexity":[],"providers":{"a":{"status":3,"verified":true}}})",
       "invalid type: integer `3`, expected string or map at line 1 column 72"},
      {R"({"openai":[],"anthropic":[],"perplexity":[],"providers":{"a":{"status":"ok","verified":true,"http_status":70000}}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 111"},
      {R"({"openai":[],"anthropic":[],"perplexity":[],"providers":{"a":{"status":"ok","verified":true,"model_count":-1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 108"},
  };
  // Each decoded provider prints as name:status/verified/http_status/message/model_count, with "-"
  // for an absent value. The expected order a, b, c differs from the input order b, a, c.
  for (const auto& c : cases) {
    auto models = codec::from_json<chat::Models>(c.body);
    std::string got;
    if (!models) {
      got = models.error().to_string();
    } else {
      got = "ok";
      for (const auto& [name, s] : models->providers)
        got += " " + name + ":" + std::string(chat::provider_state_name(s.status)) + "/" +
               std::to_string(s.verified) + "/" + (s.http_status ? std::to_string(*s.http_status) : "-") + "/" +
               s.message.value_or("-") + "/" + (s.model_count ? std::to_string(*s.model_count) : "-");
    }
    EXPECT_EQ(got, c.outcome) << c.body;
  }
}

TEST(ClientCompletions, ModelAnswersAreDecodedFromAnySuccessStatus) {
  // A provider's models are decoded from any success status. An empty 204 body fails as EOF, and
  // an object fails where a list is expected.
  expect_answers([](const Client& c) { return outcome(c.get_chat_model("openai")); },
                 {{{http_reply(404, "")}, "Record not found"},
                  {{http_reply(204, "")}, "Serialization error: EOF while parsing a value at line 1 column 0"},
                  {{http_reply(200, R"({"models":[]})")},
                   "Serialization error: invalid type: map, expected a sequence at line 1 column 1"}});
}

TEST(ClientCompletions, RawCompletionIsReadStrictlyRetriedAndRefreshed) {
  // Raw completions accept only a 200 here. A null content fails validation with the body's bytes
  // quoted, a 401 is refreshed once, and two 503s are retried before the third answer succeeds.
  const auto run = [](const Client& c) { return outcome(c.raw_completion(completion())); };
  expect_answers(run, {
      {{http_reply(202, R"({"content":"x"})")}, R"(API error (202): {"content":"x"})"},
      {{http_reply(200, R"({"content":null})")},
       "Validation error: Failed to parse response: Serialization error: invalid type: null, expected a string at "
       "line 1 column 15. First 200 bytes: [123, 34, 99, 111, 110, 116, 101, 110, 116, 34, 58, 110, 117, 108, 108, 125]"},
      {{http_reply(401, ""), http_reply(200, R"({"content":"x"})")}, "ok: x", 2},
      {{http_reply(503, ""), http_reply(503, ""), http_reply(200, R"({"content":"x"})")}, "ok: x", 3},
  });
}

TEST(ClientCompletions, EmbeddingsRefreshAndWaitOutRateLimitsAndOtherwiseGiveTheServersWord) {
  const auto embed = [](const Client& c) { return outcome(c.embed("t", "m")); };
  const std::string vector = R"({"embeddings":[[1]],"model":"m","dimensions":1})";
  const std::string slow = http_reply(429, "slow", "Retry-After: 0\r\n");
  // An empty embeddings list becomes a client-made 500. A 429 is retried until four requests, then
  // reported with its Retry-After, while a 503 is not retried. An iso-8859-1 body is converted to
  // UTF-8, and an invalid byte becomes U+FFFD. dimensions is required and cannot be negative.
  expect_answers(embed, {
      {{http_reply(200, R"({"embeddings":[],"model":"m","dimensions":0})")}, "API error (500): No embedding returned"},
      {{http_reply(401, "expired"), http_reply(200, vector)}, "ok: [1.0]", 2},
      {{http_reply(401, "expired")}, "Token expired, please refresh", 2},
      {{slow, http_reply(200, vector)}, "ok: [1.0]", 2},
      {{slow}, "Rate limit exceeded. Retry after 0 seconds", 4},
      {{http_reply(503, "down")}, "API error (503): down"},
      {{http_reply(400, "caf\xE9", "Content-Type: text/plain; charset=iso-8859-1\r\n")}, "API error (400): caf\xC3\xA9"},
      {{http_reply(500, "bad \xFF byte")}, "API error (500): bad \xEF\xBF\xBD byte"},
      {{http_reply(200, R"({"embeddings":[[1]],"model":"m"})")},
       "Serialization error: missing field `dimensions` at line 1 column 32"},
      {{http_reply(200, R"({"embeddings":[[1]],"model":"m","dimensions":-1})")},
       "Serialization error: invalid value: integer `-1`, expected u64 at line 1 column 47"},
  });
}

// ---------------------------------------------------------------------------
// Completion streams

// The progress form run to its end, the texts it sent drained as they come.
struct Progress {
  // The stream's final answer as text, either "ok: <content>" or the error.
  std::string outcome;
  // Every token the stream put on the channel, in the order received.
  std::vector<std::string> tokens;
};

Progress run_progress(const Client& client, std::size_t capacity = Client::kProgressCapacity) {
  // A small capacity makes the call wait on the channel whenever it is full, so the reader below
  // paces the stream.
  Client::TokenChannel channel(capacity);
  // Started rather than awaited, so the loop can drain the channel while the call runs. A full
  // channel would otherwise hold the call forever.
  auto started = net::testing::start(client.raw_completion_stream_with_progress(completion(), channel));
  Progress p;
  for (;;) {
    auto next = net::testing::run(channel.receive());
    if (!next) break;  // closed and drained
    p.tokens.push_back(std::move(*next));
  }
  // Read only after the channel is drained, once the call has closed it.
  auto result = started.get();
  p.outcome = !result ? "run time: " + result.error().message
                      : (*result ? "ok: " + (*result)->content : result->error().to_string());
  return p;
}

TEST(CompletionStreams, BothFormsFoldTheSameBodyAndRefuseEveryOtherStatusAlike) {
  struct Case {
    std::string reply;
    std::string outcome;
    std::vector<std::string> tokens;
  } cases[] = {
      {sse_reply("data: {\"token\":\"Hel\"}\n\ndata: {\"token\":\"lo\"}\n\ndata: {\"content\":\"Hello\"}\n\n"), "ok: Hello",
       {"Hel", "lo"}},
      {sse_reply("data: {\"token\":\"a\"}\ndata: {\"token\":\"b\"}\n"), "ok: ab", {"a", "b"}},
      {sse_reply("data: {\"error\":\"quota\"}\ndata: {\"content\":\"x\"}\n"), "API error (500): quota", {}},
      {sse_reply(""), "API error (500): SSE stream ended without a done event", {}},
      {sse_reply("event: x\n: comment\n\n"), "API error (500): SSE stream ended without a done event", {}},
      // The last line needs no line feed in either form.
      {sse_reply("data: {\"content\":\"x\"}"), "ok: x", {}},
      {http_reply(401, "expired"), "API error (401): expired", {}},
      {http_reply(404, ""), "API error (404): ", {}},
      {http_reply(429, "slow", "Retry-After: 0\r\n"), "API error (429): slow", {}},
      {http_reply(503, "down"), "API error (503): down", {}},
  };
  // The single scripted reply repeats, so both forms get the same body. Two calls with one token
  // fetch show the token is reused, and no waits show neither form retries a 429 or 503.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Scripted server({c.reply});
    auto client = server.client();
    EXPECT_EQ(outcome(client.raw_completion_stream(completion())), c.outcome);
    auto progress = run_progress(client);
    EXPECT_EQ(progress.outcome, c.outcome);
    EXPECT_EQ(progress.tokens, c.tokens);
    EXPECT_EQ(server.calls().size(), 2u);
    EXPECT_EQ(server.tokens(), 1u);
    EXPECT_TRUE(server.waits.empty());
  }
}

// The head of a chunked event stream, then each piece as one chunk.
Reply chunked_stream(const std::vector<std::string>& pieces, bool end = true) {
  // The head declares chunked transfer, so each piece below arrives as its own chunk.
  Reply r;
  r.pieces.push_back("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (const auto& piece : pieces) r.pieces.push_back(net::testing::chunk(piece));
  // The zero-length chunk ends the body. Without it the reply hangs with the connection left open,
  // which is what the timeout and cancel tests rely on.
  if (end) r.pieces.push_back("0\r\n\r\n");
  else r.after = Reply::After::Hang;
  r.pause = 5ms;
  return r;
}

TEST(CompletionStreams, TokensArriveWholeAndInOrderHoweverTheBodyIsChunked) {
  Scripted server;
  // Cut inside a character, between "\r" and "\n", and inside a line.
  server.script_replies({chunked_stream({"data: {\"token\":\"\xF0\x9F", "\x98\x80\"}\r", "\ndata: {\"tok",
                                         "en\":\"\xC3\xA9\"}\r\n", "data: {\"content\":\"\xF0\x9F\x98\x80\xC3\xA9!\"}"})});
  auto client = server.client();
  // With one slot each token must be taken before the next can be sent, so order and wholeness are
  // checked one at a time.
  auto progress = run_progress(client, 1);  // one slot: the reader waits for every token
  EXPECT_EQ(progress.outcome, "ok: \xF0\x9F\x98\x80\xC3\xA9!");
  EXPECT_EQ(progress.tokens, (std::vector<std::string>{"\xF0\x9F\x98\x80", "\xC3\xA9"}));
}

TEST(CompletionStreams, AGoneReceiverLosesTokensButNotTheAnswer) {
  Scripted server;
  server.script_replies({chunked_stream({"data: {\"token\":\"a\"}\n", "data: {\"token\":\"b\"}\n"})});
  auto client = server.client();
  // The channel is closed before the call starts, so no token can be delivered.
  Client::TokenChannel channel(1);
  channel.close();
  // The lost tokens still fold into the answer "ab", since no content event arrives.
  EXPECT_EQ(outcome(client.raw_completion_stream_with_progress(completion(), channel)), "ok: ab");
}

TEST(CompletionStreams, TheTotalTimeOutCutsTheStreamAsAnHttpFailureAfterTheTokensSoFar) {
  Scripted server;
  // The token is sent and the body then hangs, so only the total time-out can end it.
  server.script_replies({chunked_stream({"data: {\"token\":\"a\"}\n"}, false)});
  // A 300 ms total time-out, short enough to cut the hanging body quickly.
  auto client = server.client(BodyFormat::Json, 300ms);
  auto progress = run_progress(client);
  EXPECT_TRUE(progress.outcome.starts_with("HTTP request failed: ")) << progress.outcome;
  // The token that arrived before the cut was still delivered.
  EXPECT_EQ(progress.tokens, std::vector<std::string>{"a"});
  EXPECT_TRUE(outcome(client.raw_completion_stream(completion())).starts_with("HTTP request failed: "));
}

TEST(CompletionStreams, ALineOverTheCapEndsTheStreamWithAClearError) {
  Scripted server;
  // Two chunks with no line feed add up to one byte over the cap, so the line only goes over once
  // it is built across chunks.
  server.script_replies({chunked_stream({"data: {\"token\":\"a\"}\n", std::string(sse::kMaxEventBytes / 2, 'x'),
                                         std::string(sse::kMaxEventBytes / 2 + 1, 'x')})});
  auto client = server.client();
  auto progress = run_progress(client);
  EXPECT_EQ(progress.outcome, "HTTP request failed: completion stream line longer than 4194304 bytes");
  EXPECT_EQ(progress.tokens, std::vector<std::string>{"a"});
}

TEST(CompletionStreams, CancellingTheCallStopsItsTokensAndClosesTheChannel) {
  Scripted server;
  // Shared, so the server's piece stays blocked while the test keeps a handle to open it.
  auto gate = std::make_shared<net::testing::Gate>();
  Reply r = chunked_stream({"data: {\"token\":\"a\"}\n", "data: {\"token\":\"b\"}\n"}, false);
  r.gates = {nullptr, nullptr, gate};  // "b" waits for the gate, which never opens
  server.script_replies({r});
  auto client = server.client();
  Client::TokenChannel channel(64);
  auto started = net::testing::start(client.raw_completion_stream_with_progress(completion(), channel));
  // Wait for "a" so the cancel lands while the call is waiting for the gated piece.
  EXPECT_EQ(net::testing::run(channel.receive()).value_or("none"), "a");
  // Cancels the running call through its own handle, not through the channel.
  started.handle.cancel();
  // Stopped at its await: no answer (the run time's or the transport's word for it).
  auto cancelled = started.get();
  // Either the run time reports the cancellation or the operation returns an error. Only a
  // successful answer would fail this check.
  EXPECT_FALSE(cancelled && *cancelled);
  // Closed with nothing after the cancellation.
  auto after = net::testing::run(channel.receive());
  ASSERT_FALSE(after);
  // The channel reports Closed rather than waiting for more, so the cancelled call closed it.
  EXPECT_EQ(after.error().kind, net::ErrorKind::Closed);
  // Opening the gate releases the server's blocked piece, so the server can finish.
  gate->open();
}

// ---------------------------------------------------------------------------
// The chat stream

TEST(ChatMessageStream, EveryRefusalIsTheStatusAndTheBodyWithoutRefreshOrRetry) {
  // Refusals come back as the status and raw body with one request each: a 401 is not refreshed
  // and a 429 is not retried. An empty event stream is a channel that just closes.
  const auto stream = [](const Client& c) { return outcome(c.chat_message_stream("c", message("x"))); };
  expect_answers(stream, {
      {{http_reply(401, "expired")}, "API error (401): expired"},
      {{http_reply(429, R"({"code":429,"message":"slow"})", "Retry-After: 0\r\n")},
       R"(API error (429): {"code":429,"message":"slow"})"},
      {{http_reply(503, "")}, "API error (503): "},
      {{sse_reply("")}, "ok: |"},
  });
}

TEST(ChatMessageStream, EventsArriveWholeAndInOrderHoweverTheBodyIsChunked) {
  Scripted server;
  // The event-name line is split at its "\r" and the emoji is split inside its bytes. The
  // tool_call data gives a tool event, and the content with a message id ends the stream, even
  // though its final line has no line feed.
  server.script_replies({chunked_stream({"event: message\r", "\ndata: {\"token\":\"\xF0\x9F", "\x98\x80\"}\r\n\r\n",
                                         "data: {\"event\":\"tool_call\",\"tool\":\"t\",\"call_id\":\"c1\"}\n",
                                         "data: {\"content\":\"\",\"message_id\":\"m\"}"})});
  auto client = server.client();
  EXPECT_EQ(outcome(client.chat_message_stream("c", message("x"))), "ok: chunk \xF0\x9F\x98\x80, tool c1, end m|");
}

TEST(ChatMessageStream, TheTotalTimeOutEndsTheStreamWithAnErrorEvent) {
  Scripted server;
  server.script_replies({chunked_stream({"data: {\"token\":\"a\"}\n"}, false)});
  // The same 300 ms cut as the completion test, here on a chat stream.
  auto client = server.client(BodyFormat::Json, 300ms);
  const std::string events = outcome(client.chat_message_stream("c", message("x")));
  // The error text comes from the transport, so only the token before it and the closing "|" are
  // fixed.
  EXPECT_TRUE(events.starts_with("ok: chunk a, error ")) << events;
  EXPECT_TRUE(events.ends_with("|")) << events;
}

TEST(ChatMessageStream, ALineOverTheCapEndsTheStreamWithAnErrorEvent) {
  Scripted server;
  // The oversized line fits in one chunk. The token "b" after it is never read, because the error
  // event ends the stream.
  server.script_replies({chunked_stream({"data: {\"token\":\"a\"}\n", std::string(sse::kMaxEventBytes + 1, 'x'),
                                         "\ndata: {\"token\":\"b\"}\n"})});
  auto client = server.client();
  EXPECT_EQ(outcome(client.chat_message_stream("c", message("x"))),
            "ok: chunk a, error line longer than 4194304 bytes|");
}

TEST(ChatMessageStream, AReceiverThatIsGoneStopsTheReaderAtItsNextEvent) {
  Scripted server;
  // No pieces and no end, with forever repeating one token chunk, so the body never finishes by
  // itself.
  Reply endless = chunked_stream({}, false);
  endless.forever = net::testing::chunk("data: {\"token\":\"t\"}\n");
  server.script_replies({endless});
  auto client = server.client();
  // The call returns the channel as soon as the stream starts, before any event is read.
  auto channel = net::testing::start(client.chat_message_stream("c", message("x"))).get();
  ASSERT_TRUE(channel && *channel);
  (*channel)->close();
  // Returns once the server has seen one connection closed, which shows the reader let go of the
  // endless body after finding its receiver gone.
  server.server().wait_closed(1);
}

}  // namespace
}  // namespace marlune::client
