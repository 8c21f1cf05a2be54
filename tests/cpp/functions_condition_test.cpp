// The condition language of If stages: its written form, its map and array
// reading forms with their messages, copies, and nesting.
#include <gtest/gtest.h>

#include <string>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "functions/condition.hpp"
#include "functions/stage.hpp"
#include "functions/user_function.hpp"

namespace marlune::functions {
namespace {

using C = FunctionCondition;

C read(std::string_view text) {
  auto condition = codec::from_json<C>(text);
  // The streamed message is evaluated only when the expectation fails, so `error()` is read only
  // when there is no value.
  EXPECT_TRUE(condition.has_value()) << text << ": " << condition.error().to_string();
  // On failure the caller gets a default-constructed condition, so its own comparison fails as
  // well and the remaining cases still run.
  return condition.value_or(C());
}

// Returns only the bare `message`, not `to_string()`, which can add the reader's position, so
// expected strings stay independent of where in the text the fault lies.
std::string read_error(std::string_view text) {
  auto condition = codec::from_json<C>(text);
  // On an unexpected success the condition is written back as text, so the failure shows what the
  // input was taken to mean.
  EXPECT_FALSE(condition.has_value()) << text << " read as " << (condition ? codec::to_json(*condition) : "");
  // An unexpected success yields an empty string, which matches none of the expected messages.
  return condition ? std::string() : condition.error().message;
}

// Covers all thirteen kinds, including edge values: an empty field name, the largest 64-bit count
// (18446744073709551615), a zero count and an empty `And` list.
TEST(ConditionForms, EveryKindIsWrittenAndReadBackInBothForms) {
  // The keys go in as "z" then "a" and come out as "a" then "z", so the writer sorts object keys
  // inside held values. The array mixes null, string and negative float.
  const json::Value value = json::Object{{"z", 1}, {"a", json::Array{nullptr, "s", -2.5}}};
  const struct {
    C condition;
    std::string_view text;
  } cases[] = {
      {C::compare(ConditionKind::FieldEquals, "f", value),
       R"({"type":"FieldEquals","value":{"field":"f","value":{"a":[null,"s",-2.5],"z":1}}})"},
      {C::field_exists(""), R"({"type":"FieldExists","value":{"field":""}})"},
      {C::compare(ConditionKind::FieldGreaterThan, "f", 1), R"({"type":"FieldGreaterThan","value":{"field":"f","value":1}})"},
      {C::compare(ConditionKind::FieldLessThan, "f", nullptr), R"({"type":"FieldLessThan","value":{"field":"f","value":null}})"},
      {C::compare(ConditionKind::FieldGreaterThanOrEqual, "f", "x"),
       R"({"type":"FieldGreaterThanOrEqual","value":{"field":"f","value":"x"}})"},
      {C::compare(ConditionKind::FieldLessThanOrEqual, "f", true),
       R"({"type":"FieldLessThanOrEqual","value":{"field":"f","value":true}})"},
      {C::has_records(), R"({"type":"HasRecords"})"},
      {C::count_is(ConditionKind::CountEquals, 3), R"({"type":"CountEquals","value":{"count":3}})"},
      {C::count_is(ConditionKind::CountGreaterThan, 18446744073709551615u),
       R"({"type":"CountGreaterThan","value":{"count":18446744073709551615}})"},
      {C::count_is(ConditionKind::CountLessThan, 0), R"({"type":"CountLessThan","value":{"count":0}})"},
      {C::all_of({}), R"({"type":"And","value":{"conditions":[]}})"},
      {C::any_of({C::has_records(), C::field_exists("a")}),
       R"({"type":"Or","value":{"conditions":[{"type":"HasRecords"},{"type":"FieldExists","value":{"field":"a"}}]}})"},
      {C::negate(C::has_records()), R"({"type":"Not","value":{"condition":{"type":"HasRecords"}}})"},
  };
  // Each case is checked four ways: exact text written, value written, text read back, and the
  // value's own text read back.
  for (const auto& c : cases) {
    // This is a byte-for-byte match, so it fixes "type" before "value" and the key order inside
    // the content.
    EXPECT_EQ(codec::to_json(c.condition), c.text);
    // The value writer gives the same keys and values ("type" < "value" sorts alike).
    EXPECT_EQ(codec::to_value(c.condition), *json::parse(c.text)) << c.text;
    // Reading the expected text must give a condition equal to the one built directly.
    EXPECT_EQ(read(c.text), c.condition) << c.text;
    // A round trip through the value writer and `json::to_string` must also read back equal. This
    // covers the path where the condition was first turned into a value.
    EXPECT_EQ(read(json::to_string(codec::to_value(c.condition))), c.condition) << c.text;
  }
}

// Accepted shapes: keys in any order, unknown keys with any value skipped, a null content for a
// unit kind, the tag as a single-key map, and the two-element array form with the kind given by
// name or by index.
TEST(ConditionReader, AcceptsEveryShapeTheLanguageAllows) {
  // `input` is the accepted text; `written` is the canonical form the read condition writes back
  // as.
  const struct {
    std::string_view input;
    std::string_view written;
  } cases[] = {
      {R"({"value":{"count":3},"type":"CountEquals"})", R"({"type":"CountEquals","value":{"count":3}})"},
      {R"({"x":[{}],"type":"CountEquals","y":1,"value":{"count":3},"z":null})",
       R"({"type":"CountEquals","value":{"count":3}})"},
      {R"({"type":"HasRecords"})", R"({"type":"HasRecords"})"},
      {R"({"type":"HasRecords","value":null})", R"({"type":"HasRecords"})"},
      {R"({"value":null,"type":"HasRecords"})", R"({"type":"HasRecords"})"},
      {R"({"type":{"HasRecords":null}})", R"({"type":"HasRecords"})"},
      {R"({"type":{"FieldExists":{}},"value":{"field":"x"}})", R"({"type":"FieldExists","value":{"field":"x"}})"},
      {R"(["FieldExists",{"field":"x"}])", R"({"type":"FieldExists","value":{"field":"x"}})"},
      {R"([1,{"field":"x"}])", R"({"type":"FieldExists","value":{"field":"x"}})"},
      {R"(["HasRecords",null])", R"({"type":"HasRecords"})"},
      {R"([12,{"condition":[6,null]}])", R"({"type":"Not","value":{"condition":{"type":"HasRecords"}}})"},
      // Extra keys in the content are ignored; the held value keeps its last repeated key, sorted.
      {R"({"type":"FieldEquals","value":{"extra":[1],"value":{"b":1,"a":2,"b":3},"field":"f"}})",
       R"({"type":"FieldEquals","value":{"field":"f","value":{"a":2,"b":3}}})"},
      {R"({"type":"CountLessThan","value":{"count":18446744073709551615}})",
       R"({"type":"CountLessThan","value":{"count":18446744073709551615}})"},
  };
  // Each input is read and written again, so two inputs that mean the same condition give the same
  // text. In the index cases, 1 gives FieldExists, 6 gives HasRecords and 12 gives Not, following
  // the order of the names list below.
  for (const auto& c : cases) EXPECT_EQ(codec::to_json(read(c.input)), c.written) << c.input;
}

// Each input must fail with exactly one message, the first fault the reader meets.
TEST(ConditionReader, MalformedConditionsFailWithTheFirstFaultMet) {
  // The kind names in declaration order. This is also the index order of the array form, which is
  // why the largest index accepted below is 12 (thirteen names, `0 <= i < 13`).
  const std::string names =
      "one of `FieldEquals`, `FieldExists`, `FieldGreaterThan`, `FieldLessThan`, `FieldGreaterThanOrEqual`, "
      "`FieldLessThanOrEqual`, `HasRecords`, `CountEquals`, `CountGreaterThan`, `CountLessThan`, `And`, `Or`, `Not`";
  // `message` is an owned string because some expected messages are built by concatenating with
  // `names`.
  const struct {
    std::string_view input;
    std::string message;
  } cases[] = {
      // Map form: the tag and the content.
      {R"({"type":"FieldExists"})", "missing field `value`"},
      {R"({"value":{"field":"x"}})", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"other":1})", "missing field `type`"},
      {R"({"type":"HasRecords","type":"HasRecords"})", "duplicate field `type`"},
      {R"({"type":"HasRecords","value":null,"type":"HasRecords"})", "duplicate field `type`"},
      {R"({"type":"CountEquals","value":{"count":1},"value":{"count":1}})", "duplicate field `value`"},
      {R"({"value":{"count":1},"value":{"count":1},"type":"CountEquals"})", "duplicate field `value`"},
      {R"({"value":{"count":1},"type":"CountEquals","value":{"count":1}})", "duplicate field `value`"},
      {R"({"type":"hasrecords"})", "unknown variant `hasrecords`, expected " + names},
      {R"({"type":{"Nope":null}})", "unknown variant `Nope`, expected " + names},
      {R"({"type":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type":null})", "invalid type: null, expected string or map"},
      {R"({"type":["HasRecords"]})", "invalid type: sequence, expected string or map"},
      {R"({"type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"HasRecords":null,"Not":null}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"HasRecords":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":{"HasRecords":{"a":1}}})", "invalid type: map, expected unit"},
      // Content rules.
      {R"({"type":"HasRecords","value":{}})", "invalid type: map, expected unit variant FunctionCondition::HasRecords"},
      {R"({"type":"HasRecords","value":false})",
       "invalid type: boolean `false`, expected unit variant FunctionCondition::HasRecords"},
      {R"({"type":"CountEquals","value":[3]})", "invalid type: sequence, expected struct variant FunctionCondition::CountEquals"},
      {R"({"type":"Not","value":null})", "invalid type: null, expected struct variant FunctionCondition::Not"},
      {R"({"type":"FieldEquals","value":{"field":"f"}})", "missing field `value`"},
      {R"({"type":"FieldEquals","value":{}})", "missing field `field`"},
      {R"({"type":"FieldLessThan","value":{"value":1}})", "missing field `field`"},
      {R"({"type":"FieldExists","value":{"field":"a","field":"a"}})", "duplicate field `field`"},
      {R"({"type":"FieldExists","value":{"field":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"CountEquals","value":{"count":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"CountEquals","value":{"count":2.0}})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"type":"CountEquals","value":{"count":"2"}})", "invalid type: string \"2\", expected u64"},
      {R"({"type":"CountEquals","value":{"count":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"And","value":{"conditions":{}}})", "invalid type: map, expected a sequence"},
      {R"({"type":"And","value":{}})", "missing field `conditions`"},
      {R"({"type":"Not","value":{}})", "missing field `condition`"},
      {R"({"type":"Not","value":{"condition":5}})", "invalid type: integer `5`, expected adjacently tagged enum FunctionCondition"},
      // The first failing element of a list ends the read.
      {R"({"type":"Or","value":{"conditions":[{"type":"HasRecords"},{"type":"CountEquals","value":{"count":-2}},{"x":1}]}})",
       "invalid value: integer `-2`, expected u64"},
      // Array form.
      {"[]", "invalid length 0, expected adjacently tagged enum FunctionCondition"},
      {R"(["HasRecords"])", "invalid length 1, expected adjacently tagged enum FunctionCondition"},
      {R"(["HasRecords",null,null])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Nope",null,null])", "unknown variant `Nope`, expected " + names},
      {R"(["HasRecords",{},null])", "invalid type: map, expected unit variant FunctionCondition::HasRecords"},
      {R"([13,{}])", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {R"([-1,{}])", "invalid type: integer `-1`, expected variant identifier"},
      {R"([1.0,{}])", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"([{"HasRecords":null},null])", "invalid type: map, expected variant identifier"},
      // Anything else.
      {R"("HasRecords")", "invalid type: string \"HasRecords\", expected adjacently tagged enum FunctionCondition"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum FunctionCondition"},
      {"null", "invalid type: null, expected adjacently tagged enum FunctionCondition"},
  };
  // A duplicate key is reported whether the repeat comes before or after the other key. A number
  // past the 64-bit range is reported as a floating point value. A negative count is an invalid
  // value, while 2.0 or "2" is an invalid type. A short array names the enum, while a long one
  // reports the expected two elements.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

// A fault deep inside the `Or` list of an `If` stage's condition fails the whole stage read, and
// the condition's own message comes through unchanged.
TEST(ConditionReader, AFailingConditionFailsTheWholeIfStage) {
  auto stage = codec::from_json<Function>(
      R"({"type":"If","condition":{"type":"Or","value":{"conditions":[{"type":"HasRecords"},{"type":"Bad"}]}},)"
      R"("then_functions":[]})");
  // `ASSERT` ends the test here on an unexpected success, so `error()` below is only reached on
  // failure.
  ASSERT_FALSE(stage);
  // Only the opening is compared, because the full message repeats the whole list of condition
  // names.
  EXPECT_TRUE(stage.error().message.starts_with("unknown variant `Bad`, expected one of `FieldEquals`, `FieldExists`"))
      << stage.error().message;
}

// A copy must hold its own nested conditions: changing the copy must leave the source, down to its
// innermost array value, as it was.
TEST(ConditionModel, CopiesShareNothingWithTheirSource) {
  const C source = C::all_of({C::negate(C::compare(ConditionKind::FieldEquals, "f", json::Array{1, 2})),
                              C::count_is(ConditionKind::CountEquals, 1)});
  C copy = source;
  // A fresh copy compares equal to its source.
  EXPECT_EQ(copy, source);
  // The copy is moved into a `Not` and the result is assigned back, so the copy becomes one level
  // deeper than the source.
  copy = C::negate(std::move(copy));
  // The source still writes its original tree, `And` over `Not(FieldEquals)` and `CountEquals`,
  // with none of the copy's wrapping.
  EXPECT_EQ(codec::to_json(source),
            R"({"type":"And","value":{"conditions":[{"type":"Not","value":{"condition":{"type":"FieldEquals",)"
            R"("value":{"field":"f","value":[1,2]}}}},{"type":"CountEquals","value":{"count":1}}]}})");
  // The copy's wrapped condition is exactly the source, so the copy took all of it without
  // changing it.
  EXPECT_EQ(copy.condition(), source);
}

TEST(ConditionReader, NestsAsDeepAsTheTextAllows) {
  // Each Not opens two objects: its own and its content. No limit of the
  // condition's own: only the text reader's 127 open levels.
  auto nots = [](int n) {
    // Builds `n` nested `Not` conditions around a `HasRecords` as raw text.
    std::string text;
    // Each step opens two objects, the `Not` itself and its content holding "condition".
    for (int i = 0; i < n; ++i) text += R"({"type":"Not","value":{"condition":)";
    text += R"({"type":"HasRecords"})";
    // Two closing braces per step balance the two opened.
    for (int i = 0; i < n; ++i) text += "}}";
    return text;
  };
  const C deep = read(nots(63));  // 2 * 63 + 1 = 127 levels
  EXPECT_EQ(codec::to_json(deep), nots(63));
  // With 64 steps the text reaches 2 * 64 + 1 = 129 open levels, past the text reader's 127, so
  // the read fails with the reader's own message rather than a condition fault.
  EXPECT_EQ(read_error(nots(64)), "recursion limit exceeded");
}

}  // namespace
}  // namespace marlune::functions
