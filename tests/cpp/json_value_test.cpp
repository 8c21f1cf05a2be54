// json::Value: sorted objects, parse and to_string, and the value cursor and
// builder that let the type readers and writers work on values.
#include <gtest/gtest.h>

#include "support/token_log.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"
#include "codec/token.hpp"

namespace marlune::json {
namespace {

using codec::Kind;
using codec::Token;

// Parses the text and, on failure, records a non-fatal failure carrying the error text, then
// returns a null Value so the test goes on to its own checks.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error().to_string();
  return value ? *value : Value();
}

// Collects the keys in the order the Object iterates them, so comparing the result with a list
// checks the order the Object keeps.
std::vector<std::string> keys_of(const Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

TEST(JsonValueObject, MembersStaySortedAndUnique) {
  // "a" is given twice and find("a") later yields 4, so the later entry replaces the earlier one
  // and only three keys remain.
  Object object{{"b", 1}, {"a", 2}, {"c", 3}, {"a", 4}};
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*object.find("a"), Value(4));
  object.insert("B", "upper");  // byte order: upper case first
  object.insert("\xC3\xA9", true);
  object.insert("aa", nullptr);
  // Keys compare by bytes: 'B' (0x42) sorts before 'a' (0x61), and the first byte 0xC3 of the
  // two-byte key sorts after every ASCII letter.
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"B", "a", "aa", "b", "c", "\xC3\xA9"}));
  // Inserting an existing key replaces its value in place and returns a reference to it, so the
  // size stays at 6.
  Value& stored = object.insert("b", 9);
  EXPECT_EQ(stored, Value(9));
  EXPECT_EQ(object.size(), 6u);
  EXPECT_TRUE(object.erase("aa"));
  EXPECT_FALSE(object.erase("aa"));
  EXPECT_EQ(object.find("aa"), nullptr);
  EXPECT_EQ(object.find("zz"), nullptr);
}

// A signed integer that is not negative is held as u64, which is why the signed and unsigned 5
// compare equal.
TEST(JsonValueObject, IntegersAreStoredByTheirSign) {
  EXPECT_TRUE(Value(std::int64_t{5}).is_u64());
  EXPECT_TRUE(Value(0).is_u64());
  EXPECT_TRUE(Value(-5).is_i64());
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
}

TEST(JsonValueParse, NumbersKeepTheirKinds) {
  // 18446744073709551615 is the largest u64 and -9223372036854775808 the smallest i64, so both
  // stay integers; one past either edge becomes a double.
  const Value v = parsed("[0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,2.5,-0]");
  const Array& a = v.as_array();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0], Value(std::uint64_t{0}));
  EXPECT_EQ(a[1], Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(a[2], Value(18446744073709551616.0));
  EXPECT_EQ(a[3], Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(a[4], Value(-9223372036854775809.0));
  EXPECT_EQ(a[5], Value(2.5));
  // "-0" is read as a float, not as integer 0, so its sign bit survives.
  ASSERT_TRUE(a[6].is_f64());
  EXPECT_TRUE(std::signbit(a[6].as_f64()));
}

TEST(JsonValueParse, ObjectsAreSortedAndTheLastRepeatedKeyWins) {
  const Value v = parsed(R"({"z":1,"a":{"y":[],"b":"x"},"m":null,"a":{"k":true},"z":2})");
  EXPECT_EQ(to_string(v), R"({"a":{"k":true},"m":null,"z":2})");
  std::string many = "{";
  // With i running from 40 down to 1, each key k0 to k19 is written twice; "k5" gets 25 first and
  // then 5, and the later value wins.
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
  const Value v_many = parsed(many);
  const Object& object = v_many.as_object();
  EXPECT_EQ(object.size(), 20u);
  EXPECT_EQ(*object.find("k0"), Value(20));  // "k0" was written for 40 then 20
  EXPECT_EQ(*object.find("k5"), Value(5));
}

TEST(JsonValueParse, ErrorsAreTheTextReadersErrors) {
  // Each message ends with the line and a column; for "[1,2" the column is 4, the end of the text
  // where input ran out.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{\"a\":\"\xFF\"}", "invalid unicode code point at line 1 column 8"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& [text, error] : cases) {
    auto value = parse(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().to_string(), error);
  }
}

