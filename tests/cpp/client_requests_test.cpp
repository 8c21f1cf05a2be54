// What every client operation puts on the wire (method, raw target, format
// headers, body bytes) and how it reads a scripted answer, in JSON and in
// MessagePack mode.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client/client.hpp"
#include "support/bytes.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune::client {
namespace {

using testing::DevServerTest;
using testing::member;
using types::FieldType;

using net::testing::run_ok;

// Later pairs with the same name replace earlier ones, as insert_or_assign does.
Record record(std::initializer_list<std::pair<std::string, FieldType>> fields) {
  Record r;
  for (const auto& [name, value] : fields) r.insert_or_assign(name, value);
  return r;
}

// The request as the server saw it.
struct Seen {
  // These stay empty strings when the operation sent nothing, which is what the refused cases
  // expect.
  std::string method, target, body;
  std::map<std::string, std::string> headers;
};

// Runs an operation and reports its outcome as text: "ok: <value>" or the error's display.
using Operation = std::function<boost::asio::awaitable<std::string>(const Client&)>;

// The result as text: "ok: " with describe's rendering, or the error's display text.
template <class T>
std::string show(const Result<T>& r, std::function<std::string(const T&)> describe) {
  return r ? "ok: " + describe(*r) : r.error().to_string();
}

// The base URL carries "/prefix", yet every expected target starts at /api/, so operation routes
// ignore a path in the base URL.
class ClientRequests : public DevServerTest {
 protected:
  Client client(BodyFormat format) {
    ClientBuilder builder;
    builder.base_url = server().base_url() + "/prefix";
    builder.api_key = "key";
    builder.format = format;
    return std::move(builder).build().value();
  }

  // An expected outcome with "{origin}" standing for the server's scheme, host and port.
  std::string with_origin(std::string_view expected) const {
    std::string text(expected);
    // Only the first "{origin}" is replaced; 8 is its length.
    if (auto at = text.find("{origin}"); at != std::string::npos) text.replace(at, 8, server().base_url());
    return text;
  }

