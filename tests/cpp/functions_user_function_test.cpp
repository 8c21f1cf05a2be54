// Stored functions and run results: reading a UserFunction (object and array
// forms, every message), its two written forms, deep copies, the nesting
// allowance, and FunctionResult with its statistics.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "codec/io.hpp"
#include "support/codec_support.hpp"
#include "codec/json_value.hpp"
#include "functions/user_function.hpp"

namespace marlune::functions {
namespace {

using marlune::testing::read;
using marlune::testing::read_error;

constexpr std::string_view kFull =
    R"({"http_path":"/p","tags":["a","b"],"functions":[{"output_field":"n","type":"Count"}],)"
    R"("parameters":{"limit":{"required":true,"default":10,"description":"d","name":"inner"},"q":{}},)"
    R"("version":"2","description":"desc","name":"n","label":"l","id":"i","http_method":"GET",)"
    R"("created_at":"2024-01-02T03:04:05+02:00","updated_at":null,"unknown":{"x":[1,{"y":null}]}})";

// The same function has two written forms: to_json writes fields in their declaration order, while
// to_value builds a tree whose object keys print in alphabetical order.
TEST(UserFunctionForms, TextKeepsDeclarationOrderAndValueSortsKeys) {
  const UserFunction f = read<UserFunction>(kFull);
  // Absent optional fields, created_at, updated_at and each parameter's inner name are left out.
  // The empty parameter q comes back as {"required":false} because required is written even when
  // it was not given.
  EXPECT_EQ(codec::to_json(f),
            R"({"id":"i","label":"l","name":"n","description":"desc","version":"2",)"
            R"("parameters":{"limit":{"required":true,"default":10,"description":"d"},"q":{"required":false}},)"
            R"("functions":[{"type":"Count","output_field":"n"}],"tags":["a","b"],"http_method":"GET","http_path":"/p"})");
  // Here the keys run description, functions, http_method, http_path, id and so on. Inside limit,
  // default comes before description, which comes before required.
  EXPECT_EQ(json::to_string(codec::to_value(f)),
            R"({"description":"desc","functions":[{"output_field":"n","type":"Count"}],"http_method":"GET",)"
            R"("http_path":"/p","id":"i","label":"l","name":"n",)"
            R"("parameters":{"limit":{"default":10,"description":"d","required":true},"q":{"required":false}},)"
            R"("tags":["a","b"],"version":"2"})");
  // Read, never written: the instant in UTC, and the inner name apart from the key.
  EXPECT_EQ(f.created_at, types::DateTime::parse("2024-01-02T01:04:05Z").value());
  // An explicit null reads as an absent time, the same as leaving the key out.
  EXPECT_FALSE(f.updated_at);
  // The parameter's own name field is kept apart from its map key limit, even though to_json drops
  // it.
  EXPECT_EQ(f.parameters.at("limit").name, "inner");
  // A JSON integer default becomes an integer FieldType, not a float.
  EXPECT_EQ(f.parameters.at("limit").default_value, types::FieldType::integer(10));
  // A list answer, element by element.
  const auto list = read<std::vector<UserFunction>>("[" + std::string(kFull) + R"(,{"label":"m","name":"m","functions":[]}])");
  // The second element is the smallest function, so the list mixes a full and a minimal entry.
  ASSERT_EQ(list.size(), 2u);
  // An element read from a list equals the same text read on its own.
  EXPECT_EQ(list[0], f);
  // The list's value form is each element's value form in order. The minimal element gains empty
  // parameters and tags, but no keys for its absent optional fields.
  EXPECT_EQ(json::to_string(codec::to_value(list)),
            "[" + json::to_string(codec::to_value(f)) + R"(,{"functions":[],"label":"m","name":"m","parameters":{},"tags":[]}])");
}

// Only label, name and functions are required; everything else gets an absent or empty value.
TEST(UserFunctionForms, TheSmallestFunctionGetsItsAbsentValues) {
  // Whitespace around the document is allowed.
  const UserFunction f = read<UserFunction>(R"( {"label":"l","name":"n","functions":[]} )");
  EXPECT_TRUE(f.parameters.empty());
  EXPECT_TRUE(f.tags.empty());
  EXPECT_FALSE(f.id || f.description || f.version || f.created_at || f.http_method || f.http_path);
  // Empty parameters and tags are still written while absent optionals are not, so the smallest
  // written form has five keys.
  EXPECT_EQ(codec::to_json(f), R"({"label":"l","name":"n","parameters":{},"functions":[],"tags":[]})");
  // An explicit null for an optional field reads as absent, so the written form matches the one
  // without the key.
  EXPECT_EQ(codec::to_json(read<UserFunction>(R"({"label":"l","name":"n","functions":[],"id":null})")),
            R"({"label":"l","name":"n","parameters":{},"functions":[],"tags":[]})");
}

// A parameter definition reads from an object or a four-element array and writes required first,
// then default only when one is present.
TEST(UserFunctionForms, ParameterDefinitionsReadAndWriteAsDeclared) {
  const UserFunction f = read<UserFunction>(
      R"({"label":"l","name":"n","functions":[],"parameters":{"a":{},"b":{"default":null,"name":"x"},)"
      R"("c":{"required":true},"c":{"default":"last"},"d":["inner",true,[1,"s"],null]}})");
  // The duplicate key c is not an error inside the parameters map. The later definition replaces
  // the earlier one whole, so c loses required:true. The array for d gives name inner, required
  // true and default [1,"s"].
  EXPECT_EQ(codec::to_json(f),
            R"({"label":"l","name":"n","parameters":{"a":{"required":false},"b":{"required":false},)"
            R"("c":{"required":false,"default":"last"},"d":{"required":true,"default":[1,"s"]}},"functions":[],"tags":[]})");
  // An empty object equals a default-constructed ParameterDefinition, so each field's absent value
  // matches the constructor's.
  EXPECT_EQ(f.parameters.at("a"), ParameterDefinition{});
  EXPECT_FALSE(f.parameters.at("b").default_value);  // null is no default
  // The first array element is the inner name, which is read but never written.
  EXPECT_EQ(f.parameters.at("d").name, "inner");
}

// The array form reads fields by position, twelve in all.
TEST(UserFunctionForms, ArrayFormTakesTwelveElements) {
  const UserFunction f = read<UserFunction>(
      R"(["i","l","n",null,null,{},[{"type":"Count","output_field":"c"}],["t"],null,null,null,"/p"])");
  // Positions 0 to 2 are id, label and name, and the nulls at 3, 4 and 8 to 10 leave those fields
  // absent. Positions 5, 6 and 7 give parameters, functions and tags, and the last element sets
  // http_path.
  EXPECT_EQ(codec::to_json(f),
            R"({"id":"i","label":"l","name":"n","parameters":{},"functions":[{"type":"Count","output_field":"c"}],)"
            R"("tags":["t"],"http_path":"/p"})");
}

TEST(UserFunctionReader, MalformedFunctionsFailWithTheirMessages) {
  // Each input is paired with the exact message text. The cases show that a wrong type in a
  // present field is reported before missing fields are checked, that a bad nested stage fails the
  // whole function, and that the array form wants exactly twelve elements.
  const struct {
    std::string_view input;
    std::string_view message;
  } cases[] = {
      {R"({"functions":[]})", "missing field `label`"},
      {R"({"label":"l","functions":[]})", "missing field `name`"},
      {R"({"label":"l","name":"n"})", "missing field `functions`"},
      {R"({"label":null,"name":"n","functions":[]})", "invalid type: null, expected a string"},
      {R"({"label":"l","name":"n","functions":[],"version":2})", "invalid type: integer `2`, expected a string"},
      {R"({"label":"l","name":"n","functions":[],"parameters":null})", "invalid type: null, expected a map"},
      {R"({"label":"l","name":"n","functions":[],"parameters":[]})", "invalid type: sequence, expected a map"},
      {R"({"label":"l","name":"n","functions":null})", "invalid type: null, expected a sequence"},
      {R"({"label":"l","name":"n","functions":[],"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"label":"l","name":"n","functions":[],"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"label":"l","label":"l","name":"n","functions":[]})", "duplicate field `label`"},
      {R"({"label":"l","name":"n","functions":[],"created_at":12345})",
       "invalid type: integer `12345`, expected an RFC 3339 formatted date and time string"},
      {R"({"label":"l","name":"n","functions":[],"created_at":"yesterday"})", "input contains invalid characters"},
      {R"({"label":"l","name":"n","functions":[],"updated_at":"2024-01-02"})", "premature end of input"},
      {R"({"label":"l","name":"n","functions":[],"parameters":{"p":{"required":null}}})",
       "invalid type: null, expected a boolean"},
      {R"({"label":"l","name":"n","functions":[],"parameters":{"p":{"required":true,"required":true}}})",
       "duplicate field `required`"},
      {R"({"label":"l","name":"n","functions":[],"parameters":{"p":5}})",
       "invalid type: integer `5`, expected struct ParameterDefinition"},
      {R"({"label":"l","name":"n","functions":[],"parameters":{"p":[]}})",
       "invalid length 2, expected struct ParameterDefinition with 4 elements"},
      // A bad value is reported before a missing field.
      {R"({"version":2})", "invalid type: integer `2`, expected a string"},
      // A stage anywhere in the pipeline fails the whole function.
      {R"({"label":"l","name":"n","functions":[{"type":"Count","output_field":"o"},)"
       R"({"type":"ForEach","functions":[{"type":"Count"}]}]})",
       "missing field `output_field`"},
      // Array form: the position of the first field without an absent value.
      {R"(["i","l","n",null,null,{},[],[],null,null,null])",
       "invalid length 11, expected struct UserFunction with 12 elements"},
      {R"(["i","l","n",null,null])", "invalid length 6, expected struct UserFunction with 12 elements"},
      {R"(["i","l","n",null,null,{},[],[],null,null,null,null,null])", "trailing characters"},
      {R"(["i","l","n",null,null,{},[],[],null,null,null,null,])", "trailing comma"},
      {"5", "invalid type: integer `5`, expected struct UserFunction"},
      // One document only; valid UTF-8 only.
      {R"({"label":"l","name":"n","functions":[]} {})", "trailing characters"},
      {"{\"label\":\"\xff\",\"name\":\"n\",\"functions\":[]}", "invalid unicode code point"},
  };
  // read_error yields the message without its position; streaming the input names the failing
  // case.
  for (const auto& c : cases) EXPECT_EQ(read_error<UserFunction>(c.input), c.message) << c.input;
}

// A copy must share nothing with its source, down to nested stage lists and the parameter map.
TEST(UserFunctionModel, CopiesAreDeepAndWriteTheSameText) {
  const UserFunction source = read<UserFunction>(
      R"({"label":"l","name":"n","parameters":{"z":{"default":1},"a":{"description":"d"}},)"
      R"("functions":[{"type":"If","condition":{"type":"HasRecords"},"then_functions":[{"type":"Count","output_field":"c"}]}],)"
      R"("created_at":"2024-01-01T00:00:00Z"})");
  UserFunction copy = source;
  EXPECT_EQ(copy, source);
  // Equal models also write identical text, so comparison and writing agree.
  EXPECT_EQ(codec::to_json(copy), codec::to_json(source));
  // The source's text is kept so that any change leaking from the copy shows up.
  const std::string before = codec::to_json(source);
  copy.parameters.erase("z");
  // Replacing the If stage, whose then_functions holds a nested stage, would alter the source too
  // if stage lists were shared.
  copy.functions.front() = Function(StageKind::KvQuery);
  copy.tags.push_back("t");
  // The source still writes as before, even though its copy lost a parameter and a stage and
  // gained a tag.
  EXPECT_EQ(codec::to_json(source), before);
}

// The reader allows a fixed number of open arrays and objects at once; these pipelines land
// exactly on that number and one past it.
TEST(UserFunctionReader, OpenArraysAndObjectsAreLimitedToTheAllowance) {
  // The function's object and "functions" array, two levels per ForEach, and
  // the innermost stage's object.
  auto pipeline = [](int for_each, std::string_view inner_extra) {
    // The function's object and its functions array open the first two levels.
    std::string text = R"({"label":"l","name":"n","functions":[)";
    // Each ForEach opens two more levels: its own object and its functions array.
    for (int i = 0; i < for_each; ++i) text += R"({"type":"ForEach","functions":[)";
    // The innermost Count stage's object is the last level; inner_extra adds fields inside it.
    text += R"({"type":"Count","output_field":"c")" + std::string(inner_extra) + "}";
    // Each ForEach is closed with its array and then its object, in reverse order of opening.
    for (int i = 0; i < for_each; ++i) text += "]}";
    return text + "]}";
  };
  const UserFunction deep = read<UserFunction>(pipeline(62, ""));  // 2 + 2 * 62 + 1 = 127 levels
  // Written back, it still fits: the written form nests no deeper.
  EXPECT_EQ(read<UserFunction>(codec::to_json(deep)), deep);
  const Function* innermost = &deep.functions.front();
  // Walking 62 ForEach levels down through each functions list reaches the Count stage, showing
  // the nesting was kept rather than flattened.
  for (int i = 0; i < 62; ++i) innermost = &innermost->get<StageList>("functions")->front();
  EXPECT_EQ(innermost->kind(), StageKind::Count);
  // An array opened inside the innermost stage's object makes level 128 and is refused.
  EXPECT_EQ(read_error<UserFunction>(pipeline(62, R"(,"x":[])")), "recursion limit exceeded");
  // With 63 ForEach stages there are 129 levels; from_json returns the error, and only its bare
  // message is compared.
  auto error = codec::from_json<UserFunction>(pipeline(63, ""));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "recursion limit exceeded");
}

TEST(UserFunctionReader, ValuesOfUnknownKeysAreSkippedWithoutNestingOrRecursion) {
  // Passed over unread, a value under an unknown key costs no nesting level
  // and no stack, however deep it is.
  const int depth = 200000;
  // This makes 200000 nested arrays, far beyond the nesting allowed for values that are actually
  // read.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // The deep value appears under an unknown key of the function and under an unknown key inside
  // parameter p.
  const UserFunction f = read<UserFunction>(R"({"label":"l","extra":)" + deep + R"(,"name":"n","functions":[],)" +
                                            R"("parameters":{"p":{"x":)" + deep + "}}}");
  // Both unknown keys vanish, and p, with nothing known in it, reads as a default definition.
  EXPECT_EQ(codec::to_json(f), R"({"label":"l","name":"n","parameters":{"p":{"required":false}},"functions":[],"tags":[]})");
  // Skipped values must still be well-formed.
  EXPECT_EQ(read_error<UserFunction>(R"({"label":"l","extra":[[}],"name":"n","functions":[]})"), "expected value");
}

// ---------------------------------------------------------------------------
// Run results

constexpr std::string_view kResult =
    R"({"records":[{"a":1,"b":"x"},{}],"stats":{"input_count":1,"output_count":2,"execution_time_ms":3,)"
    R"("stages_executed":1,"stage_stats":[{"stage":"FindAll","input_count":0,"output_count":1,)"
    R"("execution_time_ms":18446744073709551615}],"extra":true}})";

// Records read as maps of field values, and the statistics read and convert back into a value.
TEST(FunctionResultForms, ResultsAndStatisticsRead) {
  const FunctionResult r = read<FunctionResult>(kResult);
  ASSERT_EQ(r.records.size(), 2u);
  // find returns a pointer to the field value, so the dereference relies on a being present.
  EXPECT_EQ(*r.records[0].find("a"), types::FieldType::integer(1));
  EXPECT_EQ(r.stats.output_count, 2u);
  ASSERT_EQ(r.stats.stage_stats.size(), 1u);
  EXPECT_EQ(r.stats.stage_stats[0].stage, "FindAll");
  // stats_to_value can fail, so it returns an expected whose error message is printed if it does.
  auto value = stats_to_value(r.stats);
  ASSERT_TRUE(value) << value.error().message;
  // Keys print sorted, and the stage's time of 2^64 - 1 ms passes into the value unchanged.
  EXPECT_EQ(json::to_string(*value),
            R"({"execution_time_ms":3,"input_count":1,"output_count":2,"stage_stats":[{"execution_time_ms":)"
            R"(18446744073709551615,"input_count":0,"output_count":1,"stage":"FindAll"}],"stages_executed":1})");
  // Array forms read positionally.
  const FunctionResult a = read<FunctionResult>(R"([[],[5,6,7,0,[["s",1,2,3]]]])");
  // In array form the stats are input_count, output_count, execution_time_ms, stages_executed and
  // stage_stats, so 5 is the input count.
  EXPECT_EQ(a.stats.input_count, 5u);
  // A stage in array form is stage, input_count, output_count and execution_time_ms, so its last
  // element, 3, is the time.
  EXPECT_EQ(a.stats.stage_stats.at(0).execution_time_ms, Millis{3});
}

TEST(FunctionResultForms, TimesBeyondSixtyFourBitsReadButCannotBeWrittenAsValues) {
  // Builds a result with no stages whose total execution_time_ms is the given raw text.
  auto with_time = [](std::string_view ms) {
    return R"({"records":[],"stats":{"input_count":1,"output_count":1,"execution_time_ms":)" + std::string(ms) +
           R"(,"stages_executed":0,"stage_stats":[]}})";
  };
  // 2^64 does not fit in 64 bits but is still read, since Millis holds its value as an unsigned
  // __int128.
  const FunctionResult r = read<FunctionResult>(with_time("18446744073709551616"));
  EXPECT_EQ(r.stats.execution_time_ms.value, static_cast<unsigned __int128>(1) << 64);
  // Converting to a value fails with number out of range for this 2^64 time, although reading it
  // succeeded.
  auto value = stats_to_value(r.stats);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().to_string(), "number out of range");
  // 2^128 - 1, with every bit set, is the largest time accepted.
  EXPECT_EQ(read<FunctionResult>(with_time("340282366920938463463374607431768211455")).stats.execution_time_ms.value,
            ~static_cast<unsigned __int128>(0));
  // Times outside 0 to 2^128 - 1 are out of range, and that includes -0. Text that is not a plain
  // digit run is an invalid number, except that a fraction or exponent ends the number early and
  // the reader then wants `,` or `}`.
  const struct {
    std::string_view time;
    std::string_view message;
  } cases[] = {
      {"340282366920938463463374607431768211456", "number out of range"},
      {"-1", "number out of range"},
      {"-0", "number out of range"},
      {"007", "invalid number"},
      {R"("12")", "invalid number"},
      {"null", "invalid number"},
      {"true", "invalid number"},
      {"12.5", "expected `,` or `}`"},
      {"1e3", "expected `,` or `}`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<FunctionResult>(with_time(c.time)), c.message) << c.time;
  // The fraction is where the reading stops, and the bracket is that of the record's own form.
  const std::string text = with_time("12.5");
  // The full error shows where reading stopped. find gives the 0-based index of the 1, so the dot
  // sits at index find+2, which is 1-based column find+3. If 12.5 started at index 90, the column
  // would be 93.
  auto error = codec::from_json<FunctionResult>(text);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(),
            "expected `,` or `}` at line 1 column " + std::to_string(text.find("12.5") + 3));
  // In the array form of stats the same stop asks for `,` or `]`, because the enclosing bracket
  // there is an array.
  EXPECT_EQ(read_error<FunctionResult>(R"({"records":[],"stats":[1,1,12.5,0,[]]})"), "expected `,` or `]`");
  // A stage's time stops at the dot of 2.0 the same way, inside the stage's own object.
  EXPECT_EQ(read_error<FunctionResult>(R"({"records":[],"stats":[1,1,1,0,[{"stage":"s","input_count":0,)"
                                       R"("output_count":0,"execution_time_ms":2.0}]]})"),
            "expected `,` or `}`");
}

TEST(FunctionResultForms, MalformedResultsFailWithTheirMessages) {
  // Counts other than the times are usize values read from ordinary number tokens. So
  // 18446744073709551616 arrives as a float and fails as a type error, unlike execution_time_ms
  // above. The array forms check their exact lengths of 5, 4 and 2.
  const struct {
    std::string_view input;
    std::string_view message;
  } cases[] = {
      {"{}", "missing field `records`"},
      {R"({"records":[]})", "missing field `stats`"},
      {R"({"records":[1],"stats":{}})", "invalid type: integer `1`, expected a map"},
      {R"({"records":{},"stats":{}})", "invalid type: map, expected a sequence"},
      {R"({"records":[],"stats":{}})", "missing field `input_count`"},
      {R"({"records":[],"stats":{"input_count":1,"output_count":1,"execution_time_ms":1,"stages_executed":1}})",
       "missing field `stage_stats`"},
      {R"({"records":[],"stats":{"input_count":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"records":[],"stats":{"input_count":2.0}})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"records":[],"stats":{"input_count":"1"}})", "invalid type: string \"1\", expected usize"},
      {R"({"records":[],"stats":{"input_count":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {R"({"records":[],"stats":[1,2,3]})", "invalid length 3, expected struct FunctionStats with 5 elements"},
      {R"({"records":[],"stats":[1,2,3,4,[{"stage":"s"}]]})", "missing field `input_count`"},
      {R"({"records":[],"stats":[1,2,3,4,[["s",1]]]})", "invalid length 2, expected struct StageStats with 4 elements"},
      {R"({"records":[],"stats":[1,2,3,4,[7]]})", "invalid type: integer `7`, expected struct StageStats"},
      {R"({"records":[],"stats":null})", "invalid type: null, expected struct FunctionStats"},
      {R"([[]])", "invalid length 1, expected struct FunctionResult with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct FunctionResult"},
  };
  // The input is streamed on failure to name the case.
  for (const auto& c : cases) EXPECT_EQ(read_error<FunctionResult>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace marlune::functions
