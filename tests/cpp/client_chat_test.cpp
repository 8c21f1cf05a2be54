// Chat sessions, messages and compaction: what each operation puts on the
// wire whatever the client's body format, how each kind of answer is read,
// which failures repeat a request, and which ids are refused before sending.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "chat/records.hpp"
#include "client/client.hpp"
#include "support/client_support.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune::client {
namespace {

using net::testing::run_ok;
using testing::DevServerTest;
using testing::member;

using Operation = std::function<boost::asio::awaitable<std::string>(const Client&)>;

// An operation whose outcome is described as text: "ok: " and what it read,
// or the error's text.
template <class T, class F>
Operation op(F f) {
  // The lambda captures f by value, so the Operation owns it. It awaits f's Result and turns an
  // error into its text, or a success into the rendering chosen for T below.
  return [f](const Client& c) -> boost::asio::awaitable<std::string> {
    Result<T> r = co_await f(c);
    if (!r) co_return r.error().to_string();
    // if constexpr picks the rendering at compile time. The final else serves the one remaining T
    // used in this file, the compaction response, and prints its folded count.
    if constexpr (std::is_same_v<T, Unit>) co_return "ok";
    else if constexpr (std::is_same_v<T, Record>) co_return "ok: " + codec::to_json(*r);
    else if constexpr (std::is_same_v<T, chat::ChatResponse>) co_return "ok: reply " + r->message_id;
    else if constexpr (std::is_same_v<T, chat::ListSessionsResponse>)
      co_return "ok: " + std::to_string(r->sessions.size()) + " of " + std::to_string(r->total);
    else if constexpr (std::is_same_v<T, chat::ChatSessionResponse>)
      co_return "ok: session " + codec::to_json(r->session) + " " + std::to_string(r->message_count);
    else if constexpr (std::is_same_v<T, chat::GetMessagesResponse>)
      co_return "ok: page of " + std::to_string(r->messages.size());
    else co_return "ok: folded " + std::to_string(r->folded);
  };
}

// One request as the server logged it, rebuilt from a log entry by exchange.
struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return "<none>";
  }
  // The position of a header among those sent, headers.size() when absent.
  std::size_t position(std::string_view name) const {
    // With headers Authorization then Accept, position("Accept") is 1, and position of an absent
    // name is 2, the size.
    std::size_t i = 0;
    while (i < headers.size() && headers[i].first != name) ++i;
    return i;
  }
};

// Canned answers. In the tests, an answer that gives "json" and no "status" is read as a success,
// so these serve as the 2xx bodies.
constexpr std::string_view kReply =
    R"({"json":{"chat_id":"c","message_id":"m1","responses":["hi"],"context_snippets":[],"execution_time_ms":3}})";
constexpr std::string_view kSession = R"({"json":{"session":{"title":"t"},"message_count":2}})";
constexpr std::string_view kList =
    R"({"json":{"sessions":[{"chat_id":"c","created_at":"a","updated_at":"b","llm_provider":"p","llm_model":"m",)"
    R"("collections":[],"message_count":0}],"total":4,"returned":1}})";
// Two messages, so the page renders as "ok: page of 2".
constexpr std::string_view kPage = R"({"json":{"messages":[{"a":1},{"b":2}],"total":2,"skip":0,"returned":2}})";
constexpr std::string_view kMessage = R"({"json":{"content":"x"}})";
// folded is 5, which op prints as "ok: folded 5".
constexpr std::string_view kCompacted =
    R"({"json":{"folded":5,"kept_recent":2,"summary_chars":9,"already_compact":false}})";

class ClientChat : public DevServerTest {
 protected:
  // client_recording_waits takes the builder and the fixture's waits vector; the retry test
  // compares that vector with the waits it expects.
  Client client(BodyFormat format = BodyFormat::MessagePack, std::string_view base_suffix = "",
                std::uint32_t max_retries = 3, bool should_retry = true) {
    ClientBuilder builder;
    // base_suffix is appended to the server's URL as given; the format test passes "/base/" and
    // still expects every target to begin at /api.
    builder.base_url = server().base_url() + std::string(base_suffix);
    builder.api_key = "key";
    builder.format = format;
    builder.max_retries = max_retries;
    builder.should_retry = should_retry;
    return client_recording_waits(std::move(builder), waits);
  }