  // Scripts `answer` for the next request outside the token route, runs the
  // operation and returns its outcome and the request the server saw.
  std::pair<std::string, Seen> exchange(const Client& c, const Operation& op, std::string_view answer) {
    // Clears scripts and logs so that only this operation's requests are read back.
    server().reset();
    // A token first, so that the scripted answer meets the operation's own request.
    run_ok(c.auth()->get_token());
    // One answer for every request under /api/ after the token fetch, so a repeated request meets
    // the same answer again.
    server().script(std::string(R"({"path":"/api/","prefix":true,"answer":)") + std::string(answer) + "}");
    std::string outcome = run_ok(op(c));
    Seen seen;
    // Only the last request outside the token route is kept. When nothing is sent, the fields stay
    // empty.
    for (const auto& entry : server().log("/api/")) {
      if (member(entry, "path").as_string() == "/api/auth/token") continue;
      seen.method = member(entry, "method").as_string();
      seen.target = member(entry, "target").as_string();
      const auto& text = member(entry, "body_text");
      seen.body = text.is_string() ? text.as_string() : "<binary>";
      for (const auto& h : member(entry, "headers").as_array())
        seen.headers[h.as_array()[0].as_string()] = h.as_array()[1].as_string();
    }
    return {outcome, seen};
  }
};

// A comma goes before every record but the first, because out is just "[" until the first record
// is added.
std::string records_text(const Records& rs) {
  std::string out = "[";
  for (const auto& r : rs) out += (out.size() > 1 ? "," : "") + codec::to_json(r);
  return out + "]";
}

// One operation with its scripted answer and everything expected of its request and outcome. An
// empty method, target and body mean nothing may be sent.
struct Case {
  std::string_view name;
  Operation op;
  std::string_view answer;  // JSON-mode answer script
  std::string_view method;
  std::string_view target;
  std::string_view body;  // JSON mode
  std::string_view outcome;  // compared exactly; "{origin}" stands for the server's http://host:port
  std::string_view content_type = "application/json";  // absent: ""
  // As with content_type, "" means the header must be absent.
  std::string_view accept = "application/json";
};

// The op_ helpers wrap a typed operation into an Operation, and each helper fixes how its success
// value is rendered.
Operation op_record(std::function<Task<Record>(const Client&)> f) {
  return [f](const Client& c) -> boost::asio::awaitable<std::string> {
    auto r = co_await f(c);
    co_return show<Record>(r, [](const Record& v) { return codec::to_json(v); });
  };
}
Operation op_records(std::function<Task<Records>(const Client&)> f) {
  return [f](const Client& c) -> boost::asio::awaitable<std::string> {
    auto r = co_await f(c);
    co_return show<Records>(r, records_text);
  };
}
// The general form, for results of any type, with a caller-supplied rendering.
template <class T>
Operation op_value(std::function<Task<T>(const Client&)> f, std::function<std::string(const T&)> describe) {
  return [f, describe](const Client& c) -> boost::asio::awaitable<std::string> {
    auto r = co_await f(c);
    co_return show<T>(r, describe);
  };
}
// A Unit result renders as "done".
Operation op_unit(std::function<Task<Unit>(const Client&)> f) {
  return op_value<Unit>(f, [](const Unit&) { return std::string("done"); });
}
Operation op_json(std::function<Task<json::Value>(const Client&)> f) {
  return op_value<json::Value>(f, [](const json::Value& v) { return json::to_string(v); });
}
Operation op_count(std::function<Task<std::uint64_t>(const Client&)> f) {
  return op_value<std::uint64_t>(f, [](const std::uint64_t& v) { return std::to_string(v); });
}

constexpr std::string_view kEmptySegment =
    "Invalid URL: path segment \"\" refused: an empty segment can be merged with its neighbour and change the route";

TEST_F(ClientRequests, EveryOperationSendsItsRequestInJson) {
  // The record {"a":1}, reused by several writes.
  const auto ab = record({{"a", FieldType::integer(1)}});
  // As the insert case shows, these options send ttl "1h" in the body in place of the record's own
  // ttl, and bypass_ripple=false, transaction_id "tx 1" and bypass_cache=true in the query.
  options::InsertOptions insert_options{"1h", false, "tx 1", true};
  // Of these options, only the transaction id shows on the wire, as transaction_id=tx1 in the
  // query.
  options::UpdateOptions update_options{std::nullopt, "tx1", std::nullopt, std::vector<std::string>{"x"}, std::nullopt};
  // Passed as content_type or accept to expect that header to be absent.
  const std::string_view none = "";
  // Path segments are percent-encoded one by one ("a/b" as a%2Fb, "x y" as x%20y), while query
  // values use form encoding ("tx 1" as tx+1, "t&x" as t%26x). Each operation reads its reply in
  // its own way. A record delete needs a JSON body, so its 204 is an API error. A 202 counts as
  // success for search but not for distinct_values. Commit and rollback succeed without reading a
  // body, both on a 204 and on a 200 whose body is not JSON. A 401 or 304 on a transaction command
  // is an HTTP error naming the full URL.
  const Case cases[] = {
      {"find_by_id", op_record([](auto& c) { return c.find_by_id("a/b", "x y", std::nullopt); }),
       R"({"json":{"id":"1"}})", "GET", "/api/find/a%2Fb/x%20y", "", R"(ok: {"id":"1"})"},
      {"find_by_id ripple", op_record([](auto& c) { return c.find_by_id("c", "1", false); }), R"({"json":{}})", "GET",
       "/api/find/c/1?bypass_ripple=false", "", "ok: {}"},
      {"find_by_id in transaction", op_record([](auto& c) { return c.find_by_id_in_transaction("c", "1", "t&x", true); }),
       R"({"json":{}})", "GET", "/api/find/c/1?transaction_id=t%26x&bypass_ripple=true", "", "ok: {}"},
      {"projection", op_record([](auto& c) {
         // Only the select list is non-empty. It goes as one comma-joined query value, a,b as
         // a%2Cb, and the empty exclude list adds nothing to the target.
         return c.find_by_id_with_projection("c", "1", std::vector<std::string>{"a", "b"}, std::vector<std::string>{});
       }),
       R"({"json":{}})", "GET", "/api/find/c/1?select_fields=a%2Cb", "", "ok: {}"},
      {"find", op_records([](auto& c) {
         // find sends the query as the body, with unset options written as null and bypass_ripple
         // last. In the next cases, count_documents asks only for _id and counts the records
         // returned, and find_all(0) sends limit 0 with empty field lists.
         types::Query q;
         q.bypass_ripple = true;
         return c.find("c", q, std::nullopt);
       }),
       R"({"json":[{"a":1},{"b":2}]})", "POST", "/api/find/c",
       R"({"bypass_cache":null,"select_fields":null,"exclude_fields":null,"bypass_ripple":true})",
       R"(ok: [{"a":1},{"b":2}])"},
      {"count_documents", op_count([](auto& c) { return c.count_documents("c"); }), R"({"json":[{},{},{}]})", "POST",
       "/api/find/c", R"({"bypass_cache":null,"select_fields":["_id"],"exclude_fields":null})", "ok: 3"},
      {"find_all", op_records([](auto& c) { return c.find_all("c", 0); }), R"({"json":[]})", "POST", "/api/find/c",
       R"({"limit":0,"bypass_cache":null,"select_fields":[],"exclude_fields":[]})", "ok: []"},
      {"insert with options", op_record([=](auto& c) { return c.insert("c", record({{"ttl", FieldType::integer(5)}}), insert_options); }),
       R"({"status":201,"json":{"id":"9"}})", "POST", "/api/insert/c?bypass_ripple=false&transaction_id=tx+1&bypass_cache=true",
       R"({"ttl":"1h"})", R"(ok: {"id":"9"})"},
      {"update", op_record([=](auto& c) { return c.update("c", "1", ab, update_options); }), R"({"json":{"a":1}})", "PUT",
       "/api/update/c/1?transaction_id=tx1", R"({"a":1})", R"(ok: {"a":1})"},
      {"update_with_action", op_record([](auto& c) { return c.update_with_action("c", "1", "increment", "count", FieldType::integer(1)); }),
       R"({"json":{"count":2}})", "PUT", "/api/update/c/1/action/increment", R"({"field":"count","value":1})",
       R"(ok: {"count":2})"},
      {"action sequence", op_record([](auto& c) {
         // Each action goes as a [name, field, value] triple, in order, with null where the action
         // takes no value. In the batch cases below, batch_insert turns every successful id into
         // an id-only record, keeping order and repeats and ignoring other members. batch_update
         // also reads a two-list array, and batch_delete treats an object without "failed" as a
         // parse error quoting its first bytes. text_search keeps only results whose record is an
         // object and writes each score into _score as a float.
         return c.update_with_action_sequence("c", "1", {{"increment", "count", FieldType::integer(1)}, {"pop", "l", FieldType::null()}});
       }),
       R"({"json":{}})", "PUT", "/api/update/sequence/c/1", R"([["increment","count",1],["pop","l",null]])", "ok: {}"},
      {"delete", op_unit([](auto& c) { return c.delete_record("c", "1", std::nullopt); }), R"({"json":{"id":"1"}})",
       "DELETE", "/api/delete/c/1", "", "ok: done"},
      {"delete 204", op_unit([](auto& c) { return c.delete_record("c", "1", std::nullopt); }), R"({"status":204})",
       "DELETE", "/api/delete/c/1", "", "API error (204): "},
      {"delete with options", op_unit([](auto& c) { return c.delete_with_options("c", "1", true, "t x"); }),
       R"({"json":{}})", "DELETE", "/api/delete/c/1?bypass_ripple=true&transaction_id=t+x", "", "ok: done"},
      {"restore_deleted", op_value<bool>([](auto& c) { return c.restore_deleted("c", "1"); }, [](const bool& b) { return std::string(b ? "true" : "false"); }),
       R"({"json":{"restored":1}})", "POST", "/api/trash/c/1", "", "ok: false", none, none},
      {"batch_insert", op_records([=](auto& c) { return c.batch_insert("c", {ab, ab}, std::nullopt, "tx"); }),
       R"({"json":{"successful":["b","a","b"],"failed":[{"x":1}],"extra":0}})", "POST", "/api/batch/insert/c?transaction_id=tx",
       R"({"inserts":[{"data":{"a":1},"bypass_ripple":null},{"data":{"a":1},"bypass_ripple":null}]})",
       R"(ok: [{"id":"b"},{"id":"a"},{"id":"b"}])"},
      {"batch_update", op_records([=](auto& c) { return c.batch_update("c", {{"1", ab}}, true); }),
       R"({"json":[["1"],[]]})", "PUT", "/api/batch/update/c", R"({"updates":[{"id":"1","data":{"a":1},"bypass_ripple":true}]})",
       R"(ok: [{"id":"1"}])"},
      {"batch_delete", op_count([](auto& c) { return c.batch_delete("c", {"a", "b"}, std::nullopt); }),
       R"({"json":{"successful":["a"]}})", "DELETE", "/api/batch/delete/c",
       R"({"deletes":[{"id":"a","bypass_ripple":null},{"id":"b","bypass_ripple":null}]})",
       "Validation error: Failed to parse response: Serialization error: missing field `failed` at line 1 column 20. "
       "First 200 bytes: [123, 34, 115, 117, 99, 99, 101, 115, 115, 102, 117, 108, 34, 58, 91, 34, 97, 34, 93, 125]"},
      {"search", op_value<search::SearchResponse>([](auto& c) { return c.search("c", search::SearchQuery::make("hi")); },
                                                  [](const search::SearchResponse& r) { return std::to_string(r.total); }),
       R"({"status":202,"json":{"results":[],"total":4,"execution_time_ms":1}})", "POST", "/api/search/c",
       R"({"query":"hi","bypass_ripple":null,"bypass_cache":null,"limit":null})", "ok: 4"},
      {"text_search", op_records([](auto& c) { return c.text_search("c", "hi", 2); }),
       R"({"json":{"results":[{"record":{"a":1,"_score":"x"},"score":2,"matched_fields":[]},{"record":"s","score":1,"matched_fields":[]}],"total":2,"execution_time_ms":1}})",
       "POST", "/api/search/c", R"({"query":"hi","bypass_ripple":null,"bypass_cache":null,"limit":2})",
       R"(ok: [{"_score":2.0,"a":1}])"},
      {"hybrid_search", op_records([](auto& c) { return c.hybrid_search("c", "hi", {}, 1); }),
       R"({"json":{"results":[],"total":0,"execution_time_ms":1}})", "POST", "/api/search/c",
       R"({"query":"hi","bypass_ripple":null,"bypass_cache":null,"limit":1,"vector":[],"text_weight":0.5,"vector_weight":0.5})",
       "ok: []"},
      {"distinct_values", op_value<search::DistinctValuesResponse>([](auto& c) { return c.distinct_values("c", "f g", {}); },
                                                                  [](const search::DistinctValuesResponse& r) { return std::to_string(r.count); }),
       R"({"status":202,"json":{"collection":"c","field":"f","values":[],"count":0}})", "POST", "/api/distinct/c/f%20g", "{}",
       "API error (202): {\"collection\":\"c\",\"field\":\"f\",\"values\":[],\"count\":0}"},
      {"list_collections", op_value<std::vector<std::string>>([](auto& c) { return c.list_collections(); },
                                                               [](const std::vector<std::string>& v) { return std::to_string(v.size()); }),
       R"({"json":{"collections":["a","b"],"x":1}})", "GET", "/api/collections", "", "ok: 2", none},
      {"list_user_collections", op_value<std::vector<std::string>>([](auto& c) { return c.list_user_collections(); },
                                                                    [](const std::vector<std::string>& v) { return v.at(0); }),
       R"({"json":[["u"]]})", "GET", "/api/collections?exclude_internal=true", "", "ok: u", none},
      {"create_collection", op_unit([](auto& c) {
         // A default Schema is written with version 0 and epoch timestamps. A 201 with no body
         // fails with a serialization error, so creating a collection needs a body in the answer.
         schema::Schema s;
         // In the key-value cases below, a 404 from kv_get is a success holding nothing, a
         // one-element list yields its element, kv_exists reads a null value as false, and kv_set
         // writes the value's keys in alphabetical order. kv_get_links and kv_unlink send neither
         // Content-Type nor Accept, while kv_link sends an empty object with a Content-Type but no
         // Accept. A begin needs a string transaction_id; a number is reported as missing.
         // Savepoint names are percent-encoded in the path but sent as they are in a JSON body.
         return c.create_collection("c", s);
       }),
       R"({"status":201})", "POST", "/api/collections/c",
       R"({"fields":{},"version":0,"created_at":"1970-01-01T00:00:00Z","last_modified":"1970-01-01T00:00:00Z","bypass_ripple":false})",
       "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"delete_collection", op_unit([](auto& c) { return c.delete_collection("c"); }), R"({"json":{}})", "DELETE",
       "/api/collections/c", "", "ok: done", none},
      {"restore_collection", op_count([](auto& c) { return c.restore_collection("c"); }),
       R"({"json":{"records_restored":12}})", "POST", "/api/trash/c", "", "ok: 12", none, none},
      {"get_schema", op_value<schema::Schema>([](auto& c) { return c.get_schema("c"); },
                                              [](const schema::Schema& s) { return std::to_string(s.version); }),
       R"({"json":{"fields":{},"version":3}})", "GET", "/api/schemas/c", "", "ok: 3", none},
      {"kv_get 404", op_value<std::optional<json::Value>>([](auto& c) { return c.kv_get("a/b"); },
                                                          [](const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "none"; }),
       R"({"status":404})", "GET", "/api/kv/get/a%2Fb", "", "ok: none", none},
      {"kv_get array", op_value<std::optional<json::Value>>([](auto& c) { return c.kv_get("k"); },
                                                            [](const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "none"; }),
       R"({"json":[7]})", "GET", "/api/kv/get/k", "", "ok: 7", none},
      {"kv_exists false", op_value<bool>([](auto& c) { return c.kv_exists("k"); }, [](const bool& b) { return std::string(b ? "true" : "false"); }),
       R"({"json":{"value":null}})", "GET", "/api/kv/get/k", "", "ok: false", none},
      {"kv_set", op_unit([](auto& c) { return c.kv_set("k", json::parse(R"({"b":1,"a":2})").value(), "30s"); }),
       R"({"json":{"ok":true}})", "POST", "/api/kv/set/k", R"({"value":{"a":2,"b":1},"ttl":"30s"})", "ok: done"},
      {"kv_delete 204", op_unit([](auto& c) { return c.kv_delete("k"); }), R"({"status":204})", "DELETE",
       "/api/kv/delete/k", "", "Serialization error: EOF while parsing a value at line 1 column 0", none},
      {"kv_find", op_value<std::vector<json::Value>>([](auto& c) { return c.kv_find(std::nullopt, false); },
                                                    [](const std::vector<json::Value>& v) { return std::to_string(v.size()); }),
       R"({"json":[1,"a",null]})", "POST", "/api/kv/find", R"({"include_expired":false})", "ok: 3"},
      {"kv_clear", op_unit([](auto& c) { return c.kv_clear(); }), R"({"json":null})", "DELETE", "/api/kv/clear", "",
       "ok: done", none},
      {"kv_batch_get", op_records([](auto& c) { return c.kv_batch_get({}); }), R"({"json":[{"a":1}]})", "POST",
       "/api/kv/batch/get", R"({"keys":[]})", R"(ok: [{"a":1}])"},
      {"kv_batch_set", op_value<KeyFlags>([=](auto& c) { return c.kv_batch_set({"k"}, {ab}, -1); },
                                         [](const KeyFlags& v) { return std::get<0>(v.at(0)) + (std::get<1>(v.at(0)) ? "+" : "-"); }),
       R"({"json":[["k",true]]})", "POST", "/api/kv/batch/set", R"({"keys":["k"],"values":[{"a":1}],"ttl":-1})", "ok: k+"},
      {"kv_batch_delete", op_value<KeyFlags>([](auto& c) { return c.kv_batch_delete({"k"}); },
                                            [](const KeyFlags& v) { return std::to_string(v.size()); }),
       R"({"json":[]})", "DELETE", "/api/kv/batch/delete", R"({"keys":["k"]})", "ok: 0"},
      {"kv_get_links", op_json([](auto& c) { return c.kv_get_links("k"); }), R"({"json":[1]})", "GET", "/api/kv/k/links",
       "", "ok: [1]", none, none},
      {"kv_link 204", op_json([](auto& c) { return c.kv_link("k", "c", "d"); }), R"({"status":204})", "POST",
       "/api/kv/k/links/c/d", "{}", "API error (204): ", "application/json", none},
      {"kv_unlink 503 not retried", op_json([](auto& c) { return c.kv_unlink("k", "c", "d"); }),
       R"({"status":503,"json":{"code":1,"message":"busy"}})", "DELETE", "/api/kv/k/links/c/d", "",
       "Service unavailable: busy", none, none},
      {"begin", op_value<std::string>([](auto& c) { return c.begin_transaction(""); }, [](const std::string& s) { return s; }),
       R"({"json":{"transaction_id":"t1"}})", "POST", "/api/transactions", R"({"isolation_level":""})", "ok: t1"},
      {"begin without id", op_value<std::string>([](auto& c) { return c.begin_transaction("ReadCommitted"); }, [](const std::string& s) { return s; }),
       R"({"json":{"transaction_id":5}})", "POST", "/api/transactions", R"({"isolation_level":"ReadCommitted"})",
       "Serialization error: No transaction_id in response"},
      {"status", op_json([](auto& c) { return c.get_transaction_status("t/1"); }), R"({"json":"open"})", "GET",
       "/api/transactions/t%2F1", "", R"(ok: "open")", none},
      {"commit 204", op_unit([](auto& c) { return c.commit_transaction("t"); }), R"({"status":204})", "POST",
       "/api/transactions/t/commit", "", "ok: done", none, none},
      {"rollback", op_unit([](auto& c) { return c.rollback_transaction("t"); }), R"({"body":"not json"})", "POST",
       "/api/transactions/t/rollback", "", "ok: done", none, none},
      {"savepoint", op_unit([](auto& c) { return c.create_savepoint("t", "s/1"); }), R"({"json":{}})", "POST",
       "/api/transactions/t/savepoints", R"({"name":"s/1"})", "ok: done", "application/json", none},
      {"rollback to savepoint 401", op_unit([](auto& c) { return c.rollback_to_savepoint("t", "s/1"); }),
       R"({"status":401})", "POST", "/api/transactions/t/savepoints/s%2F1/rollback", "",
       "HTTP request failed: HTTP status client error (401 Unauthorized) for url "
       "({origin}/api/transactions/t/savepoints/s%2F1/rollback)",
       none, none},
      {"release savepoint 304", op_unit([](auto& c) { return c.release_savepoint("t", "s"); }), R"({"status":304})",
       "DELETE", "/api/transactions/t/savepoints/s", "",
       "HTTP request failed: HTTP status not successful (304 Not Modified) for url ({origin}/api/transactions/t/savepoints/s)",
       none, none},
      // The small answers of restores and of a begin are read leniently: a
      // member that is absent, null or of another kind, or an answer that is
      // no object (even a list holding the value where the member would be),
      // counts as nothing restored, or as no transaction id.
      {"restore_collection list", op_count([](auto& c) { return c.restore_collection("c"); }), R"({"json":[12]})",
       "POST", "/api/trash/c", "", "ok: 0", none, none},
      {"restore_collection negative", op_count([](auto& c) { return c.restore_collection("c"); }),
       R"({"json":{"records_restored":-1,"x":[{}]}})", "POST", "/api/trash/c", "", "ok: 0", none, none},
      {"restore_collection text", op_count([](auto& c) { return c.restore_collection("c"); }),
       R"({"json":{"records_restored":"3"}})", "POST", "/api/trash/c", "", "ok: 0", none, none},
      {"restore_collection object", op_count([](auto& c) { return c.restore_collection("c"); }),
       R"({"json":{"records_restored":{"n":3}}})", "POST", "/api/trash/c", "", "ok: 0", none, none},
      {"restore_deleted true", op_value<bool>([](auto& c) { return c.restore_deleted("c", "1"); }, [](const bool& b) { return std::string(b ? "true" : "false"); }),
       R"({"json":{"restored":true,"other":"x"}})", "POST", "/api/trash/c/1", "", "ok: true", none, none},
      {"restore_deleted list", op_value<bool>([](auto& c) { return c.restore_deleted("c", "1"); }, [](const bool& b) { return std::string(b ? "true" : "false"); }),
       R"({"json":[true]})", "POST", "/api/trash/c/1", "", "ok: false", none, none},
      {"restore_deleted null", op_value<bool>([](auto& c) { return c.restore_deleted("c", "1"); }, [](const bool& b) { return std::string(b ? "true" : "false"); }),
       R"({"json":{"restored":null}})", "POST", "/api/trash/c/1", "", "ok: false", none, none},
      {"begin list", op_value<std::string>([](auto& c) { return c.begin_transaction("x"); }, [](const std::string& s) { return s; }),
       R"({"json":["t1"]})", "POST", "/api/transactions", R"({"isolation_level":"x"})",
       "Serialization error: No transaction_id in response"},
      {"begin null id", op_value<std::string>([](auto& c) { return c.begin_transaction("x"); }, [](const std::string& s) { return s; }),
       R"({"json":{"transaction_id":null}})", "POST", "/api/transactions", R"({"isolation_level":"x"})",
       "Serialization error: No transaction_id in response"},
      // An empty name, id or key is refused before anything is sent: its empty
      // segment would reach another route on a server that merges slashes.
      {"delete_collection empty", op_unit([](auto& c) { return c.delete_collection(""); }), R"({"json":{}})", "", "", "",
       kEmptySegment, none, none},
      {"kv_delete empty", op_unit([](auto& c) { return c.kv_delete(""); }), R"({"json":{}})", "", "", "", kEmptySegment,
       none, none},
      {"find_by_id empty id", op_record([](auto& c) { return c.find_by_id("c", "", std::nullopt); }), R"({"json":{}})",
       "", "", "", kEmptySegment, none, none},
      {"kv_link empty document", op_json([](auto& c) { return c.kv_link("k", "c", ""); }), R"({"json":{}})", "", "",
       "", kEmptySegment, none, none},
      {"release savepoint empty", op_unit([](auto& c) { return c.release_savepoint("t", ""); }), R"({"json":{}})", "",
       "", "", kEmptySegment, none, none},
  };
  auto c = client(BodyFormat::Json);
  for (const auto& k : cases) {
    auto [outcome, seen] = exchange(c, k.op, k.answer);
    SCOPED_TRACE(std::string(k.name));
    EXPECT_EQ(outcome, with_origin(k.outcome));
    EXPECT_EQ(seen.method, k.method);
    EXPECT_EQ(seen.target, k.target);
    EXPECT_EQ(seen.body, k.body);
    // Refused cases send nothing, so there is no Authorization header to check.
    if (!k.method.empty()) {
      // Only the scheme word and its blank are compared, because the token itself changes between
      // fetches.
      EXPECT_EQ(seen.headers["Authorization"].substr(0, 7), "Bearer ");
    }
    // Reads without inserting, so an absent header gives "" and matches a none expectation.
    auto header = [&](const char* name) { return seen.headers.contains(name) ? seen.headers[name] : ""; };
    EXPECT_EQ(header("Content-Type"), k.content_type);
    EXPECT_EQ(header("Accept"), k.accept);
  }
}

// commit_transaction turns 401, 503, 304 and 404 alike into an HTTP error naming the status. Each
// is scripted for three requests, yet only one request goes out, with no retry and no token
// refresh.
TEST_F(ClientRequests, CommandsTurnEveryFailureIntoOneHttpError) {
  auto c = client(BodyFormat::Json);
  for (std::string_view status : {"401", "503", "304", "404"}) {
    auto [outcome, seen] = exchange(c, op_unit([](auto& c) { return c.commit_transaction("t"); }),
                                    std::string(R"({"status":)") + std::string(status) + ",\"count\":3}");
    EXPECT_TRUE(outcome.starts_with("HTTP request failed: HTTP status ")) << outcome;
    // The status must follow an opening parenthesis and precede a blank, as in "(401
    // Unauthorized)".
    EXPECT_NE(outcome.find(std::string("(") + std::string(status) + " "), std::string::npos) << outcome;
    // One request, even for 401 and 503, which other operations repeat.
    EXPECT_EQ(server().log("/api/transactions").size(), 1u) << status;
    EXPECT_LE(server().log("/api/auth/token").size(), 1u) << status;  // at most the first token: no refresh
  }
}

// In MessagePack mode, writes send MessagePack bodies and ask for MessagePack answers, while reads
// keep asking for JSON. The last case answers a batch write in JSON, and that answer must fail as
// a MessagePack parse error.
TEST_F(ClientRequests, MessagePackWritesUseCompactBodies) {
  using testing::from_hex;
  struct PackCase {
    std::string_view name;
    Operation op;
    std::string_view answer;  // a scripted MessagePack answer
    // Expected body bytes as space-separated hex.
    std::string_view body_hex;
    std::string_view outcome;
  } cases[] = {
      {"insert", op_record([](auto& c) { return c.insert("c", record({{"a", FieldType::integer(1)}}), std::nullopt); }),
       R"({"msgpack":{"id":"1"}})", "81 a1 61 01", R"(ok: {"id":"1"})"},
      {"update_with_action", op_record([](auto& c) { return c.update_with_action("c", "1", "increment", "count", FieldType::integer(1)); }),
       R"({"msgpack":{}})", "92 a5 63 6f 75 6e 74 01", "ok: {}"},
      {"action sequence", op_record([](auto& c) {
         return c.update_with_action_sequence("c", "1", {{"increment", "count", FieldType::integer(1)}});
       }),
       R"({"msgpack":{}})", "91 93 a9 69 6e 63 72 65 6d 65 6e 74 a5 63 6f 75 6e 74 01", "ok: {}"},
      {"batch_delete", op_count([](auto& c) { return c.batch_delete("c", {"a", "b"}, std::nullopt); }),
       R"({"msgpack":[["a","b"],[]]})", "91 92 92 a1 61 c0 92 a1 62 c0", "ok: 2"},
      {"batch_insert empty", op_records([](auto& c) { return c.batch_insert("c", {}, std::nullopt); }),
       R"({"msgpack":{"successful":[],"failed":[]}})", "91 90", "ok: []"},
      {"batch answer in JSON fails", op_records([](auto& c) { return c.batch_insert("c", {}, true); }),
       R"({"json":{"successful":[],"failed":[]}})", "91 90", ""},
  };
  auto c = client(BodyFormat::MessagePack);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    server().reset();
    // As in exchange, a token comes first so that the scripted answer meets the operation's own
    // request.
    run_ok(c.auth()->get_token());
    server().script(std::string(R"({"path":"/api/","prefix":true,"answer":)") + std::string(k.answer) + "}");
    const std::string outcome = run_ok(k.op(c));
    // An empty expected outcome means only the MessagePack failure prefix is checked.
    if (!k.outcome.empty()) EXPECT_EQ(outcome, k.outcome);
    else EXPECT_TRUE(outcome.starts_with("Validation error: Failed to parse response: Validation error: MessagePack")) << outcome;
    const auto log = server().log("/api/");
    // The last entry under /api/ is the operation's request, because the token fetch was logged
    // before it.
    const auto& entry = log.back();
    // The log holds the body as base64. It is decoded and compared byte for byte through hex.
    EXPECT_EQ(testing::to_hex(testing::from_base64(member(entry, "body").as_string())), k.body_hex);
    bool packed = false;
    for (const auto& h : member(entry, "headers").as_array())
      if (h.as_array()[0].as_string() == "Accept") packed = h.as_array()[1].as_string() == "application/msgpack";
    EXPECT_TRUE(packed);
  }
  // Reads stay JSON whatever the format.
  auto [outcome, seen] = exchange(c, op_record([](auto& c) { return c.find_by_id("c", "1", std::nullopt); }), R"({"json":{}})");
  EXPECT_EQ(outcome, "ok: {}");
  EXPECT_EQ(seen.headers["Accept"], "application/json");
}

