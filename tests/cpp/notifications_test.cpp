/*
 * Tests how the two notification payloads are read from JSON, MessagePack and an already parsed
 * JSON value. It covers which documents are accepted, the exact error text and position of each
 * refusal, how the optional records member is kept, where nesting stops, and how MessagePack map
 * keys may be names or field positions. The JSON tables go through outcome, so accepted and
 * refused inputs share one table.
 */
#include <gtest/gtest.h>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "codec/msgpack.hpp"
#include "model/notifications.hpp"

namespace marlune {
namespace {

using notifications::MutationNotificationPayload;
using notifications::SchemaChangedPayload;

// The error text a reader gives, or "" when it accepts the input.
template <class T, class Read>
std::string outcome(Read read) {
  // Runs the reader once. Success maps to "" and failure to the error's to_string text, which for
  // JSON input ends with the line and column.
  auto r = read();
  return r ? std::string() : r.error().to_string();
}

TEST(MutationNotificationRead, JsonCases) {
  struct Case {
    std::string_view input;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"collection":"c","event":"insert","record_ids":["a"],"timestamp":"t"})", ""},
      {R"({"collection":"c","event":"","record_ids":[],"records":null,"timestamp":"","extra":[1,{}]})", ""},
      {R"(["c","insert",["r1"],null,"t"])", ""},
      {"{\"collection\":\"c\",\"event\":\"e\",\"record_ids\":[],\"timestamp\":\"t\"} \r\n\t", ""},
      {R"(["c","insert",["r1"],"t"])", "invalid length 4, expected struct MutationNotificationPayload with 5 elements at line 1 column 25"},
      {R"(["c","insert",["r1"],null,"t",1])", "trailing characters at line 1 column 31"},
      {R"({"event":"e","record_ids":[]})", "missing field `collection` at line 1 column 29"},
      {R"({"collection":"c","record_ids":[]})", "missing field `event` at line 1 column 34"},
      {R"({"collection":"c","event":"e","event":"f"})", "duplicate field `event` at line 1 column 37"},
      {R"({"collection":"c","event":"e","record_ids":["a",7],"timestamp":"t"})",
       "invalid type: integer `7`, expected a string at line 1 column 49"},
      {R"({"collection":"c","event":"e","record_ids":null,"timestamp":"t"})",
       "invalid type: null, expected a sequence at line 1 column 47"},
      {R"({"collection":"c","event":"e","record_ids":[],"timestamp":5})",
       "invalid type: integer `5`, expected a string at line 1 column 59"},
      {R"({"collection":null,"event":"e","record_ids":[],"timestamp":"t"})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"("c")", "invalid type: string \"c\", expected struct MutationNotificationPayload at line 1 column 3"},
      // A second value after the record is not one notification.
      {R"({"collection":"c","event":"e","record_ids":[],"timestamp":"t"} {})", "trailing characters at line 1 column 64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<MutationNotificationPayload>(
                  [&] { return codec::from_json<MutationNotificationPayload>(c.input); }),
              c.error)
        << c.input;
  }
}

