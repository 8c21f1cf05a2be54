// Stored functions: what each operation puts on the wire and how it reads the
// answer, which of them may repeat a request, and the whole round trip over
// the stand-in server.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client/client.hpp"
#include "functions/user_function.hpp"
#include "support/client_support.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune::client {
namespace {

using functions::FunctionResult;
using functions::UserFunction;
using net::testing::run_ok;
using testing::DevServerTest;
using testing::member;
using types::FieldType;

// Decodes a UserFunction from JSON text. A decode failure is logged as a non-fatal test failure
// with the error text, and a default UserFunction is returned so the calling test keeps running.
UserFunction parsed(std::string_view text) {
  auto f = codec::from_json<UserFunction>(text);
  EXPECT_TRUE(f) << f.error().to_string();
  return f ? std::move(*f) : UserFunction{};
}

// Holds only label, name and one FindAll stage, with no parameters or tags. kWritten below shows
// the client adds both on the way out, as an empty object and an empty array.
const std::string_view kFunctionText = R"({"label":"top","name":"Top","functions":[{"type":"FindAll","collection":"c"}]})";
// As the client writes it: every always-written key present, in declaration order.
const std::string_view kWritten =
    R"({"label":"top","name":"Top","parameters":{},"functions":[{"type":"FindAll","collection":"c"}],"tags":[]})";

using Operation = std::function<boost::asio::awaitable<std::string>(const Client&)>;

// Wraps a typed client call so every outcome is a single string. Success becomes "ok: " followed
// by describe's text, and an error becomes the error's own text, so cases of any result type
// compare the same way.
template <class T>
Operation op(std::function<Task<T>(const Client&)> f, std::function<std::string(const T&)> describe) {
  // Captures both callables by value, so the Operation keeps its own copies after op returns.
  return [f, describe](const Client& c) -> boost::asio::awaitable<std::string> {
    auto r = co_await f(c);
    co_return r ? "ok: " + describe(*r) : r.error().to_string();
  };
}
// A saved function is described by the id the call returned.
Operation op_id(std::function<Task<std::string>(const Client&)> f) {
  return op<std::string>(f, [](const std::string& id) { return id; });
}
// Unit carries nothing, so success is described by the fixed word "done".
Operation op_unit(std::function<Task<Unit>(const Client&)> f) {
  return op<Unit>(f, [](const Unit&) { return std::string("done"); });
}
// A fetched function is described by its full serialized JSON, so get cases can compare it with
// kWritten.
Operation op_one(std::function<Task<UserFunction>(const Client&)> f) {
  return op<UserFunction>(f, [](const UserFunction& u) { return codec::to_json(u); });
}
// Labels are joined with commas and no spaces. An empty list yields an empty string, so the
// outcome is just "ok: ".
Operation op_list(std::function<Task<std::vector<UserFunction>>(const Client&)> f) {
  return op<std::vector<UserFunction>>(f, [](const std::vector<UserFunction>& list) {
    std::string labels;
    for (const auto& u : list) labels += (labels.empty() ? "" : ",") + u.label;
    return labels;
  });
}
// Comma-joins each record's JSON, then appends stages_executed and output_count. For kResultAnswer
// this gives records=[{"a":1}] stages=1 out=1.
std::string describe_result(const FunctionResult& r) {
  std::string out = "records=[";
  for (std::size_t i = 0; i < r.records.size(); ++i) out += (i ? "," : "") + codec::to_json(r.records[i]);
  return out + "] stages=" + std::to_string(r.stats.stages_executed) + " out=" + std::to_string(r.stats.output_count);
}
Operation op_call(std::function<Task<FunctionResult>(const Client&)> f) {
  return op<FunctionResult>(f, describe_result);
}

// One request to the function routes as the server logged it. Headers are keyed by name, so a
// repeated header keeps only its last value.
struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;
};

