// The operations and helpers the core client builds on top of single
// requests: the absence rule, upsert's fallback, exists, find_one, paging,
// find's query rule, collection_exists and the key-value batch and depth rules.
#include <gtest/gtest.h>

#include <limits>

#include "client/client.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune::client {
namespace {

using testing::DevServerTest;
using testing::member;
using types::FieldType;

using net::testing::run_ok;

// A not_found error always means absent. An API error counts when its message names not-found or a
// 404, whatever its status (500 and 400 here). HTTP, serialization, service-unavailable and
// validation errors never count, even when their text says 404 or not found.
TEST(ClientHelpers, OnlyTheServersOwnAnswerMeansAbsent) {
  const struct {
    Error error;
    bool absent;
  } cases[] = {
      {Error::not_found(), true},
      {Error::api(500, "Collection Not Found"), true},
      {Error::api(400, "code 404"), true},
      {Error::api(409, "taken"), false},
      {Error::http("404 not found"), false},
      {Error::serialization("not found"), false},
      {Error::service_unavailable("upstream 404 not found"), false},
      {Error::validation("Failed to parse response: 404"), false},
  };
  for (const auto& k : cases) EXPECT_EQ(means_absent(k.error), k.absent) << k.error.to_string();
}

// Pages count from one, and page 0 is read as page 1, so skip = (page - 1) * size: page 3 with
// size 10 skips 20. Page 2 with the largest size skips exactly that size. Page 3 would need twice
// it and is refused. Page 2^63 + 1 with size 2 needs 2^64, one past the range, and is refused too.
TEST(ClientHelpers, PagesCountFromOneAndRefuseOffsetsBeyond64Bits) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t page, size;
    std::optional<std::uint64_t> skip;  // nothing: refused
  } cases[] = {
      {0, 10, 0}, {1, 10, 0}, {3, 10, 20}, {max, 0, 0}, {2, max, max}, {3, max, std::nullopt},
      {(std::uint64_t{1} << 63) + 1, 2, std::nullopt},
  };
  for (const auto& k : cases) {
    auto query = page_query(k.page, k.size);
    SCOPED_TRACE(std::to_string(k.page) + " x " + std::to_string(k.size));
    // Asserted first so that a refused page is never dereferenced below.
    ASSERT_EQ(query.has_value(), k.skip.has_value());
    if (!query) continue;
    EXPECT_EQ(query->skip, k.skip);
    // The limit is always the page size, even a size of 0.
    EXPECT_EQ(query->limit, k.size);
  }
}

TEST(ClientHelpers, AGivenQueryIsTheWholeQuery) {
  // Without a query, the limit argument becomes the query's limit. With neither, the query has no
  // limit.
  EXPECT_EQ(find_query(std::nullopt, 5).limit, 5u);
  EXPECT_EQ(find_query(std::nullopt, std::nullopt).limit, std::nullopt);
  types::Query given;
  given.skip = 2;
  // A given query is used as it stands: its skip survives and the separate limit of 5 is not
  // added.
  auto q = find_query(given, 5);
  EXPECT_EQ(q.limit, std::nullopt);  // the limit argument does not apply beside a query
  EXPECT_EQ(q.skip, 2u);
  // equals_query builds a single Eq condition on the field, and its filter is written with keys in
  // alphabetical order.
  EXPECT_EQ(json::to_string(*equals_query("age", json::Value(3)).filter),
            R"({"content":{"field":"age","operator":"Eq","value":3},"type":"Condition"})");
  // Its limit is 1 even when the compared value is null.
  EXPECT_EQ(equals_query("a", json::Value()).limit, 1u);
}

TEST(ClientHelpers, OneKeyValueBatchHasOneTtl) {
  using Ttls = std::vector<std::optional<std::int64_t>>;
  // The first entry fixes the batch's TTL, an absent TTL included. A later entry with any other
  // TTL is refused, so 5 then 6, and absent then 5, both stop after one entry. An empty list adds
  // nothing.
  const struct {
    Ttls ttls;
    std::size_t accepted;  // entries taken before the first refusal
  } cases[] = {
      {{5, 5, 5}, 3}, {{std::nullopt, std::nullopt}, 2}, {{5, 6}, 1}, {{std::nullopt, 5}, 1}, {{5, std::nullopt, 5}, 1},
      {{}, 0},
  };
  for (const auto& k : cases) {
    KvBatch batch;
    std::size_t accepted = 0;
    for (const auto& ttl : k.ttls) {
      // Keys are named from the running count, so every accepted entry has a distinct key.
      auto added = batch.add("k" + std::to_string(accepted), Record{}, ttl);
      if (!added) {
        // A refusal is a Validation error carrying exactly the kMixedTtl text.
        EXPECT_EQ(added.error().kind(), error::ErrorKind::Validation);
        EXPECT_EQ(added.error().text(), kMixedTtl);
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, k.accepted);
    EXPECT_EQ(batch.keys.size(), accepted);  // a refused entry leaves the batch unchanged
    EXPECT_EQ(batch.values.size(), accepted);
    if (accepted > 0) {
      // The stored TTL is the first entry's TTL.
      EXPECT_EQ(batch.ttl, k.ttls[0]);
    }
  }
}

// Clients built here send JSON and keep the builder's default retries.
class ClientOperations : public DevServerTest {
 protected:
  Client client() {
    ClientBuilder builder;
    builder.base_url = server().base_url();
    builder.api_key = "key";
    builder.format = BodyFormat::Json;
    return std::move(builder).build().value();
  }
  // Scripts the answers for one method on one exact path, sent to the server as a JSON command.
  void script(std::string_view method, std::string_view path, std::string_view answers) {
    server().script(std::string(R"({"method":")") + std::string(method) + R"(","path":")" + std::string(path) +
                    R"(","answers":)" + std::string(answers) + "}");
  }
  // Counts requests logged under the prefix since the last reset.
  std::size_t requests(std::string_view prefix) { return server().log(prefix).size(); }
};