TEST_F(ClientRequests, AnExpiredTokenIsRefreshedOnceAndTheAttemptRepeatedOnce) {
  auto c = client(BodyFormat::Json);
  // requests counts calls to the record route, and tokens counts token fetches, the first
  // included. A 401 leads to one refresh and one repeat, whether or not the repeat succeeds. A 404
  // is final, with no refresh. A 429 with a zero retry-after is repeated with the same token,
  // giving two requests and one token fetch.
  struct Refresh {
    std::string_view answers;
    std::string_view outcome;
    std::size_t requests, tokens;
  } cases[] = {
      {R"([{"status":401},{"json":{"id":"1"}}])", R"(ok: {"id":"1"})", 2, 2},
      {R"([{"status":401,"count":2}])", "Token expired, please refresh", 2, 2},
      {R"([{"status":404}])", "Record not found", 1, 1},
      {R"([{"status":429,"headers":{"retry-after":"0"}},{"json":{}}])", "ok: {}", 2, 1},
  };
  for (const auto& k : cases) {
    server().reset();
    // No token is fetched beforehand here, so the operation's own first token fetch is counted.
    server().script(std::string(R"({"path":"/api/find/c/1","answers":)") + std::string(k.answers) + "}");
    const std::string outcome = run_ok(op_record([](auto& c) { return c.find_by_id("c", "1", std::nullopt); })(c));
    EXPECT_EQ(outcome, k.outcome);
    EXPECT_EQ(server().log("/api/find/").size(), k.requests) << k.answers;
    EXPECT_EQ(server().log("/api/auth/token").size(), k.tokens) << k.answers;
    // Clearing the cache makes the next case fetch its own first token, so every case starts its
    // token count the same way.
    run_ok(c.clear_token_cache());
  }
  // A failing token fetch sends nothing to the operation's route.
  server().reset();
  // Tells the server to refuse this api key on the token route.
  server().control("POST", "/_control/auth", R"({"refused_keys":["key"]})");
  const std::string outcome = run_ok(op_record([](auto& c) { return c.find_by_id("c", "1", std::nullopt); })(c));
  // A 401 from the token route is an authentication error, not an expired token, and no refresh
  // follows.
  EXPECT_TRUE(outcome.starts_with("Authentication error: Failed to get token (401 Unauthorized)")) << outcome;
  EXPECT_TRUE(server().log("/api/find/").empty());
}

