// Goals, goal templates, tasks, agents and schedules: what each operation puts
// on the wire, how a reply and a delete's reply are read, which segments are
// refused before sending, and that nothing but an expired token repeats a
// request.
#include <gtest/gtest.h>

#include <map>

#include "client/client.hpp"
#include "support/client_support.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune::client {
namespace {

using enum GoalOp;
using net::testing::run_ok;
using testing::DevServerTest;
using testing::member;

// One request as the server logged it. The body is the logged text, or "<binary>" when the log
// holds no text for it, and headers are keyed by name, so a name sent twice keeps only its last
// value.
struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;
};

// Reports bad JSON as a non-fatal failure of the running test and returns a default json::Value,
// so a broken literal shows its text and the test still runs its later checks.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// Every client this fixture builds records the back-off waits it asks for in `waits`, so a test
// can show that a failed request was not retried after a delay.
class ClientGoals : public DevServerTest {
 protected:
  // The suffix is appended to the server's base URL unchanged. EachOperationSendsItsRequest passes
  // "/prefix/" to show that these routes ignore a path in the base URL.
  Client client(std::string_view base_suffix = "") {
    ClientBuilder builder;
    builder.base_url = server().base_url() + std::string(base_suffix);
    builder.api_key = "key";
    // MessagePack where allowed: these operations must still speak JSON.
    builder.format = BodyFormat::MessagePack;
    // The fixture's `waits` is given to the client here. exchange empties it before each
    // operation, so after an exchange it holds only that operation's waits.
    return client_recording_waits(std::move(builder), waits);
  }