TEST(MutationNotificationRead, RecordsKeepsAnyValueButNeverNull) {
  struct Case {
    std::string_view records;  // the member's text, "" for no member
    // The value records must hold, or nullopt when it must be absent.
    std::optional<std::string_view> kept;
  } cases[] = {
      {"", std::nullopt},
      {R"("records":null,)", std::nullopt},
      {R"("records":[],)", "[]"},
      {R"("records":{"a":1},)", R"({"a":1})"},
      {R"("records":"x",)", R"("x")"},
      {R"("records":7,)", "7"},
  };
  for (const auto& c : cases) {
    // Each case puts its member text just before timestamp, so the other fields are checked
    // unchanged whatever records holds.
    std::string text = R"({"collection":"c","event":"update","record_ids":["r1","r2"],)" + std::string(c.records) +
                       R"("timestamp":"2024-01-01T00:00:00Z"})";
    auto read = codec::from_json<MutationNotificationPayload>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(read->collection, "c");
    EXPECT_EQ(read->record_ids, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(read->timestamp, "2024-01-01T00:00:00Z");
    ASSERT_EQ(read->records.has_value(), c.kept.has_value()) << text;
    if (c.kept) {
      // An explicit null reads the same as no member, so records is empty in both cases. Any other
      // JSON value, including a string or a number, is kept as it is.
      EXPECT_EQ(*read->records, json::parse(*c.kept).value()) << text;
    }
  }
}

TEST(MutationNotificationRead, NestingBeyondTheLimitFails) {
  // The record's own object is the first level: 126 more fit, 127 do not.
  auto nested = [](std::size_t levels) {
    return R"({"collection":"c","event":"e","record_ids":[],"timestamp":"t","records":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // 126 brackets plus the outer object make 127 levels, which is accepted. 127 brackets make 128
  // levels, which is refused.
  EXPECT_TRUE(codec::from_json<MutationNotificationPayload>(nested(126)));
  auto r = codec::from_json<MutationNotificationPayload>(nested(127));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// version must be a JSON integer from 0 to 2^64-1. -1 is an invalid value. A fraction, the
// exponent form 2e3 (reported as 2000.0), and 2^64 itself (read as a float) are invalid types, and
// so is a quoted number.
TEST(SchemaChangedRead, JsonCases) {
  struct Case {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {R"({"collection":"c","version":0,"primary_key_alias":"id"})", ""},
      {R"({"collection":"c","version":18446744073709551615,"primary_key_alias":""})", ""},
      {R"({"collection":"c","version":3,"primary_key_alias":"id","fields":{"a":1}})", ""},
      {R"(["c",4,"id"])", ""},
      {R"(["c",4])", "invalid length 2, expected struct SchemaChangedPayload with 3 elements at line 1 column 7"},
      {R"({"collection":"c","version":-1,"primary_key_alias":"id"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"collection":"c","version":1.5,"primary_key_alias":"id"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
      {R"({"collection":"c","version":2e3,"primary_key_alias":"id"})",
       "invalid type: floating point `2000.0`, expected u64 at line 1 column 31"},
      {R"({"collection":"c","version":18446744073709551616,"primary_key_alias":"id"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48"},
      {R"({"collection":"c","version":"3","primary_key_alias":"id"})",
       "invalid type: string \"3\", expected u64 at line 1 column 31"},
      {R"({"collection":"c","version":3})", "missing field `primary_key_alias` at line 1 column 30"},
      {R"({"collection":"c"})", "missing field `version` at line 1 column 18"},
      {"null", "invalid type: null, expected struct SchemaChangedPayload at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<SchemaChangedPayload>([&] { return codec::from_json<SchemaChangedPayload>(c.input); }),
              c.error)
        << c.input;
  }
  // The array form gives collection, version and primary_key_alias in that order.
  EXPECT_EQ(codec::from_json<SchemaChangedPayload>(R"(["c",4,"id"])").value(), (SchemaChangedPayload{"c", 4, "id"}));
}

TEST(NotificationRead, MessagePackNamedAndPositionalKeys) {
  // Keys by name, by position (0 to 2) and an unknown position (3), which is
  // skipped with its value.
  codec::MsgpackWriter w(codec::MsgpackLayout::Named);
  // Keys 0 and 2 stand for collection and primary_key_alias and mix with the named version key in
  // one map. The one-element array under key 3 is skipped as a whole.
  w.begin_map(4);
  w.u64(0);
  w.string("orders");
  w.key("version");
  w.u64(9);
  w.u64(2);
  w.string("order_id");
  w.u64(3);
  w.begin_array(1);
  w.null();
  w.end_array();
  w.end_map();
  EXPECT_EQ(codec::from_msgpack<SchemaChangedPayload>(w.take()).value(),
            (SchemaChangedPayload{"orders", 9, "order_id"}));

  // A key of another kind names no field.
  codec::MsgpackWriter bad(codec::MsgpackLayout::Named);
  bad.begin_map(1);
  bad.boolean(true);
  bad.u64(1);
  bad.end_map();
  auto r = codec::from_msgpack<SchemaChangedPayload>(bad.take());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: boolean `true`, expected field identifier");

  // The array form, with the records element present.
  codec::MsgpackWriter array(codec::MsgpackLayout::Named);
  array.begin_array(5);
  array.string("c");
  array.string("delete");
  array.begin_array(0);
  array.end_array();
  // The fourth array element becomes records as a JSON object, so the signed -2 compares equal to
  // the parsed {"n":-2}.
  array.begin_map(1);
  array.key("n");
  array.i64(-2);
  array.end_map();
  array.string("t");
  array.end_array();
  auto m = codec::from_msgpack<MutationNotificationPayload>(array.take());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->event, "delete");
  EXPECT_EQ(*m->records, json::parse(R"({"n":-2})").value());
}

// from_value reads an already parsed JSON tree with the same field rules. A missing member gives
// the same wording as the text reader.
TEST(NotificationRead, FromBufferedValue) {
  auto value = json::parse(R"({"collection":"c","event":"e","record_ids":["x"],"timestamp":"t","records":[{"a":1}]})");
  auto m = codec::from_value<MutationNotificationPayload>(value.value());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->record_ids, std::vector<std::string>{"x"});
  auto s = codec::from_value<SchemaChangedPayload>(json::parse(R"({"collection":"c","version":1})").value());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "missing field `primary_key_alias`");
}

}  // namespace
}  // namespace marlune
