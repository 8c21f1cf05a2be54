/*
 * Checks how the query and search model types are written to and read from JSON and MessagePack
 * through the codec layer. Writing tests set a few members and compare the exact output text,
 * which pins key order, the keys written as null when unset and the keys left out. Reading tests
 * run tables of inputs through from_value, from_json or from_msgpack and compare either success or
 * the exact error message, so any change to a message's wording breaks them. The parse helper
 * calls value() on the parse result unchecked, so it is only given literal text known to be valid
 * JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "codec/msgpack.hpp"
#include "model/search.hpp"
#include "support/bytes.hpp"
#include "model/query.hpp"

namespace marlune {
namespace {

using search::DistinctValuesQuery;
using search::DistinctValuesResponse;
using search::SearchQuery;
using search::SearchResponse;
using types::Query;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(QueryWrite, AlwaysPresentKeysAreNullWhenUnset) {
  // An unset Query writes exactly these three keys as null and leaves every other member out.
  EXPECT_EQ(codec::to_json(Query{}), R"({"bypass_cache":null,"select_fields":null,"exclude_fields":null})");
  Query q;
  q.limit = 10;
  // The keys are given as b then a but come out as a then b, so the filter object is written with
  // sorted keys.
  q.filter = parse(R"({"b":1,"a":2})");
  // An empty but set vector is written as [] rather than null, so set-and-empty stays distinct
  // from unset.
  q.select_fields = std::vector<std::string>{};
  q.bypass_ripple = true;
  EXPECT_EQ(codec::to_json(q),
            R"({"filter":{"a":2,"b":1},"limit":10,"bypass_cache":null,"select_fields":[],)"
            R"("exclude_fields":null,"bypass_ripple":true})");
}

TEST(QueryWrite, MessagePackKeepsTheSameOmissions) {
  Query q;
  q.skip = 2;
  // Positional form: only the written entries, so positions shift.
  EXPECT_EQ(testing::to_hex(codec::to_msgpack(q, codec::MsgpackLayout::Compact).value()), "94 02 c0 c0 c0");
  // Only the first byte is compared here, not the whole encoding.
  EXPECT_EQ(testing::to_hex(codec::to_msgpack(Query{}, codec::MsgpackLayout::Named).value()).substr(0, 2), "83");
}

TEST(QueryRead, FromJsonValues) {
  struct Case {
    std::string_view input;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"limit":5,"unknown":1})", ""},
      {R"({"filter":null})", ""},
      {"[null,null,null,null,null,null,null,null,null]", ""},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"select_fields":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"bypass_cache":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"[]", "invalid length 0, expected struct Query with 9 elements"},
      {"[null,null,3]", "invalid length 3, expected struct Query with 9 elements"},
      {"[null,null,null,null,null,null,null,null,null,null]",
       "invalid length 10, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct Query"},
      {"null", "invalid type: null, expected struct Query"},
  };
  // The message after << is built only when the check fails, so error() is read only when there is
  // an error; ASSERT_FALSE also ends the test before error() is read on a value.
  for (const auto& c : cases) {
    auto q = codec::from_value<Query>(parse(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(q.has_value()) << c.input << ": " << q.error().to_string();
    } else {
      ASSERT_FALSE(q.has_value()) << c.input;
      EXPECT_EQ(q.error().message, c.error) << c.input;
    }
  }
  // The unknown key is dropped and the null filter reads as unset, so the result equals a Query
  // with only limit set, and the filter key is absent when written back.
  auto q = codec::from_value<Query>(parse(R"({"limit":5,"unknown":1,"filter":null})")).value();
  Query expected;
  expected.limit = 5;
  EXPECT_EQ(q, expected);
  EXPECT_EQ(codec::to_json(q).find("filter"), std::string::npos);
}

TEST(SearchQueryWrite, KeysInDeclaredOrderWithThreeAlwaysPresent) {
  auto q = SearchQuery::make("hello");
  // A fresh SearchQuery writes query plus three keys that are always present as null.
  EXPECT_EQ(codec::to_json(q), R"({"query":"hello","bypass_ripple":null,"bypass_cache":null,"limit":null})");
  q.limit = 10;
  q.text_weight = 0.5;
  q.vector_k = 3;
  // An infinite min_score is written as null, yet the key still appears once the member is set.
  q.min_score = std::numeric_limits<double>::infinity();
  // The second vector call replaces the first rather than appending, and the NaN element is
  // written as null.
  q = std::move(q).vector({1.0, std::nan("")}).vector({0.25, std::nan("")});
  // Keys come out in declared order (query, min_score, ..., text_weight), not in the order the
  // members were set.
  EXPECT_EQ(codec::to_json(q),
            R"({"query":"hello","min_score":null,"bypass_ripple":null,"bypass_cache":null,"limit":10,)"
            R"("vector":[0.25,null],"vector_k":3,"text_weight":0.5})");
  // An empty vector is written as [] instead of being left out.
  EXPECT_EQ(codec::to_json(SearchQuery::make("x").vector({})),
            R"({"query":"x","bypass_ripple":null,"bypass_cache":null,"limit":null,"vector":[]})");
}

TEST(DistinctQueryWrite, OnlyWhatIsSet) {
  // Unlike Query, DistinctValuesQuery writes no key at all when nothing is set.
  EXPECT_EQ(codec::to_json(DistinctValuesQuery{}), "{}");
  DistinctValuesQuery q;
  q.bypass_cache = false;
  // A set false is still written, since only unset members are omitted.
  EXPECT_EQ(codec::to_json(q), R"({"bypass_cache":false})");
  // The second filter call replaces the first, so only the object filter is written.
  q = std::move(q).filter(json::Value(1)).filter(parse(R"({"a":1})"));
  EXPECT_EQ(codec::to_json(q), R"({"filter":{"a":1},"bypass_cache":false})");
}

TEST(SearchResponseRead, ObjectOrPositionalForms) {
  struct Case {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {R"({"results":[],"total":0,"execution_time_ms":5,"extra":[1]})", ""},
      {R"({"results":[{"record":null,"score":3,"matched_fields":[]}],"total":1,"execution_time_ms":5})", ""},
      {R"({"results":[[[1],0.5,["a"]]],"total":1,"execution_time_ms":5})", ""},
      {"[[],0,5]", ""},
      {R"({"results":[],"total":0})", "missing field `execution_time_ms`"},
      {R"({"execution_time_ms":1})", "missing field `results`"},
      {R"({"results":[],"results":[],"total":0,"execution_time_ms":5})", "duplicate field `results`"},
      {R"({"results":[],"total":-1,"execution_time_ms":5})", "invalid value: integer `-1`, expected u64"},
      {R"({"results":[],"total":2.5,"execution_time_ms":5})",
       "invalid type: floating point `2.5`, expected u64"},
      {"[[],0]", "invalid length 2, expected struct SearchResponse with 3 elements"},
      {"[[],0,5,6]", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct SearchResponse"},
      {R"({"results":[[1,2]],"total":0,"execution_time_ms":0})",
       "invalid length 2, expected struct SearchResult with 3 elements"},
  };
  // Every error read from text must also carry a position; a positional array with an extra
  // element fails as trailing characters, not as a length error.
  for (const auto& c : cases) {
    auto r = codec::from_json<SearchResponse>(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.input << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
      EXPECT_TRUE(r.error().has_position) << c.input;
    }
  }
  auto hit = codec::from_json<SearchResponse>(
                 R"({"results":[{"record":null,"score":3,"matched_fields":["t"]}],"total":1,"execution_time_ms":5})")
                 .value();
  // The integer score 3 reads into the double member as 3.0.
  EXPECT_EQ(hit.results.at(0).score, 3.0);
  EXPECT_TRUE(hit.results.at(0).record.is_null());
  auto positional = codec::from_json<SearchResponse>("[[],0,5]").value();
  EXPECT_EQ(positional.execution_time_ms, 5u);
}

TEST(SearchResponseValue, ObjectsListKeysAlphabetically) {
  auto r = codec::from_json<SearchResponse>(
               R"({"results":[{"record":{"z":1,"a":2},"score":1.5,"matched_fields":["t"]}],"total":1,"execution_time_ms":5})")
               .value();
  // The value form lists keys alphabetically at every level, unlike to_json, which keeps declared
  // order; the record's z and a come out as a then z.
  EXPECT_EQ(json::to_string(codec::to_value(r)),
            R"({"execution_time_ms":5,"results":[{"matched_fields":["t"],"record":{"a":2,"z":1},"score":1.5}],"total":1})");
  // A NaN score becomes null in the value form.
  r.results[0].score = std::nan("");
  EXPECT_TRUE(codec::to_value(r).as_object().find("results")->as_array()[0].as_object().find("score")->is_null());
}

TEST(DistinctResponseRead, MessagePackMapsWithTextBinOrPositionKeys) {
  using testing::from_hex;
  // {"collection":"c","field":"f","values":[1],"count":1} with string, bin and positional keys.
  const std::string by_name = from_hex(
      "84 aa 63 6f 6c 6c 65 63 74 69 6f 6e a1 63 a5 66 69 65 6c 64 a1 66 a6 76 61 6c 75 65 73 91 01 a5 63 6f 75 6e 74 01");
  const std::string by_bin = from_hex(
      "84 c4 0a 63 6f 6c 6c 65 63 74 69 6f 6e a1 63 c4 05 66 69 65 6c 64 a1 66 c4 06 76 61 6c 75 65 73 91 01 c4 05 63 6f 75 6e 74 01");
  const std::string by_position = from_hex("85 00 a1 63 01 a1 66 02 91 01 03 01 09 c0");
  // The same four members must come out of all three key forms.
  for (const auto& bytes : {by_name, by_bin, by_position}) {
    auto r = codec::from_msgpack<DistinctValuesResponse>(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->collection, "c");
    EXPECT_EQ(r->field, "f");
    EXPECT_EQ(r->values, std::vector<json::Value>{json::Value(1)});
    EXPECT_EQ(r->count, 1u);
  }
  struct Case {
    std::string_view hex;
    std::string_view error;
  } failures[] = {
      {"95 a1 63 a1 66 90 01 c0", "array had incorrect length, expected 4"},
      {"93 a1 63 a1 66 90", "invalid length 3, expected struct DistinctValuesResponse with 4 elements"},
      {"81 c0 01", "invalid type: null, expected field identifier"},
      {"82 00 a1 63 00 a1 63", "duplicate field `collection`"},
      {"c4 01 00", "invalid type: byte array, expected struct DistinctValuesResponse"},
  };
  // Each malformed input must fail with exactly the listed message.
  for (const auto& f : failures) {
    auto r = codec::from_msgpack<DistinctValuesResponse>(from_hex(f.hex));
    ASSERT_FALSE(r.has_value()) << f.hex;
    EXPECT_EQ(r.error().message, f.error) << f.hex;
  }
}

}  // namespace
}  // namespace marlune