TEST_F(ClientRequests, AnEmptyTokenStillSendsTheAuthorizationHeader) {
  auto c = client(BodyFormat::Json);
  server().reset();
  server().script(R"({"path":"/api/auth/token","answer":{"json":{"token":""}}})");
  // An empty token is returned as a value rather than treated as a failure.
  ASSERT_EQ(run_ok(c.auth()->get_token()).value(), "");
  server().script(R"({"path":"/api/find/c/1","answer":{"json":{}}})");
  EXPECT_EQ(run_ok(op_record([](auto& c) { return c.find_by_id("c", "1", std::nullopt); })(c)), "ok: {}");
  const auto log = server().log("/api/find/");
  ASSERT_EQ(log.size(), 1u);
  std::optional<std::string> authorization;
  // If the header appeared twice, the last value would be kept.
  for (const auto& h : member(log[0], "headers").as_array())
    if (h.as_array()[0].as_string() == "Authorization") authorization = h.as_array()[1].as_string();
  // "Bearer " as sent; the server's parser drops the trailing blank.
  EXPECT_EQ(authorization, "Bearer");
}

TEST(ClientBuilder, ChecksConfigurationBeforeBuilding) {
  // base_url is checked before api_key, so an empty builder reports the missing base_url.
  EXPECT_EQ(ClientBuilder{}.build().error().to_string(), "Invalid configuration: base_url is required");
  ClientBuilder no_key;
  no_key.base_url = "http://h";
  EXPECT_EQ(std::move(no_key).build().error().to_string(), "Invalid configuration: api_key is required");
  ClientBuilder bad_url;
  // A name without a scheme parses as a relative URL and is refused.
  bad_url.base_url = "localhost";
  bad_url.api_key = "k";
  auto bad = std::move(bad_url).build();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Invalid URL: relative URL without a base");
  ClientBuilder defaults;
  defaults.base_url = "http://h:1/p";
  defaults.api_key = "k";
  auto c = std::move(defaults).build().value();
  // Defaults: MessagePack bodies, retries on with at most three, and the schema cache off with
  // room for 100 entries.
  EXPECT_TRUE(c.http()->use_msgpack());
  EXPECT_TRUE(c.http()->should_retry());
  EXPECT_EQ(c.http()->retry_policy().max_retries, 3u);
  EXPECT_FALSE(c.schema_cache()->enabled());
  EXPECT_EQ(c.schema_cache()->config().max_entries, 100u);
  // The base URL is kept as given, path included.
  EXPECT_EQ(c.base_url(), "http://h:1/p");
}

}  // namespace
}  // namespace marlune::client