class ClientFunctions : public DevServerTest {
 protected:
  // The base URL is the server's own plus base_suffix. The built client reports its retry delays
  // into the fixture's waits vector, which tests compare with the expected delays.
  Client client(std::string_view base_suffix = "", std::uint32_t max_retries = 3) {
    ClientBuilder builder;
    builder.base_url = server().base_url() + std::string(base_suffix);
    builder.api_key = "key";
    // MessagePack where allowed: these operations must still speak JSON.
    builder.format = BodyFormat::MessagePack;
    // The default of 3 is used unless a test passes its own. With 2, a retried request is sent
    // three times in all.
    builder.max_retries = max_retries;
    return client_recording_waits(std::move(builder), waits);
  }

  // Scripts the answers of the function routes, runs the operation, and
  // returns its outcome and every function request the server saw.
  std::pair<std::string, std::vector<Seen>> exchange(const Client& c, const Operation& operation,
                                                     std::string_view answers) {
    // Clearing the server log and the recorded waits first makes every count below reflect only
    // this operation.
    server().reset();
    waits.clear();
    // The token is fetched after the reset. A client with no cached token logs one /api/auth/token
    // request here, and one that already holds a token logs none. The refresh counts in the
    // expired-token test rely on this.
    run_ok(c.auth()->get_token());
    // Every path beginning with /api/functions, including ids and query strings, is answered from
    // the given JSON array of scripted replies, taken in order.
    server().script(std::string(R"({"path":"/api/functions","prefix":true,"answers":)") + std::string(answers) + "}");
    std::string outcome = run_ok(operation(c));
    std::vector<Seen> seen;
    for (const auto& entry : server().log("/api/functions")) {
      Seen s{member(entry, "method").as_string(), member(entry, "target").as_string()};
      const auto& text = member(entry, "body_text");
      // A body_text that is not a string is marked "<binary>". Cases that expect no body compare
      // against an empty string, so a bodiless request must be logged with empty text.
      s.body = text.is_string() ? text.as_string() : "<binary>";
      for (const auto& h : member(entry, "headers").as_array())
        s.headers[h.as_array()[0].as_string()] = h.as_array()[1].as_string();
      seen.push_back(std::move(s));
    }
    return {outcome, seen};
  }

  // Retry delays recorded by the client, cleared at the start of every exchange.
  std::vector<std::int64_t> waits;
};

// A scripted reply whose JSON body is a FunctionResult with one record and stats for one FindAll
// stage.
const std::string_view kResultAnswer =
    R"({"json":{"records":[{"a":1}],"stats":{"input_count":0,"output_count":1,"execution_time_ms":2,"stages_executed":1,)"
    R"("stage_stats":[{"stage":"FindAll","input_count":0,"output_count":1,"execution_time_ms":2}]}}})";