TEST_F(ClientOperations, UpsertInsertsUnderTheIdOnlyWhenTheServerSaysTheRecordIsAbsent) {
  // The update is a PUT on the record's id, and upsert inserts only when that update's error means
  // absent. A 404, and a 400 whose message says record not found, lead to the insert. A 409 is
  // returned from the update step. A 200 whose body is not JSON is a parse error, which is not an
  // absence even though its text mentions 404.
  const struct {
    std::string_view update_answer;
    std::size_t inserts;
    UpsertStep step;
    std::string_view outcome;
  } cases[] = {
      {R"([{"json":{"id":"1","a":2}}])", 0, UpsertStep::Update, R"({"id":"1","a":2})"},
      {R"([{"status":404}])", 1, UpsertStep::Insert, R"({"id":"1","a":1})"},
      {R"([{"status":400,"json":{"code":400,"message":"record not found"}}])", 1, UpsertStep::Insert,
       R"({"id":"1","a":1})"},
      {R"([{"status":409,"json":{"code":409,"message":"conflict"}}])", 0, UpsertStep::Update,
       "API error (409): conflict"},
      {R"([{"status":200,"body":"404 not found"}])", 0, UpsertStep::Update, ""},
  };
  auto c = client();
  Record record;
  record.insert_or_assign("a", FieldType::integer(1));
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.update_answer));
    server().reset();
    script("PUT", "/api/update/c/1", k.update_answer);
    // The insert route is scripted in every case, so the insert count alone shows whether upsert
    // fell back to it.
    script("POST", "/api/insert/c", R"([{"status":201,"json":{"id":"1","a":1}}])");
    auto upserted = run_ok(c.upsert("c", "1", record, std::nullopt));
    EXPECT_EQ(upserted.step, k.step);
    EXPECT_EQ(requests("/api/insert/"), k.inserts);
    const std::string outcome = upserted.record ? codec::to_json(*upserted.record) : upserted.record.error().to_string();
    // An empty expected outcome means any parse failure is accepted, checked by its prefix.
    if (!k.outcome.empty()) EXPECT_EQ(outcome, k.outcome);
    else EXPECT_TRUE(outcome.starts_with("Validation error: Failed to parse response")) << outcome;
    if (k.inserts == 1) {
      const auto sent = server().log("/api/insert/").at(0);
      // The insert body is the record with the id argument added as "id".
      EXPECT_EQ(member(sent, "body_text").as_string(), R"({"a":1,"id":"1"})");
    }
  }
  // A failing insert is reported as the insert's step; an id in the record stays the caller's.
  server().reset();
  script("PUT", "/api/update/c/1", R"([{"status":404}])");
  script("POST", "/api/insert/c", R"([{"status":409,"json":{"code":409,"message":"taken"}}])");
  // The record's own "id" wins over the argument "1" in the insert body, and the bypass flag given
  // to upsert goes on the insert's query.
  record.insert_or_assign("id", FieldType::string("mine"));
  auto upserted = run_ok(c.upsert("c", "1", record, true));
  EXPECT_EQ(upserted.step, UpsertStep::Insert);
  ASSERT_FALSE(upserted.record);
  // The insert's error is returned as it is.
  EXPECT_EQ(upserted.record.error().to_string(), "API error (409): taken");
  const auto sent = server().log("/api/insert/").at(0);
  EXPECT_EQ(member(sent, "body_text").as_string(), R"({"a":1,"id":"mine"})");
  EXPECT_EQ(member(sent, "target").as_string(), "/api/insert/c?bypass_ripple=true");
}