TEST(JsonValueParse, NestingIsLimitedLikeText) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxDepth levels parse; one level more fails with the recursion message.
  EXPECT_TRUE(parse(nested(codec::kMaxDepth)));
  auto too_deep = parse(nested(codec::kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(JsonValueText, ToStringIsCompactAndSorted) {
  Object inner{{"y", std::numeric_limits<double>::quiet_NaN()}, {"x", 1.0}};
  const Value v(Object{{"b", Array{1, -2, 0.1, "s\n", nullptr, false}}, {"a", inner}, {"c", Object{}}});
  EXPECT_EQ(to_string(v), R"({"a":{"x":1.0,"y":null},"b":[1,-2,0.1,"s\n",null,false],"c":{}})");
  EXPECT_EQ(to_string(Value()), "null");
  EXPECT_EQ(to_string(Value(Array{})), "[]");
}

TEST(JsonValueText, DeepValuesBuiltInMemoryAreWrittenWithoutRecursion) {
  // Far deeper than any reader takes: only a value built in memory gets here.
  constexpr std::size_t kDepth = 10 * codec::kMaxDepth;
  Value v = 1;
  // Each round moves the previous value into a one-element array, so after kDepth rounds the 1
  // sits kDepth arrays deep.
  for (std::size_t i = 0; i < kDepth; ++i) v = Value(Array{std::move(v)});
  const std::string text = to_string(v);
  EXPECT_EQ(text, std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
}

// ---------------------------------------------------------------------------
// JsonValueCursor

using testing::token_log;

TEST(JsonValueCursor, YieldsTheTokensOfTheSameText) {
  // The object keys in these texts are already sorted and unique, so the sorted members of the
  // parsed value come out in the same order as in the text.
  const std::string_view documents[] = {
      R"({"a":[1,-2,2.5,-0.0,1e300,18446744073709551616,"x\u00e9",true,false,null],"b":{},"c":[[],[{}]],"d":"\n"})",
      "[]",
      "{}",
      "-9223372036854775808",
      R"("just text")",
      "null",
  };
  for (std::string_view text : documents) {
    codec::JsonTextCursor text_cursor(text);
    const Value value = parsed(text);
    JsonValueCursor value_cursor(value);
    EXPECT_EQ(token_log(value_cursor, false), token_log(text_cursor, false)) << text;
  }
}

TEST(JsonValueCursor, ContainersCarryTheirCounts) {
  const Value value = parsed(R"({"a":[1,2,3],"b":{"c":[]}})");
  JsonValueCursor cursor(value);
  // Each container opener logs its member count, and the non-negative integers appear with the "u"
  // tag because they are stored as u64.
  EXPECT_EQ(token_log(cursor, true), "{2 s:a [3 u1 u2 u3 ] s:b {1 s:c [0 ] } }");
}

TEST(JsonValueCursor, SkipPassesOverAContainer) {
  const Value value = parsed(R"({"a":[1,[2]],"b":{"x":{}},"c":3})");
  JsonValueCursor cursor(value);
  ASSERT_TRUE(cursor.next());
  std::vector<std::string> keys;
  // After the opening brace, each round reads a key and then a value token; skip is called on
  // every value, the scalar 3 included, and must succeed each time before finish succeeds after
  // the last member.
  while (*cursor.more()) {
    keys.emplace_back(cursor.next()->text);
    const Token t = *cursor.next();
    ASSERT_TRUE(cursor.skip(t));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(cursor.finish());
}

TEST(JsonValueCursor, TooManyElementsNamesTheArrayLength) {
  const Value value = parsed("[1,2,3]");
  JsonValueCursor cursor(value);
  ASSERT_TRUE(cursor.next());
  ASSERT_TRUE(*cursor.more());
  ASSERT_TRUE(cursor.next());
  ASSERT_TRUE(*cursor.more());
  // Only one element has been read, yet the error names the array's whole length of 3, and it
  // carries no position.
  const codec::Error error = cursor.too_many_elements(1);
  EXPECT_EQ(error.to_string(), "invalid length 3, expected fewer elements in array");
  EXPECT_FALSE(error.has_position);
}

TEST(JsonValueCursor, RefusesValuesDeeperThanTheLimit) {
  Value v = 1;
  for (std::size_t i = 0; i <= codec::kMaxDepth; ++i) v = Value(Array{std::move(v)});
  JsonValueCursor cursor(v);
  // The loop builds kMaxDepth + 1 nested arrays; the skipped 2 * kMaxDepth characters are the
  // kMaxDepth openers yielded before the refusal, at two log characters each.
  EXPECT_EQ(token_log(cursor, false).substr(2 * codec::kMaxDepth), "!recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// JsonValueBuilder

TEST(JsonValueBuilder, BuildsSortedObjectsFromSinkCalls) {
  // field and key both name members and write into the same object, so "a" set first by field and
  // then by key ends as u64 8; infinity comes out as null and the bytes as an array of numbers.
  JsonValueBuilder b;
  b.begin_struct(5);
  b.field("z");
  b.f64(std::numeric_limits<double>::infinity());
  b.field("a");
  b.i64(7);
  b.field("m");
  b.begin_array(3);
  b.i64(-7);
  const std::uint8_t raw[] = {1, 255};
  b.bytes(raw);
  b.string("s");
  b.end_array();
  b.key("a");
  b.u64(8);
  b.key("e");
  b.begin_map(0);
  b.end_map();
  b.end_struct();
  const Value v = b.take();
  EXPECT_EQ(to_string(v), R"({"a":8,"e":{},"m":[-7,[1,255],"s"],"z":null})");
  EXPECT_TRUE(v.as_object().find("a")->is_u64());
}

TEST(JsonValueBuilder, ScalarAtTheTop) {
  // With no container begun, a lone scalar becomes the whole value that take returns.
  JsonValueBuilder b;
  b.f64(1.5);
  EXPECT_EQ(b.take(), Value(1.5));
}

}  // namespace
}  // namespace marlune::json