  // Scripts the answers of every chat route, runs one operation with a token
  // already cached, and returns its outcome and the chat requests the server saw.
  std::pair<std::string, std::vector<Seen>> exchange(const Client& c, const Operation& operation,
                                                     std::string_view answers = "[]") {
    // The reset and the clear make each exchange independent of earlier ones on the same fixture
    // and client.
    server().reset();
    waits.clear();
    // The token is fetched before the chat answers are scripted, so the auth request uses none of
    // them and does not appear in the /api/chat log; token_fetches counts it as the first fetch.
    run_ok(c.auth()->get_token());
    // With prefix set, the script matches every path that begins with /api/chat, so one answer
    // list serves all chat routes.
    server().script(std::string(R"({"path":"/api/chat","prefix":true,"answers":)") + std::string(answers) + "}");
    std::string outcome = run_ok(operation(c));
    std::vector<Seen> seen;
    // Only requests under /api/chat are collected, so an operation refused before sending leaves
    // seen empty.
    for (const auto& entry : server().log("/api/chat")) {
      Seen s{member(entry, "method").as_string(), member(entry, "target").as_string()};
      const auto& text = member(entry, "body_text");
      // body_text is a string only when the logged body could be read as text; otherwise it
      // becomes "<binary>", which no JSON expectation matches.
      s.body = text.is_string() ? text.as_string() : "<binary>";
      for (const auto& h : member(entry, "headers").as_array())
        s.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      seen.push_back(std::move(s));
    }
    return {outcome, seen};
  }

  // Counts every request to the token route since the last reset, including the one exchange
  // makes.
  std::size_t token_fetches() const { return server().log("/api/auth/token").size(); }

  // Waits as numbers: a retry-after of 2 is recorded as 2, one of 120 as 60.
  std::vector<std::int64_t> waits;
};

using chat::ChatMessageRequest;
using chat::ChatResponse;
using chat::ChatSessionResponse;
using chat::CompactChatResponse;
using chat::CreateChatSessionRequest;
using chat::GetMessagesResponse;
using chat::ListSessionsResponse;
using chat::MergeSessionsRequest;
using chat::UpdateSessionRequest;