TEST_F(ClientOperations, ExistsAndFindOneReadTheServersAnswer) {
  // exists is true on a record and false whenever the error means absent, so a 500 whose body
  // names Not Found also reads false. A 409 stays an error, and so does a 503 whose body mentions
  // 404, because service-unavailable errors never mean absent.
  const struct {
    std::string_view answer;
    std::string_view outcome;
  } exists_cases[] = {
      {R"([{"json":{"id":"1"}}])", "true"},
      {R"([{"status":404}])", "false"},
      {R"([{"status":500,"body":"Not Found here"}])", "false"},
      {R"([{"status":409,"body":"busy"}])", "API error (409): busy"},
      {R"([{"status":503,"body":"404 not found","count":9}])", "Service unavailable: Service unavailable"},
  };
  ClientBuilder builder;
  builder.base_url = server().base_url();
  builder.api_key = "key";
  // With max_retries at 0, the 503 is reported rather than retried.
  builder.max_retries = 0;
  auto c = std::move(builder).build().value();
  for (const auto& k : exists_cases) {
    server().reset();
    script("GET", "/api/find/c/1", k.answer);
    auto found = run_ok(c.exists("c", "1"));
    EXPECT_EQ(found ? (*found ? "true" : "false") : found.error().to_string(), k.outcome) << k.answer;
  }

  server().reset();
  // The first find answer holds two records, and find_one returns the first. The second answer is
  // empty and makes the later call return nothing.
  script("POST", "/api/find/c", R"([{"json":[{"n":1},{"n":2}]},{"json":[]}])");
  auto first = run_ok(c.find_one("c", "n", json::Value(1)));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(codec::to_json(**first), R"({"n":1})");
  // The request asks for one record with an Eq filter, and unset options are written as null.
  EXPECT_EQ(member(server().log("/api/find/").at(0), "body_text").as_string(),
            R"({"filter":{"content":{"field":"n","operator":"Eq","value":1},"type":"Condition"},"limit":1,)"
            R"("bypass_cache":null,"select_fields":null,"exclude_fields":null})");
  auto none = run_ok(c.find_one("c", "n", json::Value(3)));
  ASSERT_TRUE(none);
  // No match is a success that holds nothing, not an error.
  EXPECT_FALSE(*none);
}

TEST_F(ClientOperations, CollectionExistsComparesNamesExactly) {
  auto c = client();
  // Names are compared in full and case-sensitively. "users", and the prefix "User", do not match
  // "Users", while a listed name starting with an underscore does match.
  const struct {
    std::string_view name;
    bool exists;
  } cases[] = {{"Users", true}, {"users", false}, {"_internal", true}, {"User", false}};
  for (const auto& k : cases) {
    server().reset();
    // Scripted inside the loop because each reset drops the previous script.
    script("GET", "/api/collections", R"([{"json":{"collections":["Users","_internal"]}}])");
    auto found = run_ok(c.collection_exists(std::string(k.name)));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, k.exists) << k.name;
    // The list is read with a plain GET and no query.
    EXPECT_EQ(member(server().log("/api/collections").at(0), "target").as_string(), "/api/collections");
  }
}

TEST_F(ClientOperations, KeyValueWritesRefuseWhatCouldNotBeReadBack) {
  auto c = client();
  // Wraps 1 in `levels` one-element arrays, so nested(2) is [[1]].
  auto nested = [](std::size_t levels) {
    json::Value value = json::Value(1);
    for (std::size_t i = 0; i < levels; ++i) value = json::Value(json::Array{std::move(value)});
    return value;
  };
  server().reset();
  // One level too deep is refused while encoding, before any request is made.
  auto deep = run_ok(c.kv_set("k", nested(codec::kMaxValueDepth + 1), std::nullopt));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "Serialization error: recursion limit exceeded");
  EXPECT_EQ(requests("/api/kv/"), 0u);

  // A value exactly at the limit is written and read back unchanged.
  auto deepest = run_ok(c.kv_set("k", nested(codec::kMaxValueDepth), std::nullopt));
  EXPECT_TRUE(deepest) << deepest.error().to_string();
  auto back = run_ok(c.kv_get("k"));
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().to_string());
  EXPECT_EQ(**back, nested(codec::kMaxValueDepth));

  KvBatch batch;
  // Two entries sharing TTL 30 go out with one top-level "ttl".
  ASSERT_TRUE(batch.add("a", Record{}, 30));
  ASSERT_TRUE(batch.add("b", Record{}, 30));
  auto flags = run_ok(c.kv_batch_set(std::move(batch)));
  ASSERT_TRUE(flags) << flags.error().to_string();
  // One key and flag pair comes back for each key sent.
  EXPECT_EQ(flags->size(), 2u);
  EXPECT_EQ(member(server().log("/api/kv/batch/set").at(0), "body_text").as_string(),
            R"({"keys":["a","b"],"values":[{},{}],"ttl":30})");
}

}  // namespace
}  // namespace marlune::client