  // Scripts the answers of every route of the family, runs one operation with
  // a token already cached, and returns its outcome and the requests the
  // family's routes received.
  std::pair<std::string, std::vector<Seen>> exchange(const Client& c, GoalOp op, GoalArgs args,
                                                     std::string_view answers = "[]") {
    // Dropping earlier scripts and logs here means the log counts below, and token_fetches,
    // describe this one operation alone.
    server().reset();
    waits.clear();
    // The token is fetched before anything is scripted. That request gets the server's normal
    // token answer, and the operation starts with a cached token, so token_fetches reads 1 from
    // here on unless a refresh happens.
    run_ok(c.auth()->get_token());
    // Both families get the same answer list, matched by prefix. Whichever route the operation
    // addresses meets the answers in order. With the default "[]", no answer is scripted.
    for (std::string_view prefix : {"/api/chat/", "/api/schedules"})
      server().script(std::string(R"({"path":")") + std::string(prefix) + R"(","prefix":true,"answers":)" +
                      std::string(answers) + "}");
    // A reply becomes "ok: " followed by its compact JSON, and a failure becomes its display text,
    // so every case compares one string whether it expects success or an error.
    auto reply = run_ok(goal_request(c, op, std::move(args)));
    std::string outcome = reply ? "ok: " + json::to_string(*reply) : reply.error().to_string();
    std::vector<Seen> seen;
    // Entries are gathered under /api/chat/ first and /api/schedules second. The token route lies
    // outside both, so `seen` holds only the operation's own requests.
    for (std::string_view prefix : {"/api/chat/", "/api/schedules"})
      for (const auto& entry : server().log(prefix)) {
        Seen s{member(entry, "method").as_string(), member(entry, "target").as_string()};
        const auto& text = member(entry, "body_text");
        s.body = text.is_string() ? text.as_string() : "<binary>";
        for (const auto& h : member(entry, "headers").as_array())
          s.headers[h.as_array()[0].as_string()] = h.as_array()[1].as_string();
        seen.push_back(std::move(s));
      }
    return {outcome, seen};
  }

  // Counts token requests since the last reset, including the one exchange makes before the
  // operation.
  std::size_t token_fetches() const { return server().log("/api/auth/token").size(); }

  // Back-off delays the client asked for. Filled by clients from client() and emptied by exchange.
  std::vector<std::int64_t> waits;
};

// Holds a nested array, the largest unsigned 64-bit integer and a string with a space. Its keys
// are already in alphabetical order, which is the order json::to_string writes (see the m/n reply
// case below), so a sent body can be compared with this exact text.
constexpr std::string_view kData = R"({"a":[true,null,1.5],"big":18446744073709551615,"name":"x y"})";

TEST_F(ClientGoals, EachOperationSendsItsRequest) {
  const json::Value data = parsed(kData);
  // The id holds a slash, a space and a percent sign, and each must be percent-encoded so the id
  // stays one segment: "a/b c%" becomes enc, "a%2Fb%20c%25". only_data has an empty id for
  // operations that put no id in the path.
  const GoalArgs id{"a/b c%"}, with_data{"a/b c%", 0, data}, only_data{"", 0, data};
  const std::string enc = "a%2Fb%20c%25";
  struct Case {
    GoalOp op;
    GoalArgs args;
    std::string_view method;
    std::string target;
    std::string_view body;
  };
  // An empty expected body also means no Content-Type header is expected (see the header checks
  // below).
  const std::string_view none = "";
  // Query values use form encoding. In "x & y+é" the spaces become "+", "&" becomes %26, "+"
  // becomes %2B and "é" becomes its two UTF-8 bytes, and an empty query still sends "q=". TaskDue
  // passes its text through unchecked. Step numbers go out in decimal, up to the largest 64-bit
  // value. Pausing and resuming a schedule are PUTs to the schedule itself, with only the enabled
  // flag as body.
  const Case cases[] = {
      {GoalCreate, only_data, "POST", "/api/chat/goals", kData},
      {GoalList, {}, "GET", "/api/chat/goals", none},
      {GoalSearch, {"x & y+é"}, "GET", "/api/chat/goals/search?q=x+%26+y%2B%C3%A9", none},
      {GoalSearch, {""}, "GET", "/api/chat/goals/search?q=", none},
      {GoalGet, id, "GET", "/api/chat/goals/" + enc, none},
      {GoalUpdate, with_data, "PUT", "/api/chat/goals/" + enc, kData},
      {GoalDelete, id, "DELETE", "/api/chat/goals/" + enc, none},
      {GoalComplete, with_data, "POST", "/api/chat/goals/" + enc + "/complete", kData},
      {GoalApprove, id, "POST", "/api/chat/goals/" + enc + "/approve", none},
      {GoalReject, with_data, "POST", "/api/chat/goals/" + enc + "/reject", kData},
      {GoalStepStart, {"g", 0}, "POST", "/api/chat/goals/g/steps/0/start", none},
      {GoalStepStart, {"g", 18446744073709551615u}, "POST", "/api/chat/goals/g/steps/18446744073709551615/start", none},
      {GoalStepComplete, {"g", 7, data}, "POST", "/api/chat/goals/g/steps/7/complete", kData},
      {GoalStepFail, {"g", 7, data}, "POST", "/api/chat/goals/g/steps/7/fail", kData},
      {GoalTemplateCreate, only_data, "POST", "/api/chat/goal-templates", kData},
      {GoalTemplateList, {}, "GET", "/api/chat/goal-templates", none},
      {GoalTemplateGet, id, "GET", "/api/chat/goal-templates/" + enc, none},
      {GoalTemplateUpdate, with_data, "PUT", "/api/chat/goal-templates/" + enc, kData},
      {GoalTemplateDelete, id, "DELETE", "/api/chat/goal-templates/" + enc, none},
      {TaskCreate, only_data, "POST", "/api/chat/tasks", kData},
      {TaskList, {}, "GET", "/api/chat/tasks", none},
      {TaskDue, {"2026-01-01T00:00:00+02:00"}, "GET", "/api/chat/tasks/due?now=2026-01-01T00%3A00%3A00%2B02%3A00", none},
      {TaskDue, {"not a time"}, "GET", "/api/chat/tasks/due?now=not+a+time", none},
      {TaskGet, id, "GET", "/api/chat/tasks/" + enc, none},
      {TaskUpdate, with_data, "PUT", "/api/chat/tasks/" + enc, kData},
      {TaskDelete, id, "DELETE", "/api/chat/tasks/" + enc, none},
      {TaskStart, id, "POST", "/api/chat/tasks/" + enc + "/start", none},
      {TaskPause, id, "POST", "/api/chat/tasks/" + enc + "/pause", none},
      {TaskResume, with_data, "POST", "/api/chat/tasks/" + enc + "/resume", kData},
      {TaskSucceed, with_data, "POST", "/api/chat/tasks/" + enc + "/succeed", kData},
      {TaskFail, with_data, "POST", "/api/chat/tasks/" + enc + "/fail", kData},
      {AgentCreate, only_data, "POST", "/api/chat/agents", kData},
      {AgentList, {}, "GET", "/api/chat/agents", none},
      {AgentGet, id, "GET", "/api/chat/agents/" + enc, none},
      {AgentGetByName, id, "GET", "/api/chat/agents/by-name/" + enc, none},
      {AgentsByDeployment, id, "GET", "/api/chat/agents/by-deployment/" + enc, none},
      {AgentUpdate, with_data, "PUT", "/api/chat/agents/" + enc, kData},
      {AgentDelete, id, "DELETE", "/api/chat/agents/" + enc, none},
      {CreateSchedule, only_data, "POST", "/api/schedules", kData},
      {ListSchedules, {}, "GET", "/api/schedules", none},
      {GetSchedule, id, "GET", "/api/schedules/" + enc, none},
      {UpdateSchedule, with_data, "PUT", "/api/schedules/" + enc, kData},
      {DeleteSchedule, id, "DELETE", "/api/schedules/" + enc, none},
      {PauseSchedule, id, "PUT", "/api/schedules/" + enc, R"({"enabled":false})"},
      {ResumeSchedule, id, "PUT", "/api/schedules/" + enc, R"({"enabled":true})"},
  };
  // Indexed by each op's enum value. The last loop fails for any GoalOp below kGoalOpCount that no
  // case exercises, so a new operation cannot go untested here.
  std::vector<bool> covered(kGoalOpCount);
  // A base URL with a path of its own: every route still lands at the host's root.
  const Client c = client("/prefix/");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(goal_op_name(k.op)) + " " + k.target);
    covered[static_cast<std::size_t>(k.op)] = true;
    // Every case is answered with the same single JSON object.
    auto [outcome, seen] = exchange(c, k.op, k.args, R"([{"json":{"ok":1}}])");
    // The deletes read the reply and drop it.
    EXPECT_EQ(outcome, k.method == "DELETE" ? "ok: null" : R"(ok: {"ok":1})");
    // Asserted so that seen[0] is never read from an empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, k.method);
    EXPECT_EQ(seen[0].target, k.target);
    EXPECT_EQ(seen[0].body, k.body);
    // rfind at position 0 returns 0 only when the header starts with "Bearer ey", so this is a
    // prefix test.
    EXPECT_EQ(seen[0].headers["Authorization"].rfind("Bearer ey", 0), 0u);
    // Authorization and, with a body, its content type: nothing of the client's format.
    EXPECT_EQ(seen[0].headers.count("Accept"), 0u);
    // count is used rather than operator[], because operator[] would insert an empty entry and
    // make an absent header look present.
    EXPECT_EQ(seen[0].headers.count("Content-Type"), k.body.empty() ? 0u : 1u);
    if (!k.body.empty()) {
      EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
    }
  }
  // GoalOp(i) turns the index back into an operation only to name it in the message.
  for (std::size_t i = 0; i < kGoalOpCount; ++i) EXPECT_TRUE(covered[i]) << goal_op_name(GoalOp(i));
}