TEST_F(ClientChat, EachOperationSendsItsRequestInJsonWhateverTheFormat) {
  // Only the provider and the temperature are set; the expected body holds those and the empty
  // collections, with no other optional field.
  CreateChatSessionRequest create{{}, "p"};
  create.temperature = 0.7f;
  CreateChatSessionRequest branch{{}, "p"};
  branch.parent_id = "s1";
  branch.branch_point_idx = 0;
  UpdateSessionRequest rename;
  rename.title = "t";
  const MergeSessionsRequest merge{{"a", "b"}, "t", chat::MergeStrategy::Summarized};
  // Encoding keeps the id one segment: "%2F" stops the slash from splitting it, and "%20" and
  // "%3F" carry the space and the question mark.
  const std::string enc = "a%2Fb%20c%3F";  // the id "a/b c?", one segment
  // An empty expected body, which also means no Content-Type header is expected.
  const std::string none;
  struct Case {
    std::string_view name;
    Operation op;
    std::string_view answer;
    std::string_view method;
    std::string target;
    std::string body;
    std::string outcome;
  };
  // Each row gives an operation, the single answer scripted for it, the method, target and body
  // the server must see, and the text op makes of the result.
  const Case cases[] = {
      {"create", op<ChatResponse>([=](auto& c) { return c.create_chat_session(create); }), kReply, "POST", "/api/chat",
       R"({"collections":[],"llm_provider":"p","temperature":0.7})", "ok: reply m1"},
      {"branch", op<ChatResponse>([=](auto& c) { return c.branch_chat_session(branch); }), kReply, "POST",
       "/api/chat/branch", R"({"collections":[],"llm_provider":"p","parent_id":"s1","branch_point_idx":0})",
       "ok: reply m1"},
      {"list, nothing given",
       op<ListSessionsResponse>([](auto& c) { return c.list_chat_sessions(std::nullopt, std::nullopt, std::nullopt); }),
       kList, "GET", "/api/chat?", none, "ok: 1 of 4"},
      {"list, a page", op<ListSessionsResponse>([](auto& c) { return c.list_chat_sessions(10, 0, "created_at desc"); }),
       kList, "GET", "/api/chat?limit=10&skip=0&sort=created_at+desc", none, "ok: 1 of 4"},
      {"get", op<ChatSessionResponse>([](auto& c) { return c.get_chat_session("a/b c?"); }), kSession, "GET",
       "/api/chat/" + enc, none, R"(ok: session {"title":"t"} 2)"},
      {"update", op<ChatSessionResponse>([=](auto& c) { return c.update_chat_session("a/b c?", rename); }), kSession,
       "PUT", "/api/chat/" + enc, R"({"title":"t"})", R"(ok: session {"title":"t"} 2)"},
      {"update, nothing set", op<ChatSessionResponse>([](auto& c) { return c.update_chat_session("s", {}); }),
       R"({"json":{}})", "PUT", "/api/chat/s", "{}", "ok: session {} 0"},
      {"delete", op<Unit>([](auto& c) { return c.delete_chat_session("a/b c?"); }), R"({"status":204})", "DELETE",
       "/api/chat/" + enc, none, "ok"},
      {"merge", op<ChatSessionResponse>([=](auto& c) { return c.merge_chat_sessions(merge); }), kSession, "POST",
       "/api/chat/merge", R"({"source_chat_ids":["a","b"],"target_chat_id":"t","merge_strategy":"Summarized"})",
       R"(ok: session {"title":"t"} 2)"},
      {"message", op<ChatResponse>([](auto& c) { return c.chat_message("a/b c?", ChatMessageRequest{"hello"}); }),
       kReply, "POST", "/api/chat/" + enc + "/messages", R"({"message":"hello"})", "ok: reply m1"},
      {"messages, nothing given",
       op<GetMessagesResponse>(
           [](auto& c) { return c.get_chat_session_messages("s", std::nullopt, std::nullopt, std::nullopt); }),
       kPage, "GET", "/api/chat/s/messages?", none, "ok: page of 2"},
      {"messages, a page",
       op<GetMessagesResponse>([](auto& c) { return c.get_chat_session_messages("s", 10, 0, std::nullopt); }), kPage,
       "GET", "/api/chat/s/messages?limit=10&skip=0", none, "ok: page of 2"},
      {"get message", op<Record>([](auto& c) { return c.get_chat_message("s", "m/1"); }), kMessage, "GET",
       "/api/chat/s/messages/m%2F1", none, R"(ok: {"content":"x"})"},
      {"edit message", op<Record>([](auto& c) { return c.update_chat_message("s", "m1", "new"); }), kMessage, "PUT",
       "/api/chat/s/messages/m1", R"({"content":"new"})", R"(ok: {"content":"x"})"},
      {"delete message", op<Unit>([](auto& c) { return c.delete_chat_message("s", "m1"); }), R"({"status":204})",
       "DELETE", "/api/chat/s/messages/m1", none, "ok"},
      {"regenerate", op<ChatResponse>([](auto& c) { return c.regenerate_chat_message("s", "m1"); }), kReply, "POST",
       "/api/chat/s/messages/m1/regenerate", none, "ok: reply m1"},
      {"forget", op<Record>([](auto& c) { return c.toggle_forgotten_message("s", "m1", true); }), kMessage, "PATCH",
       "/api/chat/s/messages/m1/forgotten", R"({"forgotten":true})", R"(ok: {"content":"x"})"},
      {"compact, no count", op<CompactChatResponse>([](auto& c) { return c.compact_chat("a/b c?", std::nullopt); }),
       kCompacted, "POST", "/api/chat/" + enc + "/compact", "{}", "ok: folded 5"},
      {"compact, zero", op<CompactChatResponse>([](auto& c) { return c.compact_chat("s", 0); }), kCompacted, "POST",
       "/api/chat/s/compact", R"({"keep_recent":0})", "ok: folded 5"},
  };
  // The same rows run under both formats with the same expected bodies, which are JSON text, so
  // these routes send JSON whatever the client's format.
  for (BodyFormat format : {BodyFormat::Json, BodyFormat::MessagePack}) {
    // A base URL with a path and query of its own: every route still starts at the host's /api.
    const Client c = client(format, "/base/");
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (format == BodyFormat::Json ? " (JSON client)" : " (MessagePack client)"));
      // The answer is wrapped as a one-element list; exactly one request must reach the server.
      auto [outcome, seen] = exchange(c, k.op, "[" + std::string(k.answer) + "]");
      EXPECT_EQ(outcome, k.outcome);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, k.method);
      EXPECT_EQ(seen[0].target, k.target);
      EXPECT_EQ(seen[0].body, k.body);
      // rfind at 0 returning 0 is a starts-with test: the token goes out as a Bearer value
      // beginning "ey".
      EXPECT_EQ(seen[0].header("Authorization").rfind("Bearer ey", 0), 0u);
      // The deletes send the token alone; everything else asks for JSON right after it.
      if (k.method == "DELETE") {
        EXPECT_EQ(seen[0].header("Accept"), "<none>");
      } else {
        EXPECT_EQ(seen[0].header("Accept"), "application/json");
        // Accept must come right after Authorization, which the two indices check.
        EXPECT_EQ(seen[0].position("Accept"), seen[0].position("Authorization") + 1);
      }
      // Content-Type is present exactly when a body is expected; "update, nothing set" sends "{}"
      // and so still carries it.
      EXPECT_EQ(seen[0].header("Content-Type"), k.body.empty() ? "<none>" : "application/json");
    }
  }
}

