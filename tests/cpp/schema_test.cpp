/*
 * Tests the schema model's JSON forms and the client-side schema cache. The first group reads and
 * writes FieldTypeSchema, IndexConfig, Schema and CollectionMetadata through the read and
 * read_error helpers, pinning defaults, null handling, repeated and unknown members, positional
 * arrays and exact error messages. The second group drives SchemaCache through
 * handle_schema_changed and insert and inspects it through lru_order and entry, covering the
 * disabled switch, version ordering and eviction of the least recently written entry. The last
 * test forks repeatedly while runtime workers write to one cache and checks that each child gets
 * an empty, working cache, with wait_bounded keeping a stuck child from hanging the suite.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "codec/io.hpp"
#include "support/codec_support.hpp"
#include "codec/json_value.hpp"
#include "model/schema.hpp"
#include "client/schema_cache.hpp"
#include "net/runtime.hpp"

namespace marlune::schema {
namespace {

using types::FieldType;

using marlune::testing::read;
using marlune::testing::read_error;

TEST(FieldTypeSchemaForm, UnsetMembersAndEmptyEnumsAreLeftOut) {
  FieldTypeSchema f;
  f.field_type = "string";
  // Unset optional members are left out, while unique and required are always written, here as
  // false.
  EXPECT_EQ(codec::to_json(f), R"({"field_type":"string","unique":false,"required":false})");
  f.default_value = FieldType::null();
  f.enums = {FieldType::string("a")};
  f.regex = "^a";
  // A default TextIndex is written with language english even though none was set.
  f.index = IndexConfig{TextIndex{}};
  EXPECT_EQ(codec::to_json(f),
            R"({"field_type":"string","default":null,"unique":false,"required":false,"enums":["a"],)"
            R"("regex":"^a","index":{"type":"text","language":"english"}})");
  // A null default is written but reads back as unset.
  EXPECT_FALSE(read<FieldTypeSchema>(codec::to_json(f)).default_value.has_value());
}

TEST(FieldTypeSchemaForm, NullMeansUnsetOnlyForOptionalMembers) {
  auto f = read<FieldTypeSchema>(
      R"({"field_type":"int","default":null,"max":3,"min":null,"regex":null,"index":null})");
  // For optional members such as default, min and index, null reads as unset.
  EXPECT_FALSE(f.default_value);
  EXPECT_FALSE(f.min);
  EXPECT_FALSE(f.index);
  EXPECT_EQ(f.max, FieldType::integer(3));
  EXPECT_EQ(read_error<FieldTypeSchema>(R"({"field_type":"int","max":1,"max":2})"), "duplicate field `max`");
  // unique is a plain boolean, so null there is a type error rather than unset.
  EXPECT_EQ(read_error<FieldTypeSchema>(R"({"field_type":"int","unique":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_error<FieldTypeSchema>(R"({"unique":true})"), "missing field `field_type`");
  // The positional form needs all nine elements; eight fail on length.
  EXPECT_EQ(read_error<FieldTypeSchema>(R"(["int",null,false,false,[],null,null,null])"),
            "invalid length 8, expected struct FieldTypeSchema with 9 elements");
  // The third position is unique, so its true is read into that member.
  EXPECT_EQ(read<FieldTypeSchema>(R"(["int",null,true,false,[],null,null,null,null])").unique, true);
}

TEST(IndexConfigForm, KindsReadWithDefaultsAndWriteBack) {
  struct Case {
    std::string_view input;
    std::string_view written;
  } cases[] = {
      {R"({"type":"text"})", R"({"type":"text","language":"english"})"},
      {R"({"analyzer":"std","type":"text","language":"fr"})", R"({"type":"text","language":"fr","analyzer":"std"})"},
      {R"({"type":"vector"})", R"({"type":"vector","algorithm":"flat","metric":"cosine","m":16,"ef_construction":200})"},
      {R"({"type":"vector","algorithm":"hnsw","metric":{"dotproduct":null},"m":8})",
       R"({"type":"vector","algorithm":"hnsw","metric":"dotproduct","m":8,"ef_construction":200})"},
      {R"({"type":"hash","language":"fr"})", R"({"type":"hash"})"},
      {R"({"type":"btree"})", R"({"type":"btree"})"},
      {R"(["vector","ivf"])", R"({"type":"vector","algorithm":"ivf","metric":"cosine","m":16,"ef_construction":200})"},
      {R"(["text","de",null])", R"({"type":"text","language":"de"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::to_json(read<IndexConfig>(c.input)), c.written) << c.input;
}

// A kind reads the members it has; btree and hash have none and pass over
// every other member, repeated or not, in either form. Only the kind's own
// members and the tag may not repeat.
TEST(IndexConfigForm, MembersAKindDoesNotHaveArePassedOver) {
  struct Case {
    std::string_view input;
    std::string_view written;
  } cases[] = {
      {R"({"type":"hash","language":"fr","language":"de"})", R"({"type":"hash"})"},
      {R"({"language":"fr","type":"hash","language":"de"})", R"({"type":"hash"})"},
      {R"({"type":"btree","x":1,"x":{"y":[2,"é"]},"m":3,"m":4})", R"({"type":"btree"})"},
      {R"({"type":"text","foo":1,"foo":2,"m":1,"m":2,"language":"fr"})", R"({"type":"text","language":"fr"})"},
      {R"({"language":"a","language":"b","type":"vector","m":4})",
       R"({"type":"vector","algorithm":"flat","metric":"cosine","m":4,"ef_construction":200})"},
      {R"(["hash","extra",{"a":[1]}])", R"({"type":"hash"})"},
      {R"(["btree",null])", R"({"type":"btree"})"},
  };
  for (const auto& c : cases) {
    // Each case is read both from text and from a parsed Value, and both paths must write the same
    // result.
    EXPECT_EQ(codec::to_json(read<IndexConfig>(c.input)), c.written) << c.input;
    auto value = json::parse(c.input);
    ASSERT_TRUE(value) << c.input;
    auto from_value = codec::from_value<IndexConfig>(*value);
    ASSERT_TRUE(from_value) << c.input << ": " << from_value.error().to_string();
    EXPECT_EQ(codec::to_json(*from_value), c.written) << c.input;
  }
  // Repeating the kind's own member or the tag fails, whether the repeat comes before or after the
  // tag.
  const std::pair<std::string_view, std::string_view> repeated[] = {
      {R"({"type":"text","language":"a","language":"b"})", "duplicate field `language`"},
      {R"({"language":"a","language":"b","type":"text"})", "duplicate field `language`"},
      {R"({"type":"vector","m":1,"ef_construction":2,"m":3})", "duplicate field `m`"},
      {R"({"type":"hash","type":"hash"})", "duplicate field `type`"},
  };
  for (const auto& [input, error] : repeated) EXPECT_EQ(read_error<IndexConfig>(input), error) << input;
}

TEST(IndexConfigForm, BadIndexesNameWhatIsWrong) {
  struct Case {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {R"({"type":"fulltext"})", "unknown variant `fulltext`, expected one of `text`, `vector`, `btree`, `hash`"},
      {R"({"type":"vector","metric":"dot_product"})",
       "unknown variant `dot_product`, expected one of `cosine`, `euclidean`, `dotproduct`"},
      {R"({"type":"vector","algorithm":{"flat":null,"ivf":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"vector","algorithm":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"language":"en"})", "missing field `type`"},
      {R"({"type":"text","type":"text"})", "duplicate field `type`"},
      {"[]", "missing field `type`"},
      {R"(["text","de"])", "invalid length 1, expected struct variant IndexConfig::Text with 2 elements"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum IndexConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<IndexConfig>(c.input), c.error) << c.input;
}

TEST(SchemaForm, MissingMembersTakeReadDefaults) {
  auto s = read<Schema>(R"({"fields":{"name":{"field_type":"string"}}})");
  // Reading fills version 0, epoch dates and bypass_ripple false when these members are absent,
  // unlike make_default.
  EXPECT_EQ(s.version, 0u);
  EXPECT_EQ(s.created_at.to_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(s.last_modified.to_string(), "1970-01-01T00:00:00Z");
  EXPECT_FALSE(s.bypass_ripple);
  EXPECT_EQ(s.fields.at("name").field_type, "string");
  EXPECT_EQ(read_error<Schema>(R"({"version":2})"), "missing field `fields`");
  // An empty array fails on length, but an array holding fields and version is accepted with the
  // later positions defaulted.
  EXPECT_EQ(read_error<Schema>("[]"), "invalid length 0, expected struct Schema with 5 elements");
  EXPECT_EQ(read<Schema>(R"([{}, 4])").version, 4u);
  // 4294967296 is one past the largest u32, so it is rejected.
  EXPECT_EQ(read_error<Schema>(R"({"fields":{},"version":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error<Schema>(R"({"fields":{},"created_at":5})"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  // Inside the fields map a repeated key is not an error: the last one, y, wins.
  EXPECT_EQ(read<Schema>(R"({"fields":{"a":{"field_type":"x"},"a":{"field_type":"y"}}})").fields.at("a").field_type,
            "y");
}

TEST(SchemaForm, DatesAreConvertedToUtc) {
  // The +02:00 offset is removed, so 14:00 local is written as 12:00Z.
  auto s = read<Schema>(R"({"fields":{},"created_at":"2024-05-01T14:00:00+02:00"})");
  EXPECT_EQ(codec::to_json(s),
            R"({"fields":{},"version":0,"created_at":"2024-05-01T12:00:00Z",)"
            R"("last_modified":"1970-01-01T00:00:00Z","bypass_ripple":false})");
}

TEST(SchemaForm, ALeapSecondReadsAsTheStartOfTheNextMinute) {
  auto s = read<Schema>(R"({"fields":{},"created_at":"2016-12-31T23:59:60Z",)"
                        R"("last_modified":"2015-07-01T05:29:60.25+05:30"})");
  EXPECT_EQ(s.created_at.to_string(), "2017-01-01T00:00:00Z");
  // 05:29:60.25 at +05:30 becomes 05:30:00.25 local, which is 00:00:00.250 UTC, written with three
  // fraction digits.
  EXPECT_EQ(s.last_modified.to_string(), "2015-07-01T00:00:00.250Z");
}

TEST(SchemaForm, FreshSchemaKeepsItsDefaultsThroughText) {
  auto fresh = Schema::make_default();
  // make_default sets version 1 and bypass_ripple true, unlike the defaults used when reading.
  EXPECT_EQ(fresh.version, 1u);
  EXPECT_TRUE(fresh.bypass_ripple);
  EXPECT_LE(fresh.created_at, fresh.last_modified);
  // The fresh schema must compare equal after a round trip through text, so its timestamps survive
  // being written and read.
  EXPECT_EQ(read<Schema>(codec::to_json(fresh)), fresh);
}

TEST(SchemaForm, ValueFormsSortKeys) {
  auto metadata = read<CollectionMetadata>(R"({"collection":{"fields":{"b":{"field_type":"x"},"a":{"field_type":"y"}}}})");
  // A missing analytics member reads as a null value, and it is written back as null.
  EXPECT_TRUE(metadata.analytics.is_null());
  EXPECT_EQ(json::to_string(codec::to_value(metadata)),
            R"({"analytics":null,"collection":{"bypass_ripple":false,"created_at":"1970-01-01T00:00:00Z",)"
            R"("fields":{"a":{"field_type":"y","required":false,"unique":false},)"
            R"("b":{"field_type":"x","required":false,"unique":false}},)"
            R"("last_modified":"1970-01-01T00:00:00Z","version":0}})");
  // Reading the value form back must give an equal CollectionMetadata.
  EXPECT_EQ(codec::from_value<CollectionMetadata>(codec::to_value(metadata)).value(), metadata);
  EXPECT_EQ(read_error<CollectionMetadata>(R"({"analytics":{}})"), "missing field `collection`");
}

}  // namespace
}  // namespace marlune::schema

namespace marlune::schema_cache {
namespace {

// Copies lru_order into a vector so it can be compared with a vector literal.
std::vector<std::string> order(const SchemaCache& cache) {
  auto o = cache.lru_order();
  return {o.begin(), o.end()};
}

TEST(SchemaCache, DisabledCacheStaysEmpty) {
  // With the last configuration member false, neither handle_schema_changed nor insert stores
  // anything.
  SchemaCache cache({{300, 0}, 10, false});
  for (int i = 0; i < 5; ++i) cache.handle_schema_changed("c", i, "id");
  cache.insert("d", "id", 1);
  EXPECT_TRUE(order(cache).empty());
  EXPECT_FALSE(cache.entry("c"));
}

TEST(SchemaCache, OnlyNewerVersionsAreApplied) {
  SchemaCache cache({{300, 0}, 10, true});
  cache.handle_schema_changed("c", 3, "a3");
  cache.handle_schema_changed("other", 0, "o");
  // A repeat of the same version and an older version are both ignored, so the alias stays a3.
  cache.handle_schema_changed("c", 3, "again");
  cache.handle_schema_changed("c", 2, "older");
  EXPECT_EQ(cache.entry("c")->primary_key_alias, "a3");
  EXPECT_EQ(order(cache), (std::vector<std::string>{"c", "other"}));
  cache.handle_schema_changed("c", 5, "a5");
  EXPECT_EQ(cache.entry("c")->version, 5u);
  EXPECT_EQ(cache.entry("c")->primary_key_alias, "a5");
  // lru_order runs from least to most recently written: applying version 5 moves c behind other.
  EXPECT_EQ(order(cache), (std::vector<std::string>{"other", "c"}));
  // Version 0 is accepted for a collection the cache has not yet seen.
  EXPECT_EQ(cache.entry("other")->version, 0u);
}

TEST(SchemaCache, EvictsTheLeastRecentlyWritten) {
  SchemaCache cache({{300, 0}, 2, true});
  cache.handle_schema_changed("a", 1, "x");
  cache.handle_schema_changed("b", 1, "x");
  cache.handle_schema_changed("a", 2, "x");  // replacing in a full cache evicts nothing
  EXPECT_EQ(order(cache), (std::vector<std::string>{"b", "a"}));
  // With the cache at its bound of two, adding c evicts b, the front of the order.
  cache.handle_schema_changed("c", 1, "x");
  EXPECT_EQ(order(cache), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(cache.entry("b"));

  // A bound of zero stores nothing, whatever the version.
  SchemaCache none({{300, 0}, 0, true});
  none.handle_schema_changed("a", 7, "x");
  none.handle_schema_changed("a", 1, "x");
  EXPECT_TRUE(order(none).empty());
  EXPECT_FALSE(none.entry("a"));
}

TEST(SchemaCache, HugeBoundIsNotReservedUpFront) {
  // Only one entry is ever written, so the test passes only if building a cache with this bound
  // does not allocate room for it.
  SchemaCache cache({{300, 0}, std::numeric_limits<std::uint64_t>::max(), true});
  cache.handle_schema_changed("a", 1, "x");
  EXPECT_EQ(order(cache).size(), 1u);
}

// ---- fork() ----

// The child's exit status, or nothing when it has not ended within `limit`:
// it is then killed, so that a child stuck for good fails the test instead of
// hanging the suite.
std::optional<int> wait_bounded(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls every 200
  // microseconds until it ends or the deadline passes.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The raw wait status is returned and decoded by the caller with WIFEXITED and WEXITSTATUS.
  return status;
}

// Workers of the run time keep applying events to a full cache (each new
// collection evicts another) while the test forks again and again, so forks
// land while one of them holds the cache's lock: that worker does not exist in
// the child and would never let it go. Each child applies one event of its own
// and must find a cache of its own, empty before that event.
TEST(SchemaCacheFork, AForkedChildStartsAnEmptyCacheWhileTheParentsWorkersKeepWriting) {
  constexpr int kForks = 200;
  constexpr std::uint64_t kBound = 8;
  // Sixteen collections against a bound of eight keep the writers evicting on nearly every write.
  static constexpr std::array<const char*, 16> kCollections = {"c0", "c1", "c2",  "c3",  "c4",  "c5",  "c6",  "c7",
                                                                "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15"};
  SchemaCache cache({{300, 0}, kBound, true});
  auto& rt = marlune::net::runtime();
  // At most two writers, fewer when the runtime has fewer threads; worker w gets its own executor.
  const std::size_t writers = std::min<std::size_t>(2, rt.thread_count());
  ASSERT_GT(writers, 0u);
  // Shared with the writers, which still touch it after the test may have seen them stop.
  struct Writers {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> writing{0};
  };
  // The shared_ptr is captured by value so the flag and counter outlive the test's frame; the
  // cache itself is captured by reference and needs the wait at the end.
  auto state = std::make_shared<Writers>();
  for (std::size_t w = 0; w < writers; ++w) {
    boost::asio::post(rt.executor(w), [&cache, state, w] {
      state->writing.fetch_add(1);
      state->writing.notify_all();
      // Versions only rise, so each write is newer and is applied; for writer 0 versions 1 and 2
      // pick c3 and c6, for writer 1 version 1 picks c4, and since 3 and 16 share no factor every
      // collection comes up.
      for (std::uint64_t version = 1; !state->stop.load(std::memory_order_relaxed); ++version)
        cache.handle_schema_changed(kCollections[(version * 3 + w) % kCollections.size()], version, "id");
      state->writing.fetch_sub(1);
      state->writing.notify_all();
    });
  }
  // Blocks until every writer has started, so the forks land while writes are under way; wait(n)
  // returns once the counter differs from n.
  for (auto n = state->writing.load(); n < writers; n = state->writing.load()) state->writing.wait(n);

  int failed_forks = 0, hung = 0, wrong = 0;
  // Forking stops after the first hung child, since later ones would only add two-second waits.
  for (int i = 0; i < kForks && hung == 0; ++i) {
    const pid_t child = ::fork();
    if (child < 0) {
      ++failed_forks;
      continue;
    }
    if (child == 0) {
      cache.handle_schema_changed("child", 1, "key");
      const auto own = cache.lru_order();
      const auto entry = cache.entry("child");
      ::_exit(own.size() == 1 && own.front() == "child" && entry && entry->version == 1 ? 0 : 1);
    }
    const auto status = wait_bounded(child, std::chrono::seconds(2));
    if (!status) ++hung;
    else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) ++wrong;
  }
  state->stop = true;
  // Waits for every writer to leave its loop before the cache, a local of this test, goes out of
  // scope.
  for (auto n = state->writing.load(); n > 0; n = state->writing.load()) state->writing.wait(n);

  EXPECT_EQ(failed_forks, 0);
  EXPECT_EQ(hung, 0) << "a child stuck on the lock its parent's worker held at the fork";
  EXPECT_EQ(wrong, 0) << "a child saw its parent's entries or lost its own";
  // The parent's cache went on as before.
  EXPECT_EQ(cache.lru_order().size(), kBound);
  EXPECT_FALSE(cache.entry("child"));
}

}  // namespace
}  // namespace marlune::schema_cache
