// Every operation family end to end against the stand-in server's real
// routes, with MessagePack bodies where the transport allows them and JSON.
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "support/devserver.hpp"
#include "support/net_support.hpp"

namespace marlune::client {
namespace {

using testing::DevServerTest;
using types::FieldType;

// Unwraps a Result. On error it records a failure carrying the error text, then throws so a
// coroutine scenario stops instead of dereferencing an empty result. Otherwise it moves the value
// out.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Drives the awaitable to completion and records a failure with its message if the run reports an
// error.
void run(boost::asio::awaitable<void> body) {
  auto result = net::testing::run(std::move(body));
  EXPECT_TRUE(result.has_value()) << result.error().message;
}

// Inside a coroutine a failed precondition throws, ending the scenario.
template <class C>
const C& sized(const C& items, std::size_t n) {
  EXPECT_EQ(items.size(), n);
  if (items.size() != n) throw std::runtime_error("unexpected size");
  // Returns the argument itself. Call sites store it with auto, which copies before a temporary
  // argument dies at the end of the full expression.
  return items;
}

// insert_or_assign means a second call on the same record replaces these two fields rather than
// adding more.
Record person(std::string name, std::int64_t age) {
  Record r;
  r.insert_or_assign("name", FieldType::string(std::move(name)));
  r.insert_or_assign("age", FieldType::integer(age));
  return r;
}

// Parameterised on BodyFormat, so every scenario below runs once per format listed in the
// instantiation at the end.
class ClientScenario : public DevServerTest, public ::testing::WithParamInterface<BodyFormat> {
 protected:
  // Each call builds a fresh Client aimed at the dev server's base URL, using the current test's
  // body format.
  Client client() {
    ClientBuilder builder;
    builder.base_url = server().base_url();
    builder.api_key = "key";
    builder.format = GetParam();
    return std::move(builder).build().value();
  }
};

TEST_P(ClientScenario, RecordsBatchesAndTheTrash) {
  auto c = client();
  // Captures c by reference. This is sound because run blocks until the coroutine finishes and c
  // lives until the test returns.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto ada = ok(co_await c.insert("people", person("Ada", 36), std::nullopt));
    // The id is assigned by the server and read back from the returned record.
    const std::string id = ada.find("id")->as_string();
    EXPECT_EQ(*ok(co_await c.find_by_id("people", id, std::nullopt)).find("name"), FieldType::string("Ada"));

    ok(co_await c.update("people", id, person("Ada L", 37), std::nullopt));
    // The update set age to 37, so incrementing by 2 must give 39.
    auto bumped = ok(co_await c.update_with_action("people", id, "increment", "age", FieldType::integer(2)));
    EXPECT_EQ(*bumped.find("age"), FieldType::integer(39));
    // (Braced lists are built outside the co_await expressions: g++ 12 miscompiles them there.)
    ActionSequence decrement{{"decrement", "age", FieldType::integer(9)}};
    // Taking 9 from 39 leaves 30, which the sorted query below expects as the lowest adult age.
    ok(co_await c.update_with_action_sequence("people", id, std::move(decrement)));

    Records newcomers{person("Bo", 20), person("Cy", 50)};
    auto inserted = sized(ok(co_await c.batch_insert("people", std::move(newcomers), std::nullopt)), 2);
    // Three records: Ada plus the two batch inserts.
    EXPECT_EQ(ok(co_await c.count_documents("people")), 3u);

    types::Query adults;
    adults.filter = json::parse(R"({"age":{"$gte":30}})").value();
    adults.sort = json::parse(R"(["age"])").value();
    // age >= 30 keeps Ada (30) and Cy (50) but drops Bo (20). Sorting on age puts Ada first.
    auto found = sized(ok(co_await c.find("people", adults, std::nullopt)), 2);
    EXPECT_EQ(*found[0].find("age"), FieldType::integer(30));

    const std::string bo = inserted[0].find("id")->as_string();
    std::vector<std::pair<std::string, Record>> changes{{bo, person("Bo", 21)}};
    auto updated = ok(co_await c.batch_update("people", std::move(changes), std::nullopt));
    EXPECT_EQ(updated.size(), 1u);
    ok(co_await c.delete_record("people", id, std::nullopt));
    // After deletion the record is NotFound, and restore_deleted must then bring it back.
    auto missing = co_await c.find_by_id("people", id, std::nullopt);
    EXPECT_EQ(missing.error().kind(), error::ErrorKind::NotFound);
    EXPECT_TRUE(ok(co_await c.restore_deleted("people", id)));
    std::vector<std::string> gone{bo, "nobody"};
    // One real id and one unknown id: only the real one counts toward the returned total.
    EXPECT_EQ(ok(co_await c.batch_delete("people", std::move(gone), std::nullopt)), 1u);
    // Ada (restored) and Cy remain, because Bo was batch-deleted.
    EXPECT_EQ(ok(co_await c.find_all("people", 10)).size(), 2u);
  };
  run(body());
}

TEST_P(ClientScenario, SearchCollectionsKeyValueAndTransactions) {
  auto c = client();
  auto body = [&]() -> boost::asio::awaitable<void> {
    // A collection created with the default schema starts at version 1, both in its schema and in
    // its collection info.
    ok(co_await c.create_collection("docs", schema::Schema::make_default()));
    EXPECT_EQ(ok(co_await c.get_schema("docs")).version, 1u);
    EXPECT_EQ(ok(co_await c.get_collection("docs")).collection.version, 1u);
    Record doc;
    doc.insert_or_assign("title", FieldType::string("fast vector search"));
    doc.insert_or_assign("tag", FieldType::string("a"));
    doc.insert_or_assign("embedding", FieldType::vector({FieldType::floating(1), FieldType::floating(0)}));
    ok(co_await c.insert("docs", doc, std::nullopt));
    // The title contains "vector", so exactly one hit comes back, and it carries a float _score.
    auto hits = sized(ok(co_await c.text_search("docs", "vector", 5)), 1);
    EXPECT_EQ(hits[0].find("_score")->kind(), FieldType::Kind::Float);
    std::vector<double> direction{1.0, 0.0};
    EXPECT_EQ(ok(co_await c.hybrid_search("docs", "vector", std::move(direction), 5)).size(), 1u);
    auto distinct = ok(co_await c.distinct_values("docs", "tag", {}));
    EXPECT_EQ(distinct.count, 1u);
    auto names = ok(co_await c.list_collections());
    EXPECT_NE(std::find(names.begin(), names.end(), "docs"), names.end());

    // Sets the key with a "1h" lifetime. kv_get returns an optional that is empty once the key is
    // deleted.
    ok(co_await c.kv_set("k/1", json::parse(R"({"n":1})").value(), std::string("1h")));
    EXPECT_EQ(json::to_string(ok(co_await c.kv_get("k/1")).value()), R"({"n":1})");
    EXPECT_TRUE(ok(co_await c.kv_exists("k/1")));
    EXPECT_FALSE(ok(co_await c.kv_exists("nope")));
    EXPECT_EQ(ok(co_await c.kv_find(std::string("k*"), false)).size(), 1u);
    ok(co_await c.kv_delete("k/1"));
    EXPECT_FALSE(ok(co_await c.kv_get("k/1")).has_value());

    // The insert carries the transaction id, so it stays invisible to the plain count (1) until
    // commit makes it 2.
    const std::string tx = ok(co_await c.begin_transaction("ReadCommitted"));
    options::InsertOptions staged;
    staged.transaction_id = tx;
    ok(co_await c.insert("docs", doc, staged));
    ok(co_await c.create_savepoint(tx, "s1"));
    ok(co_await c.release_savepoint(tx, "s1"));
    EXPECT_TRUE(ok(co_await c.get_transaction_status(tx)).is_object());
    EXPECT_EQ(ok(co_await c.count_documents("docs")), 1u);
    ok(co_await c.commit_transaction(tx));
    EXPECT_EQ(ok(co_await c.count_documents("docs")), 2u);
    // A second commit of the same transaction fails with an Http error kind.
    auto again = co_await c.commit_transaction(tx);
    EXPECT_EQ(again.error().kind(), error::ErrorKind::Http);

    ok(co_await c.delete_collection("docs"));
    // The restore is expected to report 2, matching the two documents the collection held.
    EXPECT_EQ(ok(co_await c.restore_collection("docs")), 2u);
    // health_status is not a Result, so it is read directly rather than through ok.
    EXPECT_TRUE((co_await c.health_status()).reachable);
  };
  run(body());
}

// The name generator gives each instantiation a readable Json or MessagePack suffix.
INSTANTIATE_TEST_SUITE_P(Formats, ClientScenario, ::testing::Values(BodyFormat::MessagePack, BodyFormat::Json),
                         [](const auto& info) { return info.param == BodyFormat::Json ? "Json" : "MessagePack"; });

}  // namespace
}  // namespace marlune::client