// How each of the three answer handlers reads what the server says.
TEST_F(ClientChat, EachHandlerReadsItsAnswers) {
  // Retries are off so that the 429 and 503 rows get exactly one request, and the single scripted
  // answer decides the outcome.
  const Client c = client(BodyFormat::Json, "", 3, /*should_retry=*/false);
  const Operation get = op<ChatSessionResponse>([](auto& c) { return c.get_chat_session("s"); });
  const Operation remove = op<Unit>([](auto& c) { return c.delete_chat_session("s"); });
  const Operation message = op<ChatResponse>([](auto& c) { return c.chat_message("s", ChatMessageRequest{"x"}); });
  const std::string boom = R"({"code":500,"message":"boom"})";
  // The rows hold references to the Operations above, which outlive the array.
  const struct {
    std::string_view name;
    const Operation& op;
    std::string answer, outcome;
  } cases[] = {
      // Any 2xx is read; the failures keep the server's kind.
      {"get 202", get, R"({"status":202,"json":{"message_count":1}})", "ok: session {} 1"},
      {"get unreadable", get, R"({"json":{"session":null}})",
       "Serialization error: invalid type: null, expected a map at line 1 column 15"},
      {"get 404", get, R"({"status":404,"json":{"code":404,"message":"no"}})", "Record not found"},
      {"get 500", get, R"({"status":500,"json":)" + boom + "}", "API error (500): boom"},
      {"get 503", get, R"({"status":503,"json":{"code":503,"message":"busy"}})", "Service unavailable: busy"},
      {"get 429", get, R"({"status":429,"headers":{"retry-after":"7"}})", "Rate limit exceeded. Retry after 7 seconds"},
      // A delete looks at the status alone while it succeeds.
      {"delete 204", remove, R"({"status":204})", "ok"},
      {"delete 200 with any body", remove, R"({"status":200,"body":"not json"})", "ok"},
      {"delete 404", remove, R"({"status":404})", "Record not found"},
      {"delete 500", remove, R"({"status":500,"json":)" + boom + "}", "API error (500): boom"},
      {"delete 409 text", remove, R"({"status":409,"body":" in use \n"})", "API error (409): in use"},
      {"delete 503", remove, R"({"status":503,"body":"{\"error\":\"later\"}"})", "Service unavailable: later"},
      // A chat message's failures are all the server's own error text.
      {"message 200 unreadable", message, R"({"json":{"chat_id":"c"}})",
       "Serialization error: missing field `message_id` at line 1 column 15"},
      {"message 401", message, R"({"status":401,"json":{"error":"token gone"}})", "API error (401): token gone"},
      {"message 404", message, R"({"status":404,"json":{"error":"no chat"}})", "API error (404): no chat"},
      {"message 429", message, R"({"status":429,"headers":{"retry-after":"1"},"json":{"error":"slow down"}})",
       "API error (429): slow down"},
      {"message 503", message, R"({"status":503,"json":{"error":"model down"}})", "API error (503): model down"},
      {"message 400 without error", message, R"({"status":400,"json":{"message":"bad"}})", "API error (400): unknown error"},
      {"message error not text", message, R"({"status":400,"json":{"error":{"a":1}}})", "API error (400): unknown error"},
      {"message JSON not an object", message, R"({"status":400,"json":[1]})", "API error (400): unknown error"},
      {"message 500 text", message, R"({"status":500,"body":"oops"})",
       "API error (500): chat message failed (500 Internal Server Error)"},
      {"message 502 empty", message, R"({"status":502})", "API error (502): chat message failed (502 Bad Gateway)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Every row scripts one answer, so any second request would find nothing scripted for it.
    auto [outcome, seen] = exchange(c, k.op, "[" + k.answer + "]");
    EXPECT_EQ(outcome, k.outcome);
    // One request per row, failures included, because this client does not retry.
    EXPECT_EQ(seen.size(), 1u);
  }
}

// 429 and 503 are retried and an expired token refreshed once, except for a
// chat message, which is sent exactly once.
TEST_F(ClientChat, OnlyTheServersRetryableAnswersRepeatARequest) {
  const Operation get = op<ChatSessionResponse>([](auto& c) { return c.get_chat_session("s"); });
  const Operation remove = op<Unit>([](auto& c) { return c.delete_chat_message("s", "m"); });
  const Operation forget = op<Record>([](auto& c) { return c.toggle_forgotten_message("s", "m", false); });
  const Operation compact = op<CompactChatResponse>([](auto& c) { return c.compact_chat("s", 1); });
  const Operation message = op<ChatResponse>([](auto& c) { return c.chat_message("s", ChatMessageRequest{"x"}); });
  // A count of 9 outlasts the four requests that three retries make, so every attempt gets the
  // same 503.
  const std::string busy = R"({"status":503,"count":9,"json":{"code":503,"message":"busy"}})";
  // A retry-after of 2 appears as the single recorded wait {2}.
  const std::string slow = R"({"status":429,"headers":{"retry-after":"2"}})";
  // Repeated 401s: the expected rows show one token refresh, then the failure after a second
  // request, with two token fetches in all.
  const std::string expired = R"({"status":401,"count":9})";
  const struct {
    std::string_view name;
    bool should_retry;
    const Operation& op;
    std::string answers, outcome;
    std::size_t requests;
    std::vector<std::int64_t> waits;
    std::size_t token_fetches;  // the first token and any refresh
  } cases[] = {
      {"busy get", true, get, "[" + busy + "]", "Service unavailable: busy", 4, {10, 10, 10}, 1},
      {"busy get, retries off", false, get, "[" + busy + "]", "Service unavailable: busy", 1, {}, 1},
      {"busy delete", true, remove, "[" + busy + "]", "Service unavailable: busy", 4, {10, 10, 10}, 1},
      {"rate-limited forget", true, forget, "[" + slow + R"(,{"json":{"forgotten":false}}])",
       R"(ok: {"forgotten":false})", 2, {2}, 1},
      {"long rate limit waits a minute", true, compact,
       R"([{"status":429,"headers":{"retry-after":"120"}},)" + std::string(kCompacted) + "]", "ok: folded 5", 2, {60},
       1},
      {"expired get", true, get, "[" + expired + "]", "Token expired, please refresh", 2, {}, 2},
      {"expired delete, then done", true, remove, R"([{"status":401},{"status":204}])", "ok", 2, {}, 2},
      {"rate-limited message", true, message, "[" + slow + "]",
       "API error (429): chat message failed (429 Too Many Requests)", 1, {}, 1},
      {"busy message", true, message, "[" + busy + "]", "API error (503): unknown error", 1, {}, 1},
      {"expired message", true, message, "[" + expired + "]", "API error (401): chat message failed (401 Unauthorized)",
       1, {}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client per row, so that should_retry can differ from row to row.
    const Client c = client(BodyFormat::Json, "", 3, k.should_retry);
    // The chat message rows expect one request, no wait and no refresh, with error texts of their
    // own rather than the generic kinds.
    auto [outcome, seen] = exchange(c, k.op, k.answers);
    EXPECT_EQ(outcome, k.outcome);
    EXPECT_EQ(seen.size(), k.requests);
    // The busy rows expect 10 for each of the three retries; a retry-after of 120 is recorded as
    // 60, per the "long rate limit" row.
    EXPECT_EQ(waits, k.waits);
    EXPECT_EQ(token_fetches(), k.token_fetches);
  }
}

// A broken connection is a failure of the HTTP client: final at once.
TEST_F(ClientChat, ATransportFailureIsNeverRetried) {
  // The defaults: MessagePack, three retries, retries on. None of them leads to a second attempt.
  const Client c = client();
  // The scripted answer drops the connection, nine times over, so a retry would meet the same
  // failure.
  auto [outcome, seen] = exchange(c, op<ChatSessionResponse>([](auto& c) { return c.get_chat_session("s"); }),
                                  R"([{"drop":"reset","count":9}])");
  // Starts-with check: the rest of the message comes from the transport and is not fixed.
  EXPECT_EQ(outcome.rfind("HTTP request failed: ", 0), 0u) << outcome;
  // No recorded wait means no retry was scheduled.
  EXPECT_TRUE(waits.empty());
}

// "", "." and ".." would be folded into the neighbouring segments and reach
// another route (DELETE /api/chat/ is not the delete of one session).
TEST_F(ClientChat, RefusesAnIdThatWouldAddressAnotherRoute) {
  const Client c = client();
  // Each bad id is tried in every argument that becomes a path segment, for a session id and for a
  // message id.
  for (std::string bad : {"", ".", ".."}) {
    const Operation ops[] = {
        op<ChatSessionResponse>([=](auto& c) { return c.get_chat_session(bad); }),
        op<ChatSessionResponse>([=](auto& c) { return c.update_chat_session(bad, {}); }),
        op<Unit>([=](auto& c) { return c.delete_chat_session(bad); }),
        op<ChatResponse>([=](auto& c) { return c.chat_message(bad, ChatMessageRequest{"x"}); }),
        op<GetMessagesResponse>([=](auto& c) { return c.get_chat_session_messages(bad, 1, 1, "x"); }),
        op<Record>([=](auto& c) { return c.get_chat_message(bad, "m"); }),
        op<Record>([=](auto& c) { return c.get_chat_message("s", bad); }),
        op<Record>([=](auto& c) { return c.update_chat_message("s", bad, "x"); }),
        op<Unit>([=](auto& c) { return c.delete_chat_message("s", bad); }),
        op<Unit>([=](auto& c) { return c.delete_chat_message(bad, "m"); }),
        op<ChatResponse>([=](auto& c) { return c.regenerate_chat_message("s", bad); }),
        op<Record>([=](auto& c) { return c.toggle_forgotten_message(bad, "m", true); }),
        op<Record>([=](auto& c) { return c.toggle_forgotten_message("s", bad, true); }),
        op<CompactChatResponse>([=](auto& c) { return c.compact_chat(bad, std::nullopt); }),
    };
    // exchange runs with its default "[]" script, so nothing is scripted; a refused operation must
    // not reach the server at all.
    for (std::size_t i = 0; i < std::size(ops); ++i) {
      SCOPED_TRACE("'" + bad + "' in operation " + std::to_string(i));
      auto [outcome, seen] = exchange(c, ops[i]);
      // Starts-with check on the refusal's prefix; seen must stay empty as well.
      EXPECT_EQ(outcome.rfind("Invalid URL: path segment", 0), 0u) << outcome;
      EXPECT_TRUE(seen.empty());
    }
  }
}

// A memory that could be stored but never read back is refused unsent; one
// at the limit goes out.
TEST_F(ClientChat, RefusesAMemoryNestedPastTheReadableDepth) {
  const Client c = client();
  // One past the limit, which is refused, then exactly at the limit, which goes out.
  for (const std::size_t depth : {codec::kMaxValueDepth + 1, codec::kMaxValueDepth}) {
    json::Value memory(json::Array{});
    // The loop wraps depth-1 times around the innermost empty array, giving exactly depth nested
    // arrays: depth 3 yields [[[]]].
    for (std::size_t i = 1; i < depth; ++i) memory = json::Value(json::Array{std::move(memory)});
    UpdateSessionRequest request;
    request.memory = std::move(memory);
    // [=] copies request into the lambda, so the Operation owns its own copy.
    auto [outcome, seen] =
        exchange(c, op<ChatSessionResponse>([=](auto& c) { return c.update_chat_session("s", request); }));
    SCOPED_TRACE(depth);
    if (depth > codec::kMaxValueDepth) {
      // The too-deep value fails while the request is being built, before any request is sent.
      EXPECT_EQ(outcome, "Serialization error: recursion limit exceeded");
      EXPECT_TRUE(seen.empty());
    } else {
      // At the limit the request reaches the server; its outcome is not checked.
      EXPECT_FALSE(seen.empty());
    }
  }
}

}  // namespace
}  // namespace marlune::client