// Each case scripts one reply and checks the method, target, body and headers of the single
// request, plus how the reply is turned into the outcome string.
TEST_F(ClientFunctions, EachOperationSendsItsRequestAndReadsItsAnswer) {
  const UserFunction f = parsed(kFunctionText);
  Record five;
  five.insert_or_assign("n", FieldType::integer(5));
  // stored answers a get with the function itself. listed answers a list with a one-element array
  // holding it.
  const std::string stored = std::string(R"({"json":)") + std::string(kFunctionText) + "}";
  const std::string listed = std::string(R"({"json":[)") + std::string(kFunctionText) + "]}";
  struct Case {
    std::string_view name;
    Operation op;
    std::string answer;
    std::string_view method, target, body;
    std::string outcome;
  };
  // An empty expected body also means no Content-Type header is expected.
  const std::string_view none = "";
  // Save accepts an object with extra keys or a two-element array, and any status other than
  // success becomes a 500 error. Ids are percent-encoded as one segment, so a/b becomes a%2Fb.
  // Tags are comma-joined and then form-encoded, so {"a","b c"} becomes tags=a%2Cb+c. An empty
  // vector still sends "tags=", while nullopt drops the query entirely.
  const Case cases[] = {
      {"save", op_id([&](auto& c) { return c.save_function(f); }), R"({"json":{"status":"success","id":"f1","more":1}})",
       "POST", "/api/functions", kWritten, "ok: f1"},
      {"save array answer", op_id([&](auto& c) { return c.save_function(f); }), R"({"json":["success","f1"]})", "POST",
       "/api/functions", kWritten, "ok: f1"},
      {"save refused", op_id([&](auto& c) { return c.save_function(f); }), R"({"json":{"status":"error","id":"x"}})",
       "POST", "/api/functions", kWritten, "API error (500): Failed to save script: status=error"},
      {"user save refused", op_id([&](auto& c) { return c.save_user_function(f); }),
       R"({"json":{"status":"error","id":"x"}})", "POST", "/api/functions", kWritten,
       "API error (500): Failed to save user function: status=error"},
      {"save answer without id", op_id([&](auto& c) { return c.save_function(f); }), R"({"json":{"status":"error"}})",
       "POST", "/api/functions", kWritten,
       R"(API error (500): Failed to parse response: missing field `id` at line 1 column 18 (body: {"status":"error"}))"},
      {"save empty 201", op_id([&](auto& c) { return c.save_user_function(f); }), R"({"status":201})", "POST",
       "/api/functions", kWritten, "API error (201): Empty response from server"},
      {"get by id", op_one([](auto& c) { return c.get_function("a/b"); }), stored, "GET", "/api/functions/a%2Fb", none,
       std::string("ok: ").append(kWritten)},
      {"get by label", op_one([](auto& c) { return c.get_user_function("top"); }), stored, "GET", "/api/functions/top",
       none, std::string("ok: ").append(kWritten)},
      {"get missing", op_one([](auto& c) { return c.get_function("f9"); }), R"({"status":404})", "GET",
       "/api/functions/f9", none, "Record not found"},
      {"get empty 204", op_one([](auto& c) { return c.get_function("f1"); }), R"({"status":204})", "GET",
       "/api/functions/f1", none, "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"list with tags", op_list([](auto& c) { return c.list_functions(std::vector<std::string>{"a", "b c"}); }), listed,
       "GET", "/api/functions?tags=a%2Cb+c", none, "ok: top"},
      {"list with no tags", op_list([](auto& c) { return c.list_user_functions(std::vector<std::string>{}); }), listed,
       "GET", "/api/functions?tags=", none, "ok: top"},
      {"list all", op_list([](auto& c) { return c.list_user_functions(std::nullopt); }), R"({"json":[]})", "GET",
       "/api/functions", none, "ok: "},
      {"update", op_unit([&](auto& c) { return c.update_function("f1", f); }), R"({"status":204})", "PUT",
       "/api/functions/f1", kWritten, "ok: done"},
      {"update by label, conflict", op_unit([&](auto& c) { return c.update_user_function("top", f); }),
       R"({"status":409,"body_base64":"YrRj"})", "PUT", "/api/functions/top", kWritten,
       "API error (409): b\xEF\xBF\xBD" "c"},
      {"delete", op_unit([](auto& c) { return c.delete_function("f1"); }), R"({"status":204})", "DELETE",
       "/api/functions/f1", none, "ok: done"},
      {"delete by label, refused", op_unit([](auto& c) { return c.delete_user_function("top"); }),
       R"({"status":403,"body":"no"})", "DELETE", "/api/functions/top", none, "API error (403): no"},
      {"call without params", op_call([](auto& c) { return c.call_function("top", std::nullopt); }),
       std::string(kResultAnswer), "POST", "/api/functions/top", "{}", R"(ok: records=[{"a":1}] stages=1 out=1)"},
      {"call with params", op_call([&](auto& c) { return c.call_function("f1", five); }), std::string(kResultAnswer),
       "POST", "/api/functions/f1", R"({"n":5})", R"(ok: records=[{"a":1}] stages=1 out=1)"},
      {"call failing", op_call([](auto& c) { return c.call_function("f1", std::nullopt); }),
       R"({"status":500,"body":"oops"})", "POST", "/api/functions/f1", "{}", "API error (500): Server error: oops"},
      {"call unreadable", op_call([](auto& c) { return c.call_function("f1", std::nullopt); }), R"({"json":{"records":[]}})",
       "POST", "/api/functions/f1", "{}",
       R"(API error (500): Failed to parse response: missing field `stats` at line 1 column 14 (body: {"records":[]}))"},
  };
  // A base URL with a path of its own: every route still lands under /api/functions.
  const Client c = client("/prefix");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case's answer is wrapped as a one-reply script.
    auto [outcome, seen] = exchange(c, k.op, "[" + k.answer + "]");
    EXPECT_EQ(outcome, k.outcome);
    // Exactly one request per case: none of these replies leads to a repeat.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, k.method);
    EXPECT_EQ(seen[0].target, k.target);
    EXPECT_EQ(seen[0].body, k.body);
    // rfind at position 0 checks that the header starts with "Bearer ".
    EXPECT_EQ(seen[0].headers["Authorization"].rfind("Bearer ", 0), 0u);
    // The client was built for MessagePack, yet these routes still ask for JSON.
    EXPECT_EQ(seen[0].headers["Accept"], "application/json");
    // Content-Type is sent only with a body, so get, list and delete must carry none.
    EXPECT_EQ(seen[0].headers.count("Content-Type"), k.body.empty() ? 0u : 1u);
    if (!k.body.empty()) {
      EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
    }
  }
}