TEST_F(ClientGoals, RepliesComeBackAsSentAndFailuresKeepTheirKind) {
  const Client c = client();
  // Success here means status 200 or 201 with a JSON body, returned as sent, null included. An
  // empty body fails to parse, and 204 and 202 are API errors that carry the body text. A 404
  // becomes "Record not found" whatever its message, a 409 shows the server's message, a 503
  // becomes Service unavailable, and a 429 reports its retry-after seconds.
  const struct {
    std::string_view answer, outcome;
  } cases[] = {
      {R"({"json":null})", "ok: null"},
      {R"({"json":[1,"a",{}]})", R"(ok: [1,"a",{}])"},
      // Above the signed range but within the unsigned one: exact, not a float.
      {R"({"json":{"n":18446744073709551615,"m":-9223372036854775808}})",
       R"(ok: {"m":-9223372036854775808,"n":18446744073709551615})"},
      {R"({"status":201,"json":2.5})", "ok: 2.5"},
      {R"({"status":200,"body":""})",
       "Validation error: Failed to parse response: Serialization error: EOF while parsing a value at line 1 column 0. First 200 bytes: []"},
      {R"({"status":204})", "API error (204): "},
      {R"({"status":202,"json":{"queued":true}})", R"(API error (202): {"queued":true})"},
      {R"({"status":404,"json":{"code":404,"message":"no goal"}})", "Record not found"},
      {R"({"status":409,"json":{"code":409,"message":"not pending"}})", "API error (409): not pending"},
      {R"({"status":503,"json":{"code":503,"message":"busy"}})", "Service unavailable: busy"},
      {R"({"status":429,"headers":{"retry-after":"7"}})", "Rate limit exceeded. Retry after 7 seconds"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    // One answer is scripted per case, and the single logged request for the 429 and 503 answers
    // shows these operations do not retry.
    auto [outcome, seen] = exchange(c, GoalGet, {"g1"}, "[" + std::string(k.answer) + "]");
    EXPECT_EQ(outcome, k.outcome);
    EXPECT_EQ(seen.size(), 1u);
  }
}

TEST_F(ClientGoals, ADeleteSucceedsWithOrWithoutABody) {
  // With no body, 200, 201, 202 and 204 all succeed. With a body, 200 and 201 succeed if it parses
  // as JSON, and the value is discarded. A 202 with a body is an API error that carries it. A 404
  // maps to Record not found, and a 500 shows the server's message.
  const struct {
    std::string_view answer, outcome;
  } cases[] = {
      {R"({"status":204})", "ok: null"},
      {R"({"status":200})", "ok: null"},
      {R"({"status":201})", "ok: null"},
      {R"({"status":202})", "ok: null"},
      {R"({"status":200,"json":{"deleted":true}})", "ok: null"},
      {R"({"status":201,"json":[1]})", "ok: null"},
      // A body that is there must still be the server's JSON.
      {R"({"status":200,"body":"done"})",
       "Validation error: Failed to parse response: Serialization error: expected value at line 1 column 1. First 200 bytes: [100, 111, "
       "110, 101]"},
      {R"({"status":202,"json":{"queued":true}})", R"(API error (202): {"queued":true})"},
      {R"({"status":404})", "Record not found"},
      {R"({"status":500,"json":{"code":500,"message":"boom"}})", "API error (500): boom"},
  };
  const Client c = client();
  // The same table runs against all five delete operations, so they must share one reading of the
  // reply.
  for (GoalOp op : {GoalDelete, GoalTemplateDelete, TaskDelete, AgentDelete, DeleteSchedule}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(goal_op_name(op)) + " " + std::string(k.answer));
      auto [outcome, seen] = exchange(c, op, {"x1"}, "[" + std::string(k.answer) + "]");
      EXPECT_EQ(outcome, k.outcome);
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

TEST_F(ClientGoals, RefusesASegmentThatWouldAddressAnotherRoute) {
  const Client c = client();
  // Every operation that puts the args' id into the path. Creates, lists, search and TaskDue are
  // left out because they send no id segment.
  const GoalOp by_segment[] = {GoalGet,         GoalUpdate,         GoalDelete,         GoalComplete,
                               GoalApprove,     GoalReject,         GoalStepStart,      GoalStepComplete,
                               GoalStepFail,    GoalTemplateGet,    GoalTemplateUpdate, GoalTemplateDelete,
                               TaskGet,         TaskUpdate,         TaskDelete,         TaskStart,
                               TaskPause,       TaskResume,         TaskSucceed,        TaskFail,
                               AgentGet,        AgentGetByName,     AgentsByDeployment, AgentUpdate,
                               AgentDelete,     GetSchedule,        UpdateSchedule,     DeleteSchedule,
                               PauseSchedule,   ResumeSchedule};
  // An empty segment can be merged with a neighbour, and "." and ".." are dot segments that URL
  // normalisation removes or resolves against the parent, so each would address another route.
  for (std::string text : {"", ".", ".."}) {
    for (GoalOp op : by_segment) {
      SCOPED_TRACE(std::string(goal_op_name(op)) + " '" + text + "'");
      // Step 1 and an empty object are supplied so that the id is the only thing the operation can
      // refuse.
      auto [outcome, seen] = exchange(c, op, {text, 1, json::Value(json::Object{})});
      EXPECT_EQ(outcome.rfind("Invalid URL: path segment", 0), 0u) << outcome;
      EXPECT_TRUE(seen.empty());
    }
  }
  // Dots inside a segment are an ordinary id.
  auto [outcome, seen] = exchange(c, GoalGet, {"..."}, R"([{"json":1}])");
  EXPECT_EQ(outcome, "ok: 1");
  ASSERT_EQ(seen.size(), 1u);
  // The dots go out unencoded as the whole segment.
  EXPECT_EQ(seen[0].target, "/api/chat/goals/...");
}

TEST_F(ClientGoals, OnlyAnExpiredTokenRepeatsARequest) {
  const Client c = client();
  // Both sends of the repeated request must carry this body.
  const GoalArgs args{"g1", 0, parsed(R"({"a":1})")};

  // Refreshed once, then the same request again.
  auto [renewed, twice] = exchange(c, GoalComplete, args, R"([{"status":401},{"json":{"done":true}}])");
  EXPECT_EQ(renewed, R"(ok: {"done":true})");
  ASSERT_EQ(twice.size(), 2u);
  // The repeat goes to the same target with the same body bytes. Only the Authorization header
  // differs, because it carries the refreshed token.
  EXPECT_EQ(twice[1].target, twice[0].target);
  EXPECT_EQ(twice[1].body, R"({"a":1})");
  EXPECT_EQ(twice[0].body, twice[1].body);
  EXPECT_NE(twice[1].headers["Authorization"], twice[0].headers["Authorization"]);
  EXPECT_EQ(token_fetches(), 2u);  // the cached token and the refreshed one

  // A second expiry is final: one refresh only.
  auto [expired, again] = exchange(c, TaskGet, {"t1"}, R"([{"status":401,"count":3}])");
  EXPECT_EQ(expired, "Token expired, please refresh");
  // The first request, then its single repeat after the refresh.
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(token_fetches(), 1u);  // the token was cached: only the one refresh

  // Nothing else is retried, although the client retries its data operations.
  for (std::string_view answer : {R"({"status":429,"headers":{"retry-after":"0"},"count":5})",
                                  R"({"status":503,"count":5})", R"({"drop":"close","count":5})"}) {
    SCOPED_TRACE(answer);
    // PauseSchedule carries a body, so this also shows that a write with a body is not resent.
    auto [outcome, seen] = exchange(c, PauseSchedule, {"s1"}, "[" + std::string(answer) + "]");
    // rfind at position 0 gives something other than 0 whenever the outcome does not start with
    // "ok".
    EXPECT_NE(outcome.rfind("ok", 0), 0u);
    EXPECT_EQ(seen.size(), 1u);
    // No back-off wait was recorded for any of the three answers.
    EXPECT_TRUE(waits.empty());
  }
}

// No answers are scripted, so the development server answers from its own state. The calls must
// work together: every later goal call uses the id returned by the create.
TEST_F(ClientGoals, RoundTripOverTheStandInServer) {
  const Client c = client();
  server().reset();
  // On failure the test is marked failed with the op's name and the error, and a null value is
  // returned.
  auto call = [&](GoalOp op, GoalArgs args) {
    auto reply = run_ok(goal_request(c, op, std::move(args)));
    EXPECT_TRUE(reply) << goal_op_name(op) << ": " << reply.error().to_string();
    return reply ? std::move(*reply) : json::Value();
  };
  auto text_of = [](const json::Value& object, std::string_view key) {
    const json::Value* v = object.as_object().find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string("<none>");
  };

  const json::Value goal = call(GoalCreate, {"", 0, parsed(R"({"title":"Ship","steps":["build","test"]})")});
  const std::string id = text_of(goal, "id");
  EXPECT_EQ(text_of(goal, "status"), "pending");
  EXPECT_EQ(text_of(call(GoalApprove, {id}), "status"), "approved");
  // Step index 1 is the second step, "test". Starting it moves the whole goal to in_progress.
  EXPECT_EQ(text_of(call(GoalStepStart, {id, 1}), "status"), "in_progress");
  const json::Value stepped = call(GoalStepComplete, {id, 1, parsed(R"({"ok":true})")});
  // The completed step keeps its description and gains the result sent with it. Its keys appear in
  // alphabetical order.
  EXPECT_EQ(json::to_string(stepped.as_object().find("steps")->as_array()[1]),
            R"({"description":"test","result":{"ok":true},"status":"completed"})");
  // "SHIP" finds the goal titled "Ship", so the server's search ignores case.
  EXPECT_EQ(call(GoalSearch, {"SHIP"}).as_array().size(), 1u);
  EXPECT_EQ(call(GoalSearch, {"nothing"}).as_array().size(), 0u);
  // A successful delete reads as null.
  EXPECT_TRUE(call(GoalDelete, {id}).is_null());
  auto gone = run_ok(goal_request(c, GoalGet, {id}));
  ASSERT_FALSE(gone);
  // The error kind is compared rather than the text, so the exact wording of the message does not
  // matter.
  EXPECT_EQ(gone.error().kind(), error::ErrorKind::NotFound);

  const json::Value schedule = call(CreateSchedule, {"", 0, parsed(R"({"cron":"0 * * * *"})")});
  const std::string sid = text_of(schedule, "id");
  // The reply to the pause shows enabled as false, and the GetSchedule that follows shows the
  // change was stored.
  EXPECT_EQ(json::to_string(*call(PauseSchedule, {sid}).as_object().find("enabled")), "false");
  EXPECT_EQ(json::to_string(*call(GetSchedule, {sid}).as_object().find("enabled")), "false");
  EXPECT_EQ(json::to_string(*call(ResumeSchedule, {sid}).as_object().find("enabled")), "true");
  // The reset at the start of the test leaves only the schedule created above.
  EXPECT_EQ(call(ListSchedules, {}).as_array().size(), 1u);
}

}  // namespace
}  // namespace marlune::client