namespace marlune::client {
namespace {

// The whole life of a session against the stand-in's fake model.
TEST_F(ClientChat, RoundTripOverTheStandInServer) {
  const Client c = client();
  chat::CollectionConfig notes{"notes", {{"text"}}};
  // A session with one collection and the "fake" provider; its chat_id feeds every later call.
  auto created = run_ok(c.create_chat_session(CreateChatSessionRequest{{notes}, "fake"}));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string id = created->chat_id;

  // The message holds a multi-byte character, and the echo below must return it unchanged.
  auto reply = run_ok(c.chat_message(id, ChatMessageRequest{"hé there"}));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->responses, std::vector<std::string>{"Echo: hé there"});
  // The fake model's token counts, compared as a whole TokenUsage.
  EXPECT_EQ(reply->token_usage, (chat::TokenUsage{2u, 3u, 5u}));

  auto listed = run_ok(c.list_chat_sessions(10, 0, "created_at desc"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->sessions.size(), 1u);
  EXPECT_EQ(listed->sessions[0].collections, std::vector<chat::CollectionConfig>{notes});
  // Two messages after a single exchange: the one sent and its reply.
  EXPECT_EQ(listed->sessions[0].message_count, 2u);

  UpdateSessionRequest rename;
  rename.title = "greetings";
  // value() unwraps the parse result; this small memory is well within kMaxValueDepth.
  rename.memory = json::parse(R"({"mood":[1,"up"]})").value();
  auto updated = run_ok(c.update_chat_session(id, rename));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(codec::to_json(*updated->session.find("title")), R"("greetings")");

  auto page = run_ok(c.get_chat_session_messages(id, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->messages.size(), 2u);
  // No limit was passed, and the page reports none.
  EXPECT_FALSE(page->limit);
  const std::string first = codec::to_json(*page->messages[0].find("message_id"));
  // to_json gives the id with its quotes, and substr strips the first and last characters:
  // "\"m1\"" becomes m1.
  const std::string question = first.substr(1, first.size() - 2);

  auto edited = run_ok(c.update_chat_message(id, question, "bonjour"));
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(codec::to_json(*edited->find("content")), R"("bonjour")");
  auto forgotten = run_ok(c.toggle_forgotten_message(id, question, true));
  ASSERT_TRUE(forgotten) << forgotten.error().to_string();
  EXPECT_EQ(codec::to_json(*forgotten->find("forgotten")), "true");
  auto again = run_ok(c.regenerate_chat_message(id, question));
  ASSERT_TRUE(again) << again.error().to_string();
  // Regenerating after the edit echoes "bonjour", so the model sees the edited content.
  EXPECT_EQ(again->responses, std::vector<std::string>{"Echo: bonjour"});

  // keep_recent 0; the response must report work done and give a summary message id.
  auto compacted = run_ok(c.compact_chat(id, 0));
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  EXPECT_FALSE(compacted->already_compact);
  EXPECT_TRUE(compacted->summary_message_id);

  CreateChatSessionRequest branch{{}, "fake"};
  branch.parent_id = id;
  branch.branch_point_idx = 1;
  auto branched = run_ok(c.branch_chat_session(branch));
  ASSERT_TRUE(branched) << branched.error().to_string();
  // Merges the branch into the original session with LatestOnly; the trailing true fills a fourth
  // field of MergeSessionsRequest.
  auto merged = run_ok(c.merge_chat_sessions({{branched->chat_id}, id, chat::MergeStrategy::LatestOnly, true}));
  ASSERT_TRUE(merged) << merged.error().to_string();

  // The fake model fails on this message; the 429 comes back as an API error with no retry, as
  // chat messages are sent once.
  auto failed = run_ok(c.chat_message(id, ChatMessageRequest{"[error:429]"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "API error (429): fake model failure");

  auto removed = run_ok(c.delete_chat_message(id, question));
  EXPECT_TRUE(removed) << removed.error().to_string();
  // Once the message is deleted, reading it back gives "Record not found"; the session delete
  // below is checked the same way.
  EXPECT_EQ(run_ok(c.get_chat_message(id, question)).error().to_string(), "Record not found");
  auto closed = run_ok(c.delete_chat_session(id));
  EXPECT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(run_ok(c.get_chat_session(id)).error().to_string(), "Record not found");
}

}  // namespace
}  // namespace marlune::client