// Under repeated 503 replies, save, call, update and delete send once and record no wait. Get and
// list use both retries of this client, making three requests and two waits.
TEST_F(ClientFunctions, OnlyGetAndListRepeatARequest) {
  const UserFunction f = parsed(kFunctionText);
  const Client c = client("", 2);
  // One scripted entry with a count. The get and list cases log three 503 requests, so this entry
  // answers more than once.
  const std::string busy = R"([{"status":503,"count":5}])";
  const struct {
    std::string_view name;
    Operation op;
    std::size_t requests;
    std::vector<std::int64_t> waits;
  } cases[] = {
      {"save", op_id([&](auto& c) { return c.save_function(f); }), 1, {}},
      {"call", op_call([](auto& c) { return c.call_function("f1", std::nullopt); }), 1, {}},
      {"update", op_unit([&](auto& c) { return c.update_function("f1", f); }), 1, {}},
      {"delete", op_unit([](auto& c) { return c.delete_function("f1"); }), 1, {}},
      {"get", op_one([](auto& c) { return c.get_function("f1"); }), 3, {10, 10}},
      {"list", op_list([](auto& c) { return c.list_functions(std::nullopt); }), 3, {10, 10}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [outcome, seen] = exchange(c, k.op, busy);
    // Every case ends in failure: the outcome must not start with "ok".
    EXPECT_NE(outcome.rfind("ok", 0), 0u);
    EXPECT_EQ(seen.size(), k.requests);
    EXPECT_EQ(waits, k.waits);
  }
  // A rate limit waits what the server says, at most a minute.
  auto [outcome, seen] = exchange(c, op_one([](auto& c) { return c.get_function("f1"); }),
                                  R"([{"status":429,"headers":{"retry-after":"120"}},{"status":429,"headers":{"retry-after":"2"}},)"
                                  R"({"json":{"label":"l","name":"n","functions":[]}}])");
  EXPECT_EQ(outcome.rfind("ok", 0), 0u) << outcome;
  EXPECT_EQ(waits, (std::vector<std::int64_t>{60, 2}));
}

// A 401 on get fetches a new token and repeats the request once. A 401 on call is returned to the
// caller as it stands.
TEST_F(ClientFunctions, OnlyGetAndListRefreshAnExpiredToken) {
  const Client c = client();
  auto refreshes = [&] { return server().log("/api/auth/token").size(); };
  // The 401 is followed by a success, so two requests reach the function route.
  auto [got, seen_get] = exchange(c, op_one([](auto& c) { return c.get_function("f1"); }),
                                  R"([{"status":401},{"json":{"label":"l","name":"n","functions":[]}}])");
  EXPECT_EQ(got.rfind("ok", 0), 0u) << got;
  EXPECT_EQ(seen_get.size(), 2u);
  EXPECT_EQ(refreshes(), 2u);  // the first token and the refreshed one

  auto [called, seen_call] = exchange(c, op_call([](auto& c) { return c.call_function("f1", std::nullopt); }),
                                      R"([{"status":401,"body":"expired"}])");
  EXPECT_EQ(called, "API error (401): Server error: expired");
  EXPECT_EQ(seen_call.size(), 1u);
  EXPECT_EQ(refreshes(), 0u);  // the token was still cached, and a 401 here refreshes nothing
}

// Handles that cannot form a path segment, and values nested past codec::kMaxValueDepth, are
// refused before anything is sent.
TEST_F(ClientFunctions, RefusesWhatItCouldNotAddressOrReadBack) {
  const Client c = client();
  const UserFunction f = parsed(kFunctionText);
  // A parameter default nested past the limit makes the whole function too deep.
  auto deep_value = [](std::size_t levels) {
    FieldType v = FieldType::integer(1);
    for (std::size_t i = 0; i < levels; ++i) v = FieldType::array({std::move(v)});
    return v;
  };
  UserFunction deep = f;
  // Levels above the default: the function object, "parameters" and the definition.
  deep.parameters["p"].default_value = deep_value(codec::kMaxValueDepth - 2);
  Record deep_params;
  // The parameter record adds one container above the arrays. So kMaxValueDepth arrays here make
  // kMaxValueDepth + 1 nested containers, one past the limit.
  deep_params.insert_or_assign("p", deep_value(codec::kMaxValueDepth));
  // Each string literal is copied into a std::string, so the [=] lambdas below each hold their own
  // handle.
  for (std::string handle : {"", ".", ".."}) {
    SCOPED_TRACE(handle);
    // Every operation that takes an id or label in its path is listed here. Save and list take
    // none.
    const Operation ops[] = {
        op_one([=](auto& c) { return c.get_function(handle); }),
        op_one([=](auto& c) { return c.get_user_function(handle); }),
        op_unit([=](auto& c) { return c.update_function(handle, f); }),
        op_unit([=](auto& c) { return c.update_user_function(handle, f); }),
        op_unit([=](auto& c) { return c.delete_function(handle); }),
        op_unit([=](auto& c) { return c.delete_user_function(handle); }),
        op_call([=](auto& c) { return c.call_function(handle, std::nullopt); }),
    };
    for (const auto& operation : ops) {
      // An empty script: any request that slipped through would get no scripted reply, and the
      // next line would catch it in the log.
      auto [outcome, seen] = exchange(c, operation, "[]");
      // The error is checked by prefix only. seen must also be empty, proving the refusal happened
      // before sending.
      EXPECT_EQ(outcome.rfind("Invalid URL: path segment", 0), 0u) << outcome;
      EXPECT_TRUE(seen.empty());
    }
  }
  // Save, save_user_function, update by id and call, each handed a value one level too deep.
  const Operation too_deep[] = {
      op_id([=](auto& c) { return c.save_function(deep); }),
      op_id([=](auto& c) { return c.save_user_function(deep); }),
      op_unit([=](auto& c) { return c.update_function("f1", deep); }),
      op_call([=](auto& c) { return c.call_function("f1", deep_params); }),
  };
  for (const auto& operation : too_deep) {
    auto [outcome, seen] = exchange(c, operation, "[]");
    // The refusal comes from serialization, so no request is logged.
    EXPECT_EQ(outcome, "Serialization error: recursion limit exceeded");
    EXPECT_TRUE(seen.empty());
  }
  // One level less is sent.
  UserFunction deepest = f;
  // Three containers sit above the default: the function object, "parameters" and the definition.
  // kMaxValueDepth - 3 arrays therefore make kMaxValueDepth nested containers and are sent, while
  // the - 2 above made one more and were refused.
  deepest.parameters["p"].default_value = deep_value(codec::kMaxValueDepth - 3);
  auto [outcome, seen] = exchange(c, op_id([=](auto& c) { return c.save_function(deepest); }),
                                  R"([{"json":{"status":"success","id":"f1"}}])");
  EXPECT_EQ(outcome, "ok: f1");
  EXPECT_EQ(seen.size(), 1u);
}

// Against the live dev server: seed a collection, save two functions, then list, fetch, update,
// call and delete them, checking each step's effect through the others.
TEST_F(ClientFunctions, RoundTripOverTheStandInServer) {
  const Client c = client();
  server().reset();
  Record a, b;
  a.insert_or_assign("name", FieldType::string("a"));
  a.insert_or_assign("n", FieldType::integer(1));
  b.insert_or_assign("name", FieldType::string("b"));
  b.insert_or_assign("n", FieldType::integer(2));
  // Two records the top function's FindAll will read.
  ASSERT_TRUE(run_ok(c.insert("items", a, std::nullopt)));
  ASSERT_TRUE(run_ok(c.insert("items", b, std::nullopt)));

  // FindAll reads items, Project keeps only name, and Return hands back the records. The tags give
  // the tag filter below something to match.
  const auto top = parsed(
      R"({"label":"top","name":"Top","tags":["report","daily"],"functions":[{"type":"FindAll","collection":"items"},)"
      R"({"type":"Project","fields":["name"],"exclude":false},{"type":"Return","fields":{}}]})");
  const auto other = parsed(R"({"label":"other","name":"Other","tags":["misc"],"functions":[]})");
  // The id returned here is used later to get, update and delete by id. The other function goes
  // through the label-based save.
  auto id = run_ok(c.save_function(top));
  ASSERT_TRUE(id) << id.error().to_string();
  ASSERT_TRUE(run_ok(c.save_user_function(other)));

  // Labels are sorted so the checks do not depend on the order the server lists in.
  auto labels = [&](std::optional<std::vector<std::string>> tags) {
    auto list = run_ok(c.list_functions(std::move(tags)));
    EXPECT_TRUE(list) << list.error().to_string();
    std::vector<std::string> out;
    if (list)
      for (const auto& u : *list) out.push_back(u.label);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(labels(std::nullopt), (std::vector<std::string>{"other", "top"}));
  // Only top carries "daily". An unknown tag yields an empty list, not an error.
  EXPECT_EQ(labels(std::vector<std::string>{"daily"}), (std::vector<std::string>{"top"}));
  EXPECT_EQ(labels(std::vector<std::string>{"nothing"}), (std::vector<std::string>{}));

  auto by_id = run_ok(c.get_function(*id));
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  // A fetched function carries the id its save returned.
  EXPECT_EQ(by_id->id, *id);
  auto by_label = run_ok(c.get_user_function("top"));
  ASSERT_TRUE(by_label) << by_label.error().to_string();
  // Fetching by label and by id yields identical JSON, so both handles name the same stored
  // function.
  EXPECT_EQ(codec::to_json(*by_label), codec::to_json(*by_id));

  UserFunction changed = top;
  changed.description = "names only";
  // The update goes by id, and the read-back by label shows the change.
  ASSERT_TRUE(run_ok(c.update_function(*id, changed)));
  auto after = run_ok(c.get_user_function("top"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->description, "names only");

  auto result = run_ok(c.call_function("top", std::nullopt));
  ASSERT_TRUE(result) << result.error().to_string();
  // The stand-in keeps each record's id through a projection.
  ASSERT_EQ(result->records.size(), 2u);
  std::vector<std::string> names;
  for (const auto& r : result->records) {
    // The projection keeps only name, so n is gone from every result record.
    EXPECT_EQ(r.find("n"), nullptr);
    names.push_back(codec::to_json(*r.find("name")));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"\"a\"", "\"b\""}));
  // Three stages ran, and two records came out. The Project stage received both records from
  // FindAll.
  EXPECT_EQ(result->stats.stages_executed, 3u);
  EXPECT_EQ(result->stats.output_count, 2u);
  ASSERT_EQ(result->stats.stage_stats.size(), 3u);
  EXPECT_EQ(result->stats.stage_stats[0].stage, "FindAll");
  EXPECT_EQ(result->stats.stage_stats[1].input_count, 2u);

  // One function is deleted by label and one by id. The later get fails with NotFound, and the
  // unfiltered list comes back empty.
  ASSERT_TRUE(run_ok(c.delete_user_function("other")));
  ASSERT_TRUE(run_ok(c.delete_function(*id)));
  auto gone = run_ok(c.get_function(*id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), error::ErrorKind::NotFound);
  EXPECT_EQ(labels(std::nullopt), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace marlune::client
