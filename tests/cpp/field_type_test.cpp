/*
 * Tests how FieldType and Record values move through the JSON and MessagePack codecs, and how
 * DateTime, Decimal and Uuid parse and print as text. The small helpers wrap one codec call each.
 * They record a non-fatal failure and return a placeholder, so the table-driven loops keep
 * checking their remaining cases. Tables cover how numbers read and how each variant writes, and
 * what a value reads back as once its type has been lost. Further tests cover duplicate keys,
 * failed and oversized reads, and the single nesting limit that every reader and writer shares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "codec/msgpack.hpp"
#include "support/bytes.hpp"
#include "model/field_type.hpp"

namespace marlune::types {
namespace {

using codec::MsgpackLayout;
using testing::from_hex;
using testing::to_hex;
using K = FieldType::Kind;

// Fields go in list order. A repeated name replaces the earlier value.
Record record(std::initializer_list<std::pair<std::string, FieldType>> fields) {
  Record r;
  for (const auto& [name, value] : fields) r.insert_or_assign(name, value);
  return r;
}

// On failure this returns a placeholder string, so the comparison in a table loop fails visibly
// and the loop goes on.
FieldType read_json(std::string_view text) {
  auto v = codec::from_json<FieldType>(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
  return v.value_or(FieldType::string("<failed>"));
}

FieldType read_msgpack(std::string_view hex) {
  auto v = codec::from_msgpack<FieldType>(from_hex(hex));
  EXPECT_TRUE(v.has_value()) << hex << ": " << v.error().to_string();
  return v.value_or(FieldType::string("<failed>"));
}

// Compact layout by default. A failed write yields the hex of an empty string, which no expected
// value matches.
std::string msgpack_hex(const FieldType& v, MsgpackLayout layout = MsgpackLayout::Compact) {
  auto bytes = codec::to_msgpack(v, layout);
  EXPECT_TRUE(bytes.has_value());
  return to_hex(bytes.value_or(""));
}

// Only used with literals that must parse, so value() is expected to succeed.
Decimal decimal(std::string_view text) { return Decimal::parse(text).value(); }

// Integers that fit int64 stay integers, and the minimum fits too. One past the maximum becomes
// floating. A fraction or an exponent makes a float even when the value is whole, so 1e2 gives
// 100.0.
TEST(FieldTypeJson, NumbersReadAsTheNarrowestVariant) {
  struct Case {
    std::string_view text;
    FieldType expected;
  } cases[] = {
      {"9223372036854775807", FieldType::integer(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", FieldType::floating(9223372036854775808.0)},
      {"-9223372036854775808", FieldType::integer(std::numeric_limits<std::int64_t>::min())},
      {"2.5", FieldType::floating(2.5)},
      {"0", FieldType::integer(0)},
      {"1e2", FieldType::floating(100.0)},
      {"true", FieldType::boolean(true)},
      {"null", FieldType::null()},
      {"\"x\"", FieldType::string("x")},
      {"[1,\"a\"]", FieldType::array({FieldType::integer(1), FieldType::string("a")})},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json(c.text), c.expected) << c.text;
}

// A float always keeps a fraction, so 1.0 writes as "1.0". NaN and both infinities write null,
// whether bare or inside NumberValue. Decimals write as quoted strings that keep trailing zeros.
// Objects keep insertion order, so b precedes a. Set, vector, binary and bytes all write as
// arrays, and a duration writes as a secs/nanos object.
TEST(FieldTypeJson, EveryVariantWritesItsPlainDatum) {
  Uuid uuid = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  struct Case {
    FieldType value;
    std::string_view json;
  } cases[] = {
      {FieldType::string("a\"b"), R"("a\"b")"},
      {FieldType::integer(-7), "-7"},
      {FieldType::floating(1.0), "1.0"},
      {FieldType::floating(0.1), "0.1"},
      {FieldType::floating(std::nan("")), "null"},
      {FieldType::floating(-std::numeric_limits<double>::infinity()), "null"},
      {FieldType::number(NumberValue(std::int64_t{3})), "3"},
      {FieldType::number(NumberValue(2.5)), "2.5"},
      {FieldType::number(NumberValue(std::numeric_limits<double>::infinity())), "null"},
      {FieldType::number(NumberValue(decimal("-0.05"))), R"("-0.05")"},
      {FieldType::boolean(false), "false"},
      {FieldType::object(record({{"b", FieldType::integer(1)}, {"a", FieldType::null()}})), R"({"b":1,"a":null})"},
      {FieldType::set({FieldType::integer(1)}), "[1]"},
      {FieldType::vector({FieldType::floating(0.5)}), "[0.5]"},
      {FieldType::date_time(DateTime{0, 0}), R"("1970-01-01T00:00:00Z")"},
      {FieldType::uuid(uuid), R"("67e55044-10b1-426f-9247-bb680e5fe0c8")"},
      {FieldType::decimal(decimal("1.50")), R"("1.50")"},
      {FieldType::decimal(decimal("0.001")), R"("0.001")"},
      {FieldType::duration(Duration{5, 7}), R"({"secs":5,"nanos":7})"},
      {FieldType::binary({0, 200}), "[0,200]"},
      {FieldType::bytes({}), "[]"},
      {FieldType::null(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::to_json(c.value), c.json);
}

// The shortest of three, six or nine digits that holds the nanoseconds is used. 120,000,000 gives
// .120 and 1,000 gives .000001. 1,500 needs nine digits, and 0 drops the fraction entirely.
TEST(FieldTypeJson, DateTimeFractionHasThreeSixOrNineDigits) {
  struct Case {
    std::uint32_t nanos;
    std::string_view text;
  } cases[] = {
      {0, "2024-05-01T12:00:00Z"},
      {120'000'000, "2024-05-01T12:00:00.120Z"},
      {1'000, "2024-05-01T12:00:00.000001Z"},
      {1'500, "2024-05-01T12:00:00.000001500Z"},
  };
  const auto base = DateTime::from_civil(2024, 5, 1, 12, 0, 0, 0).value();
  for (const auto& c : cases) EXPECT_EQ((DateTime{base.unix_seconds, c.nanos}.to_string()), c.text);
}

// Year -1 keeps four digits behind its minus sign. Year 10000 needs five digits and gets a plus
// sign. A time just before the epoch still prints a positive nine-digit fraction for 5 ns.
TEST(FieldTypeJson, DateTimeYearsOutsideFourDigitsCarryTheirSign) {
  EXPECT_EQ(DateTime::from_civil(-1, 1, 1, 0, 0, 0, 0)->to_string(), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::from_civil(10000, 12, 31, 23, 59, 59, 0)->to_string(), "+10000-12-31T23:59:59Z");
  EXPECT_EQ(DateTime::from_civil(1969, 12, 31, 23, 59, 59, 5)->to_string(), "1969-12-31T23:59:59.000000005Z");
}

// JSON carries no type tags, so a value reads back as its plain shape: decimals and datetimes as
// strings, sets and bytes as arrays, a duration as an object, NaN as null.
TEST(FieldTypeJson, WrittenValuesReadBackAsTheirShape) {
  struct Case {
    FieldType written;
    FieldType read_back;
  } cases[] = {
      {FieldType::number(NumberValue(std::int64_t{4})), FieldType::integer(4)},
      {FieldType::floating(std::nan("")), FieldType::null()},
      {FieldType::decimal(decimal("1.50")), FieldType::string("1.50")},
      {FieldType::date_time(DateTime{0, 120'000'000}), FieldType::string("1970-01-01T00:00:00.120Z")},
      {FieldType::set({FieldType::boolean(true)}), FieldType::array({FieldType::boolean(true)})},
      {FieldType::bytes({1, 2}), FieldType::array({FieldType::integer(1), FieldType::integer(2)})},
      {FieldType::duration(Duration{1, 2}),
       FieldType::object(record({{"secs", FieldType::integer(1)}, {"nanos", FieldType::integer(2)}}))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json(codec::to_json(c.written)), c.read_back);
}

// uint64 max does not fit int64, so it becomes floating. Smaller unsigned values and negatives
// stay integers.
TEST(FieldTypeJson, FromJsonValueKeepsIntegersThatFit) {
  EXPECT_EQ(FieldType::from(json::Value(std::uint64_t{18446744073709551615u})),
            FieldType::floating(18446744073709551615.0));
  EXPECT_EQ(FieldType::from(json::Value(std::int64_t{-3})), FieldType::integer(-3));
  EXPECT_EQ(FieldType::from(json::Value(std::uint64_t{7})), FieldType::integer(7));
  json::Object o;
  o.insert("k", json::Array{json::Value(1.5), json::Value(nullptr), json::Value("s")});
  EXPECT_EQ(FieldType::from(json::Value(o)),
            FieldType::object(record({{"k", FieldType::array({FieldType::floating(1.5), FieldType::null(),
                                                              FieldType::string("s")})}})));
}

// Four keys with "a" repeated give three fields. The last value wins, but "a" keeps its first
// position. A secs/nanos object reads as a plain Object, not a Duration.
TEST(RecordJson, ObjectsReadWithLastValueOfRepeatedKeys) {
  auto r = codec::from_json<Record>(R"({"a":1,"secs":2,"nanos":3,"a":4})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(*r->find("a"), FieldType::integer(4));
  // Field order follows the input, which a caller sees as dict order.
  EXPECT_EQ(r->begin()->first, "a");
  auto nested = read_json(R"({"secs":1,"nanos":2})");
  EXPECT_EQ(nested.kind(), K::Object);
}

// Maps read from JSON gather their fields per nesting depth before they take
// them: a read that fails half-way, or a huge map, must leave nothing behind
// for the maps read after it.
TEST(RecordJson, MapsReadAfterFailedOrHugeOnesHoldOnlyTheirOwnFields) {
  // Each broken input fails at a different depth and point: inside an array, inside a nested map,
  // and after a closed nested map.
  for (std::string_view broken : {R"({"a":{"x":1,"y":[)", R"({"a":{"x":{"deep":true,"y":)", R"({"k":1,"a":{"x":1}x)"}) {
    EXPECT_FALSE(codec::from_json<Record>(broken).has_value()) << broken;
  }
  std::string huge = R"({"big":{)";
  // Builds "f0":0,"f1":1,… with a comma before every field except the first.
  for (int i = 0; i < 300; ++i) huge += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":" + std::to_string(i);
  huge += "}}";
  auto big = codec::from_json<Record>(huge);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->find("big")->as_object().size(), 300u);

  // The nested duplicate z keeps only its last value, and the siblings w and n hold nothing left
  // over from the earlier reads.
  auto r = codec::from_json<Record>(R"({"a":{"z":2,"z":3},"w":{"q":{"r":1}},"n":4})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, record({{"a", FieldType::object(record({{"z", FieldType::integer(3)}}))},
                        {"w", FieldType::object(record({{"q", FieldType::object(record({{"r", FieldType::integer(1)}}))}}))},
                        {"n", FieldType::integer(4)}}));
}

// The error text is compared exactly. Surrounding whitespace is accepted, but any token after the
// map is refused.
TEST(RecordJson, OnlyAMapIsARecord) {
  auto r = codec::from_json<Record>("[1]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: sequence, expected a map");
  EXPECT_EQ(codec::to_json(Record{}), "{}");
  EXPECT_TRUE(codec::from_json<Record>("{}")->empty());
  EXPECT_TRUE(codec::from_json<Record>(" { } \n")->empty());
  EXPECT_FALSE(codec::from_json<Record>("{} x").has_value());
}

// Overwriting f42 keeps the count at 100 and the field at index 42. Erasing from the copy leaves r
// untouched, so the two differ. A JSON round trip reproduces r exactly.
TEST(RecordJson, LargeRecordsFindEveryFieldAndReplaceInPlace) {
  Record r;
  for (int i = 0; i < 100; ++i) r.insert_or_assign("f" + std::to_string(i), FieldType::integer(i));
  r.insert_or_assign("f42", FieldType::string("x"));
  EXPECT_EQ(r.size(), 100u);
  EXPECT_EQ(*r.find("f42"), FieldType::string("x"));
  EXPECT_EQ((r.begin() + 42)->first, "f42");
  Record copy = r;
  EXPECT_EQ(*copy.find("f99"), FieldType::integer(99));
  EXPECT_TRUE(copy.erase("f0"));
  EXPECT_EQ(copy.find("f0"), nullptr);
  EXPECT_EQ(*copy.find("f1"), FieldType::integer(1));
  EXPECT_FALSE(copy == r);
  auto read = codec::from_json<Record>(codec::to_json(r));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, r);
}

// Each expected hex is the shortest encoding for its value. A Named duration writes its field
// names where Compact writes a bare pair. NaN is checked with isnan after a round trip because it
// never compares equal.
TEST(FieldTypeMsgpack, WritesShortestForms) {
  Uuid uuid = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  struct Case {
    FieldType value;
    std::string_view hex;
  } cases[] = {
      {FieldType::integer(127), "7f"},
      {FieldType::integer(128), "cc 80"},
      {FieldType::integer(-33), "d0 df"},
      {FieldType::floating(1.0), "cb 3f f0 00 00 00 00 00 00"},
      {FieldType::string("ab"), "a2 61 62"},
      {FieldType::binary({0, 200}), "92 00 cc c8"},
      {FieldType::uuid(uuid), "c4 10 67 e5 50 44 10 b1 42 6f 92 47 bb 68 0e 5f e0 c8"},
      {FieldType::decimal(decimal("1.50")), "a4 31 2e 35 30"},
      {FieldType::duration(Duration{1, 2}), "92 01 02"},
      {FieldType::object(Record{}), "80"},
      {FieldType::null(), "c0"},
  };
  for (const auto& c : cases) EXPECT_EQ(msgpack_hex(c.value), c.hex);
  EXPECT_EQ(msgpack_hex(FieldType::duration(Duration{1, 2}), MsgpackLayout::Named),
            "82 a4 73 65 63 73 01 a5 6e 61 6e 6f 73 02");
  auto nan = codec::from_msgpack<FieldType>(from_hex(msgpack_hex(FieldType::floating(std::nan("")))));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->as_float()));
}

// Bin payloads that read as text become strings, including a sixteen-byte one and a bin map key.
// The UUID test's sixteen bytes come back as a UUID instead. An unsigned value past int64 and a
// single-precision float both read as floating.
TEST(FieldTypeMsgpack, BinReadsAsTextThenUuid) {
  EXPECT_EQ(read_msgpack("c4 10 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41"),
            FieldType::string("AAAAAAAAAAAAAAAA"));
  EXPECT_EQ(read_msgpack("c4 10 67 e5 50 44 10 b1 42 6f 92 47 bb 68 0e 5f e0 c8").kind(), K::UUID);
  EXPECT_EQ(read_msgpack("c4 01 41"), FieldType::string("A"));
  EXPECT_EQ(read_msgpack("81 c4 01 6b 01"), FieldType::object(record({{"k", FieldType::integer(1)}})));
  EXPECT_EQ(read_msgpack("cf ff ff ff ff ff ff ff ff"), FieldType::floating(18446744073709551615.0));
  EXPECT_EQ(read_msgpack("ca 3f c0 00 00"), FieldType::floating(1.5));
}

// A mismatch anywhere inside, even nested in an array, fails the whole value with the
// untagged-enum message. Reading into Record instead reports an integer key against the expected
// string.
TEST(FieldTypeMsgpack, MismatchesFailTheWholeValue) {
  const std::string_view mismatch = "data did not match any variant of untagged enum FieldType";
  for (std::string_view hex : {"c4 03 ff fe fd", "81 01 02", "91 81 01 02", "d4 01 00"}) {
    auto v = codec::from_msgpack<FieldType>(from_hex(hex));
    ASSERT_FALSE(v.has_value()) << hex;
    EXPECT_EQ(v.error().message, mismatch) << hex;
  }
  auto r = codec::from_msgpack<Record>(from_hex("81 01 02"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string");
}

// Five thousand levels must be refused rather than overflow the stack, while a hundred levels read
// normally.
TEST(FieldTypeReaders, HostileNestingFailsWithoutCrashing) {
  std::string deep_json(5000, '[');
  EXPECT_FALSE(codec::from_json<FieldType>(deep_json).has_value());
  std::string deep_msgpack(5000, '\x91');
  deep_msgpack.push_back('\xc0');
  EXPECT_FALSE(codec::from_msgpack<FieldType>(deep_msgpack).has_value());
  std::string ok_json = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(codec::from_json<FieldType>(ok_json).has_value());
}

// A record whose value nests `levels` arrays and maps in all, the record's
// own map counting as the first, in each input form the readers take.
struct NestedRecord {
  // levels counts the record's own map, so the value nests levels-1 arrays: levels 3 gives
  // {"v":[[null]]}.
  std::size_t levels;
  std::string json() const {
    return "{\"v\":" + std::string(levels - 1, '[') + "null" + std::string(levels - 1, ']') + "}";
  }
  std::string msgpack() const {
    // The same shape as json(): a one-entry map keyed v, then levels-1 one-element arrays around a
    // nil.
    std::string bytes = "\x81\xa1v";
    bytes.append(levels - 1, '\x91');
    return bytes + '\xc0';
  }
  json::Value value() const {
    json::Value v;
    // Starts from a default-constructed value and wraps it levels-1 times.
    for (std::size_t i = 1; i < levels; ++i) v = json::Value(json::Array{std::move(v)});
    return json::Value(json::Object{{"v", std::move(v)}});
  }
  Record record() const {
    FieldType v = FieldType::null();
    for (std::size_t i = 1; i < levels; ++i) v = FieldType::array({std::move(v)});
    Record r;
    r.insert_or_assign("v", std::move(v));
    return r;
  }
};

// One limit for every format: what one writes, the others read, and 127
// levels is where all of them stop.
TEST(RecordNesting, EveryReaderAndWriterStopsAtTheSameLevel) {
  // Each form pairs its reader with the exact error message it gives past the limit.
  struct Form {
    std::string_view name;
    std::function<codec::Result<Record>(const NestedRecord&)> read;
    std::string_view too_deep;
  };
  const Form forms[] = {
      {"json text", [](const NestedRecord& n) { return codec::from_json<Record>(n.json()); },
       "recursion limit exceeded"},
      {"json value", [](const NestedRecord& n) { return codec::from_value<Record>(n.value()); },
       "recursion limit exceeded"},
      {"msgpack", [](const NestedRecord& n) { return codec::from_msgpack<Record>(n.msgpack()); },
       "depth limit exceeded"},
  };
  // 127 levels must read back equal to the built record, and 128 must be refused.
  const NestedRecord at_limit{127}, past_limit{128};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    auto read = form.read(at_limit);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, at_limit.record());
    auto refused = form.read(past_limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, form.too_deep);
  }
  // At 127 levels both layouts write bytes identical to the hand-built input, and at 128 both
  // refuse with one message.
  for (const auto layout : {MsgpackLayout::Compact, MsgpackLayout::Named}) {
    auto written = codec::to_msgpack(at_limit.record(), layout);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, at_limit.msgpack());
    auto refused = codec::to_msgpack(past_limit.record(), layout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "depth limit exceeded");
  }
  EXPECT_EQ(codec::to_json(at_limit.record()), at_limit.json());
}

// Types are lost on the way back: the set returns as an array, and the datetime as a string with a
// nine-digit fraction for its 5 ns.
TEST(FieldTypeMsgpack, RecordsRoundTripInBothLayouts) {
  Record r = record({{"name", FieldType::string("Ada")},
                     {"age", FieldType::integer(36)},
                     {"tags", FieldType::set({FieldType::string("x")})},
                     {"at", FieldType::date_time(DateTime{1'700'000'000, 5})},
                     {"nested", FieldType::object(record({{"n", FieldType::null()}}))}});
  for (auto layout : {MsgpackLayout::Compact, MsgpackLayout::Named}) {
    auto bytes = codec::to_msgpack(r, layout);
    ASSERT_TRUE(bytes.has_value());
    auto back = codec::from_msgpack<Record>(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back->find("tags"), FieldType::array({FieldType::string("x")}));
    EXPECT_EQ(*back->find("at"), FieldType::string("2023-11-14T22:13:20.000000005Z"));
    EXPECT_EQ(*back->find("nested"), FieldType::object(record({{"n", FieldType::null()}})));
  }
}

// Offsets convert to UTC: +02:00 subtracts two hours and -00:30 adds thirty minutes. A space
// separator and a lowercase t or z are accepted, and .5 prints as .500. The refused inputs lack a
// time or an offset, name an impossible date, hour, minute or second, have an empty fraction, or
// carry trailing text.
TEST(Scalars, TextFormsParseAndRefuse) {
  EXPECT_EQ(DateTime::parse("2024-05-01T14:00:00+02:00")->to_string(), "2024-05-01T12:00:00Z");
  EXPECT_EQ(DateTime::parse("2024-05-01 12:00:00.5z")->to_string(), "2024-05-01T12:00:00.500Z");
  EXPECT_EQ(DateTime::parse("2024-05-01t12:00:00-00:30")->to_string(), "2024-05-01T12:30:00Z");
  for (std::string_view bad : {"", "2024-05-01", "2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z",
                               "2024-05-01T12:00:00", "2024-05-01T12:00:00Zx", "2024-05-01T12:00:00.Z",
                               "2024-05-01T12:60:00Z", "2024-05-01T12:00:61Z"})
    EXPECT_FALSE(DateTime::parse(bad).has_value()) << bad;
  // A leap second is the last second of its minute run over: it reads as the
  // first second of the next minute, fraction kept.
  const std::pair<std::string_view, std::string_view> leap[] = {
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"1998-12-31T23:59:60.999999999Z", "1999-01-01T00:00:00.999999999Z"},
      {"2015-06-30T23:59:60-00:30", "2015-07-01T00:30:00Z"},
      {"2024-02-28 12:34:60z", "2024-02-28T12:35:00Z"},
  };
  for (const auto& [text, utc] : leap) {
    auto parsed = DateTime::parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->to_string(), utc) << text;
  }
  // Trailing zeros survive. The largest mantissa shown parses, but one more does not, and neither
  // does exponent notation or a fraction that is too long.
  EXPECT_EQ(decimal("-12.50").to_string(), "-12.50");
  EXPECT_EQ(decimal("79228162514264337593543950335").to_string(), "79228162514264337593543950335");
  EXPECT_FALSE(Decimal::parse("79228162514264337593543950336").has_value());
  EXPECT_FALSE(Decimal::parse("1e5").has_value());
  EXPECT_FALSE(Decimal::parse("0.00000000000000000000000000001").has_value());
  // A non-hex digit is refused. Uppercase input parses and prints in lowercase.
  EXPECT_FALSE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0cg").has_value());
  EXPECT_EQ(Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8")->to_string(),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

}  // namespace
}  // namespace marlune::types
