// Pipeline stages: the catalogue of 61 kinds, their two written forms, the
// one reader frame (map and array forms, presence, widths, messages) and the
// dispatch on the "type" tag, from text and from nested stage lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "functions/reader.hpp"
#include "functions/stage.hpp"
#include "functions/user_function.hpp"

namespace marlune::functions {
namespace {

// Reads a stage from text. On failure it records the full error, position included, and returns a
// default-constructed `Function`, so the caller's comparison fails too and later cases still run.
Function read(std::string_view text) {
  auto stage = codec::from_json<Function>(text);
  // The error is only read when the expectation fails, because gtest evaluates streamed messages
  // only then.
  EXPECT_TRUE(stage.has_value()) << text << ": " << stage.error().to_string();
  return stage.value_or(Function());
}

// Returns the bare message without the position, so the expected strings do not depend on where
// the fault lies in the text.
std::string read_error(std::string_view text) {
  auto stage = codec::from_json<Function>(text);
  // An unexpected success shows the stage as it was read; an empty string is returned so no
  // expected message can match.
  EXPECT_FALSE(stage.has_value()) << text << " read as " << (stage ? codec::to_json(*stage) : "");
  return stage ? std::string() : stage.error().message;
}

// Writes the stage through the value writer and then to text. As the HttpRequest case below shows,
// this form has its keys sorted with "type" among them, unlike the text writer, which puts "type"
// first and follows catalogue order.
std::string value_text(const Function& stage) { return json::to_string(codec::to_value(stage)); }

// Builds a stage of `kind` and sets each given field through `set`, the same checked path a caller
// uses.
Function make(StageKind kind, std::initializer_list<std::pair<std::string_view, FieldValue>> fields) {
  // A new stage starts with defaults in place and optional fields unset.
  Function stage(kind);
  for (const auto& [key, value] : fields) {
    // `set` returns a result that holds an error when the catalogue refuses the key or the value.
    auto set = stage.set(key, value);
    // A refusal becomes a non-fatal failure naming the key and the message. The stage is still
    // returned with whatever was accepted.
    EXPECT_TRUE(set.has_value()) << key << ": " << set.error().message;
  }
  return stage;
}

// ---------------------------------------------------------------------------
// The catalogue

TEST(StageCatalogue, KindsKeepTheirIndexNameAndFieldOrder) {
  // The wire contract: each kind's tag, and its keys in declaration order
  // (the write order and the array-form order).
  const std::vector<std::pair<std::string_view, std::string_view>> kinds = {
      {"FindAll", "collection"},
      {"Query", "collection filter sort limit skip"},
      {"Project", "fields exclude"},
      {"Group", "by_fields functions"},
      {"Count", "output_field"},
      {"FindById", "collection record_id"},
      {"FindOne", "collection key value"},
      {"Insert", "collection record bypass_ripple ttl"},
      {"Update", "collection filter updates bypass_ripple ttl"},
      {"UpdateById", "collection record_id updates bypass_ripple ttl"},
      {"FindOneAndUpdate", "collection filter updates bypass_ripple ttl"},
      {"UpdateWithAction", "collection filter actions bypass_ripple"},
      {"Delete", "collection filter bypass_ripple"},
      {"DeleteById", "collection record_id bypass_ripple"},
      {"BatchInsert", "collection records bypass_ripple"},
      {"BatchDelete", "collection record_ids bypass_ripple"},
      {"HttpRequest", "url method headers body timeout_seconds output_field"},
      {"VectorSearch", "query_vector options"},
      {"TextSearch", "collection query_text fields limit fuzzy"},
      {"HybridSearch", "text_query vector_query options"},
      {"Chat", "messages model temperature max_tokens"},
      {"Embed", "input_field output_field model"},
      {"If", "condition then_functions else_functions"},
      {"ForEach", "functions"},
      {"CallFunction", "function_label params"},
      {"CreateSavepoint", "name"},
      {"RollbackToSavepoint", "name"},
      {"ReleaseSavepoint", "name"},
      {"KvGet", "key"},
      {"KvSet", "key value ttl"},
      {"KvDelete", "key"},
      {"KvExists", "key output_field"},
      {"KvQuery", "pattern include_expired"},
      {"SWR", "cache_key ttl url method headers body timeout_seconds output_field collection"},
      {"BcryptHash", "plain cost output_field"},
      {"BcryptVerify", "plain hash_field output_field"},
      {"RandomToken", "bytes encoding output_field"},
      {"JwtSign", "claims secret algorithm expires_in_secs output_field"},
      {"JwtVerify", "token_field secret algorithm output_field"},
      {"EmailSend", "to subject body from reply_to api_key provider html output_field"},
      {"HmacSign", "input secret algorithm output_field encoding"},
      {"HmacVerify", "input provided_mac secret algorithm encoding output_field"},
      {"AesEncrypt", "plaintext key key_encoding output_field"},
      {"AesDecrypt", "ciphertext_field key key_encoding output_field"},
      {"UuidGenerate", "output_field"},
      {"TotpGenerate", "secret digits period algorithm output_field"},
      {"TotpVerify", "code secret digits period algorithm skew output_field"},
      {"Base64Encode", "input url_safe output_field"},
      {"Base64Decode", "input url_safe output_field"},
      {"HexEncode", "input output_field"},
      {"HexDecode", "input output_field"},
      {"Slugify", "input output_field"},
      {"IdempotencyClaim", "key ttl_secs output_field"},
      {"RateLimit", "key limit window_secs on_exceed output_field"},
      {"LockAcquire", "key ttl_secs output_field"},
      {"LockRelease", "key token output_field"},
      {"TryCatch", "try_functions catch_functions output_error_field"},
      {"Parallel", "functions wait_for_all"},
      {"Sleep", "duration_ms"},
      {"Return", "fields status_code"},
      {"Validate", "schema data_field on_error"},
  };
  // The list must hold one entry per kind (61, matching the `0 <= i < 61` index message further
  // down). `ASSERT` keeps the loop from casting past the last kind.
  ASSERT_EQ(kinds.size(), kStageKindCount);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // A kind's index is its position in the catalogue. The same index is what nested stages may
    // use as a tag, so reordering this list changes what those tags mean.
    const auto kind = static_cast<StageKind>(i);
    // `stage_def` gives the kind's record definition: its name and its fields in declaration
    // order.
    const RecordDef& def = stage_def(kind);
    EXPECT_EQ(def.name, kinds[i].first);
    // Looking up the name must give back the same kind.
    EXPECT_EQ(find_stage_kind(kinds[i].first), kind);
    std::string keys;
    // Joins the keys with single spaces and no leading space, in declaration order, which is both
    // the write order and the array-form order.
    for (const auto& f : def.fields) keys += (keys.empty() ? "" : " ") + std::string(f.key);
    // The kind's name goes into the failure message, so a mismatch points at its row.
    EXPECT_EQ(keys, kinds[i].second) << def.name;
  }
  // Name lookup is case-sensitive: a lowercase first letter finds no kind.
  EXPECT_FALSE(find_stage_kind("findAll"));
}

// A value of every field kind, far from the defaults, with the extremes of
// each integer width.
FieldValue sample(FieldKind kind) {
  // Its keys are given out of order and its array mixes every JSON scalar type, so key sorting and
  // each scalar writer are exercised wherever this value lands.
  json::Value json = json::Object{{"b", json::Array{1, -2, 0.5, nullptr, true, "x"}}, {"a", json::Object{}}};
  // A small nested stage for the `Stages` field kind. Its `set` result is discarded because
  // "collection" is a known string field.
  Function inner(StageKind::FindAll);
  (void)inner.set("collection", "inner");
  // One branch per field kind, so every field in the catalogue gets a non-default value.
  switch (kind) {
    // Escaped quotes and bytes above ASCII make the string writer escape and pass bytes through.
    case FieldKind::String: return "text \"quoted\" \xC3\xA9";
    case FieldKind::Bool: return true;
    // Unsigned widths are handed over as 64-bit values at the top of each width. `set` itself
    // checks the width, as the refusal cases further down show.
    case FieldKind::U8: return std::uint64_t{255};
    case FieldKind::U16: return std::uint64_t{65535};
    case FieldKind::U32: return std::uint64_t{4294967295};
    case FieldKind::U64: return std::numeric_limits<std::uint64_t>::max();
    // Signed widths are given at their minimum, as 64-bit values.
    case FieldKind::I32: return std::int64_t{std::numeric_limits<std::int32_t>::min()};
    case FieldKind::I64: return std::numeric_limits<std::int64_t>::min();
    // 0.1f has no exact 32-bit form, so the text and value forms of it differ. That is why float
    // fields are left out of the form comparison below.
    case FieldKind::F32: return 0.1f;
    case FieldKind::Json: return json;
    case FieldKind::StringList: return std::vector<std::string>{"b", "a", ""};
    // Includes a very small value and one close to the 32-bit maximum, so shortest-form writing
    // and range limits are both reached.
    case FieldKind::F32List: return std::vector<float>{0.1f, -2.0f, 1e-7f, 3.4e38f, 16777217.0f};
    case FieldKind::StringMap: return StringMap{{"b", "2"}, {"a", "1"}};
    // One entry holds a default `json::Value`, which is JSON null, to show a null kept inside a
    // map.
    case FieldKind::JsonMap: return JsonMap{{"k", json}, {"n", json::Value()}};
    // One entry has `ascending` false and one true, so both writes are covered.
    case FieldKind::SortList: return std::vector<SortFieldConfig>{{"f", false}, {"g", true}};
    case FieldKind::GroupList:
      // One config has no input field and one has, so the optional third element is covered in
      // both states.
      return std::vector<GroupFunctionConfig>{{"o", GroupFunctionOp::Push, std::nullopt},
                                              {"p", GroupFunctionOp::Average, "in"}};
    // An entry with an empty role and empty content shows empty strings kept as they are.
    case FieldKind::MessageList: return std::vector<ChatMessage>{{"user", "hi"}, {"", ""}};
    case FieldKind::Condition:
      // A three-level condition mixing a `Not`, a comparison holding the sample JSON, and a count
      // test.
      return FunctionCondition::all_of({FunctionCondition::negate(FunctionCondition::has_records()),
                                        FunctionCondition::compare(ConditionKind::FieldEquals, "f", json),
                                        FunctionCondition::count_is(ConditionKind::CountLessThan, 3)});
    // The second inner stage is a KvQuery left at its initial values.
    case FieldKind::Stages: return StageList{inner, Function(StageKind::KvQuery)};
    case FieldKind::GroupOp: return GroupFunctionOp::Last;
  }
  // Reached only when `kind` matches none of the cases; the result is a default `FieldValue`.
  return {};
}

// For every kind, a stage with every field set and one left at its initial state must read back
// equal from both written forms.
TEST(StageForms, EveryKindReadsBackWhatItWritesInBothForms) {
  for (std::size_t i = 0; i < kStageKindCount; ++i) {
    const auto kind = static_cast<StageKind>(i);
    // Names the kind in every failure inside the loop.
    SCOPED_TRACE(stage_name(kind));
    Function full(kind);
    // Every field is set from `sample`. `ASSERT` stops the test at the first refusal, since later
    // checks would compare a partly built stage.
    for (const auto& f : stage_def(kind).fields) ASSERT_TRUE(full.set(f.key, sample(f.kind)).has_value()) << f.key;
    const Function empty(kind);  // optional fields unset, the others at their initial values
    // Iterates over copies of both stages held in the initializer list.
    for (const Function& stage : {full, empty}) {
      // The text form, with "type" first and keys in catalogue order.
      const std::string text = codec::to_json(stage);
      EXPECT_EQ(read(text), stage) << text;
      // The value form, with keys sorted, turned into text.
      const std::string value = value_text(stage);
      EXPECT_EQ(read(value), stage) << value;
      // The same entries in the two forms: only the order of keys differs
      // (and 32-bit floats, whose value form is the exact double).
      bool has_float = false;
      // A kind with any 32-bit float field is left out of the next comparison.
      for (const auto& f : stage_def(kind).fields)
        has_float = has_float || f.kind == FieldKind::F32 || f.kind == FieldKind::F32List;
      if (!has_float) {
        // With no floats, parsing the text form must give the same value the value writer builds,
        // so the two forms differ only in key order.
        EXPECT_EQ(*json::parse(text), codec::to_value(stage));
      }
    }
  }
}

// One HttpRequest read once and written both ways, showing the two key orders side by side.
TEST(StageForms, ValueFormHoldsTheTextFormsEntriesWithSortedKeys) {
  const Function stage = read(
      R"({"type":"HttpRequest","url":"u","headers":{"b":"2","a":"1"},"body":{"z":1,"y":[true]},)"
      R"("timeout_seconds":30,"output_field":"out"})");
  // In the value form "type" sorts among the other keys. "method" appears as "GET" though the
  // input left it out, and the map and JSON keys inside are sorted.
  EXPECT_EQ(value_text(stage),
            R"({"body":{"y":[true],"z":1},"headers":{"a":"1","b":"2"},"method":"GET","output_field":"out",)"
            R"("timeout_seconds":30,"type":"HttpRequest","url":"u"})");
  // In the text form "type" comes first and the fields follow catalogue order. Maps and JSON
  // values are sorted here too.
  EXPECT_EQ(codec::to_json(stage),
            R"({"type":"HttpRequest","url":"u","method":"GET","headers":{"a":"1","b":"2"},"body":{"y":[true],"z":1},)"
            R"("timeout_seconds":30,"output_field":"out"})");
  // Parsing the text form gives the same value as the value writer, so the forms hold the same
  // entries.
  EXPECT_EQ(*json::parse(codec::to_json(stage)), codec::to_value(stage));
}

TEST(StageForms, Floats32AreShortestInTextAndExactInValues) {
  // 0.1 is held as a 32-bit float.
  Function chat = read(R"({"type":"Chat","messages":[],"temperature":0.1})");
  // The text form writes the shortest digits that give back the same 32-bit float, so 0.1 stays
  // 0.1.
  EXPECT_EQ(codec::to_json(chat), R"({"type":"Chat","messages":[],"temperature":0.1})");
  // The value form writes the float widened to a double, so the same field reads
  // 0.10000000149011612.
  EXPECT_EQ(value_text(chat), R"({"messages":[],"temperature":0.10000000149011612,"type":"Chat"})");
  // What reaches the server is rounded to 32 bits.
  EXPECT_EQ(codec::to_json(read(R"({"type":"Chat","messages":[],"temperature":0.1234567891})")),
            R"({"type":"Chat","messages":[],"temperature":0.12345679})");
  // An integer given for a float field is accepted and written back with a fractional part, as
  // 1.0.
  EXPECT_EQ(codec::to_json(read(R"({"type":"Chat","messages":[],"temperature":1})")),
            R"({"type":"Chat","messages":[],"temperature":1.0})");
  // A non-finite value can only be set by a caller; both forms write null.
  for (const float f : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    const Function bad = make(StageKind::Chat, {{"temperature", f}});
    // Both non-finite values are written as null in the text form.
    EXPECT_EQ(codec::to_json(bad), R"({"type":"Chat","messages":[],"temperature":null})");
    // The value form also holds null for them.
    EXPECT_EQ(value_text(bad), R"({"messages":[],"temperature":null,"type":"Chat"})");
  }
  // A float list takes integers and floats, up to the largest finite 32-bit float.
  const Function vector = read(R"({"type":"VectorSearch","query_vector":[1,0.5,-2,0.1,3.4028235e38]})");
  // Each element is written in its shortest 32-bit form, and whole numbers gain ".0".
  EXPECT_EQ(codec::to_json(vector), R"({"type":"VectorSearch","query_vector":[1.0,0.5,-2.0,0.1,3.4028235e38]})");
  // The held list compares equal to the same literals as floats, so reading narrowed each element
  // to 32 bits.
  EXPECT_EQ(*vector.get<std::vector<float>>("query_vector"),
            (std::vector<float>{1.0f, 0.5f, -2.0f, 0.1f, 3.4028235e38f}));
}

// Values beyond the 32-bit float range are refused on reading, whether in a list or a single
// field.
TEST(StageForms, Floats32BeyondTheirRangeAreRefusedNotTurnedIntoNull) {
  // Read as infinities they would be written as null: the vector would reach
  // the server with holes in it.
  EXPECT_EQ(read_error(R"({"type":"VectorSearch","query_vector":[0.5,1e39]})"),
            "invalid value: floating point `1e39`, expected f32");
  // The same check applies to a negative value and to a second kind with a float list.
  EXPECT_EQ(read_error(R"({"type":"HybridSearch","text_query":"q","vector_query":[-1e39]})"),
            "invalid value: floating point `-1e39`, expected f32");
  // A single float field is checked like the list elements.
  EXPECT_EQ(read_error(R"({"type":"Chat","messages":[],"temperature":3.5e38})"),
            "invalid value: floating point `3.5e38`, expected f32");
  // The largest values that still round to a finite 32-bit float are kept.
  EXPECT_EQ(codec::to_json(read(R"({"type":"VectorSearch","query_vector":[3.402823567e38]})")),
            R"({"type":"VectorSearch","query_vector":[3.4028235e38]})");
}

// Each input is read and written again to show the normal form. Defaulted fields such as `method`
// or `include_expired` are filled in. Optional fields given as null disappear. A required JSON
// field given as null keeps the JSON null. `params` is always written, as null when unset.
TEST(StageForms, ReadStagesAreWrittenNormalised) {
  // `input` is any accepted text; `text` is the one form every equivalent input writes back as.
  const struct {
    std::string_view input;
    std::string_view text;
  } cases[] = {
      // Keys in catalogue order, "type" first; unknown keys gone.
      {R"({"output_field":"o","x":{"deep":[1,{"y":2}]},"type":"Slugify","input":"i"})",
       R"({"type":"Slugify","input":"i","output_field":"o"})"},
      // The defaulted fields appear even when left out.
      {R"({"type":"HttpRequest","url":"u"})", R"({"type":"HttpRequest","url":"u","method":"GET"})"},
      {R"({"type":"KvQuery"})", R"({"type":"KvQuery","include_expired":false})"},
      {R"({"type":"KvQuery","pattern":null,"include_expired":true})", R"({"type":"KvQuery","include_expired":true})"},
      // A required JSON value given as null holds the JSON null.
      {R"({"type":"KvGet","key":null,"value":1})", R"({"type":"KvGet","key":null})"},
      {R"({"type":"KvSet","key":42,"value":null})", R"({"type":"KvSet","key":42,"value":null})"},
      {R"({"type":"SWR","cache_key":"k","ttl":null,"url":"u","method":"GET"})",
       R"({"type":"SWR","cache_key":"k","ttl":null,"url":"u","method":"GET"})"},
      {R"({"type":"BatchDelete","collection":"c","record_ids":[]})",
       R"({"type":"BatchDelete","collection":"c","record_ids":[],"bypass_ripple":false})"},
      // An unset optional boolean is left out, not defaulted.
      {R"({"type":"Insert","collection":"c","record":{}})", R"({"type":"Insert","collection":"c","record":{}})"},
      {R"({"type":"Delete","collection":"c","filter":null,"bypass_ripple":null})",
       R"({"type":"Delete","collection":"c","filter":null})"},
      // params is written as null when unset, whether absent or null.
      {R"({"type":"CallFunction","function_label":"f"})",
       R"({"type":"CallFunction","function_label":"f","params":null})"},
      {R"({"type":"CallFunction","function_label":"f","params":null})",
       R"({"type":"CallFunction","function_label":"f","params":null})"},
      {R"({"type":"CallFunction","function_label":"f","params":{"k":1,"k":2}})",
       R"({"type":"CallFunction","function_label":"f","params":{"k":2}})"},
      // False booleans that are not optional are written.
      {R"({"type":"Project","fields":[],"exclude":false})", R"({"type":"Project","fields":[],"exclude":false})"},
      {R"({"type":"Parallel","functions":[],"wait_for_all":false})",
       R"({"type":"Parallel","functions":[],"wait_for_all":false})"},
      // Optional fields given as null are gone; an empty list stays.
      {R"({"type":"Query","collection":"c","filter":null,"sort":null,"limit":null,"skip":null})",
       R"({"type":"Query","collection":"c"})"},
      {R"({"type":"Query","collection":"c","sort":[],"limit":"10"})",
       R"({"type":"Query","collection":"c","sort":[],"limit":"10"})"},
      {R"({"type":"If","condition":{"type":"HasRecords"},"then_functions":[]})",
       R"({"type":"If","condition":{"type":"HasRecords"},"then_functions":[]})"},
      {R"({"type":"If","condition":{"type":"HasRecords"},"then_functions":[],"else_functions":[]})",
       R"({"type":"If","condition":{"type":"HasRecords"},"then_functions":[],"else_functions":[]})"},
      {R"({"type":"Validate","schema":null,"data_field":"d","on_error":[]})",
       R"({"type":"Validate","schema":null,"data_field":"d","on_error":[]})"},
      {R"({"type":"TextSearch","collection":"c","query_text":1,"fields":[],"limit":null,"fuzzy":null})",
       R"({"type":"TextSearch","collection":"c","query_text":1,"fields":[]})"},
      // Inside JSON values, object keys come out sorted and a repeated key keeps its last value.
      {R"({"type":"Update","collection":"c","filter":{"b":1,"a":[{"d":1,"c":2}],"b":3},"updates":"x"})",
       R"({"type":"Update","collection":"c","filter":{"a":[{"c":2,"d":1}],"b":3},"updates":"x"})"},
      // Integers of every width are plain JSON integers.
      {R"({"type":"TotpVerify","code":"1","secret":"s","skew":255,"digits":0,"period":0,"output_field":"o"})",
       R"({"type":"TotpVerify","code":"1","secret":"s","digits":0,"period":0,"skew":255,"output_field":"o"})"},
      {R"({"type":"Return","fields":{},"status_code":65535})", R"({"type":"Return","fields":{},"status_code":65535})"},
      {R"({"type":"Chat","messages":[{"content":"c","role":"r","x":1}],"max_tokens":-5})",
       R"({"type":"Chat","messages":[{"role":"r","content":"c"}],"max_tokens":-5})"},
      {R"({"type":"JwtSign","claims":{},"secret":"s","expires_in_secs":-60,"output_field":"o"})",
       R"({"type":"JwtSign","claims":{},"secret":"s","expires_in_secs":-60,"output_field":"o"})"},
      // Auxiliary records: defaults filled, operations written by name.
      {R"({"type":"Query","collection":"c","sort":[{"field":"a"},["b"],["c",false]]})",
       R"({"type":"Query","collection":"c","sort":[{"field":"a","ascending":true},{"field":"b","ascending":true},)"
       R"({"field":"c","ascending":false}]})"},
      {R"({"type":"Group","by_fields":["x"],"functions":[{"output_field":"o","operation":{"Push":null}},)"
       R"({"operation":{"Min":{}},"output_field":"p","input_field":null},["q","Sum","in"],["r","Last",null]]})",
       R"({"type":"Group","by_fields":["x"],"functions":[{"output_field":"o","operation":"Push"},)"
       R"({"output_field":"p","operation":"Min"},{"output_field":"q","operation":"Sum","input_field":"in"},)"
       R"({"output_field":"r","operation":"Last"}]})"},
      // Array forms read positionally; null leaves an optional field unset.
      {R"(["FindAll","tasks"])", R"({"type":"FindAll","collection":"tasks"})"},
      {R"(["Delete","c",{},null])", R"({"type":"Delete","collection":"c","filter":{}})"},
      {R"(["BatchDelete","c",["a"]])", R"({"type":"BatchDelete","collection":"c","record_ids":["a"],"bypass_ripple":false})"},
      {R"(["KvQuery","k*"])", R"({"type":"KvQuery","pattern":"k*","include_expired":false})"},
      {R"(["KvExists",1,null])", R"({"type":"KvExists","key":1})"},
      {R"(["HttpRequest","u","POST",null,null,null,null])", R"({"type":"HttpRequest","url":"u","method":"POST"})"},
      {R"(["TotpVerify","1","s",null,null,null,null,"o"])",
       R"({"type":"TotpVerify","code":"1","secret":"s","output_field":"o"})"},
      {R"(["RandomToken",32,null,"o"])", R"({"type":"RandomToken","bytes":32,"output_field":"o"})"},
      {R"(["Base64Encode","i",null,"o"])", R"({"type":"Base64Encode","input":"i","output_field":"o"})"},
      {R"(["UpdateById","c","r",null,null,null])", R"({"type":"UpdateById","collection":"c","record_id":"r","updates":null})"},
      {R"(["TextSearch","c","q",null,null,null])", R"({"type":"TextSearch","collection":"c","query_text":"q"})"},
      {R"(["CreateSavepoint","s"])", R"({"type":"CreateSavepoint","name":"s"})"},
  };
  // In the array cases, each element fills the field at its position, and a null leaves an
  // optional field unset. A sort entry gets `ascending` true when it is left out. Group operations
  // given as `{"Name":null}` maps or array triples are written by bare name.
  for (const auto& c : cases) EXPECT_EQ(codec::to_json(read(c.input)), c.text) << c.input;
}

// The same null means different things by field. Delete's required `filter` holds JSON null,
// Query's optional `filter` and HttpRequest's optional `body` are left unset, and Sleep's
// `duration_ms` holds any JSON, even a string.
TEST(StageForms, NullInAJsonFieldIsAValueWhenRequiredAndUnsetWhenOptional) {
  const Function delete_stage = read(R"({"type":"Delete","collection":"c","filter":null})");
  // `get` returns a pointer-like result that is dereferenced here; the held value equals a default
  // `json::Value`, which is JSON null.
  EXPECT_EQ(*delete_stage.get<json::Value>("filter"), json::Value());
  const Function query = read(R"({"type":"Query","collection":"c","filter":null})");
  // `find` gives the field entry; `is_set` false means the optional field holds nothing, not null.
  EXPECT_FALSE(query.find("filter")->is_set());
  const Function http = read(R"({"type":"HttpRequest","url":"u","body":null})");
  EXPECT_FALSE(http.find("body")->is_set());
  const Function sleep = read(R"({"type":"Sleep","duration_ms":"5s"})");
  // The string "5s" is kept as given: a JSON field does not check its contents.
  EXPECT_EQ(*sleep.get<json::Value>("duration_ms"), json::Value("5s"));
}

// Stage lists nested three deep (If, then ForEach, then TryCatch) must be copied whole, so
// changing the copy's outer list leaves every inner list of the source in place.
TEST(StageModel, CopiesNestedStagesWholeAndIndependently) {
  const Function source = read(
      R"({"type":"If","condition":{"type":"Not","value":{"condition":{"type":"HasRecords"}}},"then_functions":[)"
      R"({"type":"ForEach","functions":[{"type":"TryCatch","try_functions":[{"type":"Count","output_field":"n"}],)"
      R"("catch_functions":[{"type":"Sleep","duration_ms":5}],"output_error_field":"e"}]}]})");
  Function copy = source;
  // A fresh copy equals its source and writes the same text.
  EXPECT_EQ(copy, source);
  EXPECT_EQ(codec::to_json(copy), codec::to_json(source));
  // The source text is kept to compare against after the copy changes.
  const std::string before = codec::to_json(source);
  // Replacing the copy's `then_functions` with an empty list must not reach the source.
  ASSERT_TRUE(copy.set("then_functions", StageList{}).has_value());
  // The source writes exactly as before.
  EXPECT_EQ(codec::to_json(source), before);
  // The two stages now differ, so equality compares the nested lists too.
  EXPECT_NE(copy, source);
  // Three levels down, the innermost list is there in the source still.
  const auto& for_each = source.get<StageList>("then_functions")->front();
  // Its first inner stage is the TryCatch.
  const auto& try_catch = for_each.get<StageList>("functions")->front();
  EXPECT_EQ(try_catch.kind(), StageKind::TryCatch);
  // The TryCatch's first catch stage still holds the Sleep with `duration_ms` 5.
  EXPECT_EQ(*try_catch.get<StageList>("catch_functions")->front().get<json::Value>("duration_ms"), json::Value(5));
}

// `set` checks every value against the catalogue: known key, matching kind, integer width, and
// whether a required field may be unset.
TEST(StageModel, SetRefusesWhatTheCatalogueDoesNotAllow) {
  Function stage(StageKind::TotpVerify);
  // 255 is the largest value of an 8-bit field.
  EXPECT_TRUE(stage.set("skew", std::uint64_t{255}).has_value());
  EXPECT_TRUE(stage.set("skew", 7).has_value());  // a signed integer within the width
  // The accepted value reads back as the 64-bit unsigned type whatever the field's width.
  EXPECT_EQ(*stage.get<std::uint64_t>("skew"), 7u);
  // 256 exceeds 8 bits and is refused.
  EXPECT_FALSE(stage.set("skew", std::uint64_t{256}).has_value());
  // A negative value cannot go into an unsigned field.
  EXPECT_FALSE(stage.set("skew", -1).has_value());
  EXPECT_FALSE(stage.set("code", true).has_value());     // a boolean for a string
  EXPECT_FALSE(stage.set("code", FieldValue()).has_value());  // required: cannot be unset
  EXPECT_TRUE(stage.set("digits", FieldValue()).has_value());  // optional
  // A key the kind does not declare is refused.
  EXPECT_FALSE(stage.set("nope", "x").has_value());
  Function chat(StageKind::Chat);
  // 2^31 is one past the largest 32-bit signed value, so it is refused.
  EXPECT_FALSE(chat.set("max_tokens", std::int64_t{1} << 31).has_value());
  // -2^31 is the smallest 32-bit signed value and is accepted.
  EXPECT_TRUE(chat.set("max_tokens", std::int64_t{-(std::int64_t{1} << 31)}).has_value());
  // A fresh stage: defaults in place, optional fields unset.
  EXPECT_EQ(codec::to_json(Function(StageKind::HttpRequest)), R"({"type":"HttpRequest","url":"","method":"GET"})");
}

// ---------------------------------------------------------------------------
// The reader frame

TEST(StageReader, SameFieldsInAnyKeyOrderGiveTheSameStage) {
  // Key order in the map form does not matter.
  EXPECT_EQ(read(R"({"collection":"tasks","type":"FindAll"})"), read(R"({"type":"FindAll","collection":"tasks"})"));
  // The array form with the same field in position gives the same stage.
  EXPECT_EQ(read(R"(["FindAll","tasks"])"), read(R"({"type":"FindAll","collection":"tasks"})"));
  // Also holds with several fields and a JSON value among them.
  EXPECT_EQ(read(R"({"options":{"k":[1]},"vector_query":[1],"type":"HybridSearch","text_query":"t"})"),
            read(R"({"type":"HybridSearch","text_query":"t","vector_query":[1],"options":{"k":[1]}})"));
}

// Missing fields are reported only after every entry has been read, naming the first one in
// declaration order. Repeated keys fail as soon as they are met. A bad value met earlier wins over
// both.
TEST(StageReader, MalformedStagesFailWithTheFirstFaultMet) {
  const struct {
    std::string_view input;
    // A string view is enough, as every expected message here is a literal.
    std::string_view message;
  } cases[] = {
      // Missing fields: the first in declaration order, after every entry.
      {R"({"type":"FindAll","Collection":"c"})", "missing field `collection`"},
      {R"({"type":"Update","collection":"c","record_id":"r","updates":{}})", "missing field `filter`"},
      {R"({"type":"FindOne","collection":"c"})", "missing field `key`"},
      {R"({"type":"TextSearch","collection":"c"})", "missing field `query_text`"},
      {R"({"type":"TextSearch"})", "missing field `collection`"},
      {R"({"type":"BatchInsert","collection":"c"})", "missing field `records`"},
      {R"({"type":"KvGet","value":1})", "missing field `key`"},
      {R"({"type":"SWR","cache_key":"k","ttl":1,"url":"u"})", "missing field `method`"},
      {R"({"type":"SWR","cache_key":"k","url":"u"})", "missing field `ttl`"},
      {R"({"type":"Parallel","functions":[]})", "missing field `wait_for_all`"},
      {R"({"type":"EmailSend","to":"a","subject":"s","body":"b","from":"f"})", "missing field `api_key`"},
      {R"({"type":"HttpRequest","URL":"u"})", "missing field `url`"},
      {R"({"type":"TotpVerify","output_field":"o"})", "missing field `code`"},
      {R"({"type":"JwtVerify","output_field":"o"})", "missing field `token_field`"},
      {R"({"type":"AesEncrypt","plaintext":"p","output_field":"o"})", "missing field `key`"},
      {R"({"type":"HmacVerify","secret":"s"})", "missing field `input`"},
      {R"({"type":"JwtSign"})", "missing field `claims`"},
      {R"({"type":"UuidGenerate"})", "missing field `output_field`"},
      {R"({"type":"RateLimit","key":"k","output_field":"o"})", "missing field `limit`"},
      {R"({"type":"RateLimit","key":"k","limit":1,"window_secs":2})", "missing field `output_field`"},
      {R"({"type":"LockAcquire"})", "missing field `key`"},
      {R"({"type":"Return"})", "missing field `fields`"},
      {R"({"type":"Project","exclude":true})", "missing field `fields`"},
      {R"({"type":"Project"})", "missing field `fields`"},
      {R"({"type":"Project","fields":[]})", "missing field `exclude`"},
      {R"({"type":"UpdateById","collection":"c","record_id":"r"})", "missing field `updates`"},
      {R"({"type":"KvSet","key":42})", "missing field `value`"},
      {R"({"type":"IdempotencyClaim","key":"k","output_field":"o"})", "missing field `ttl_secs`"},
      // Repeated keys: at once, whatever the first value was.
      {R"({"type":"Count","output_field":"a","output_field":"a"})", "duplicate field `output_field`"},
      {R"({"type":"DeleteById","bypass_ripple":null,"bypass_ripple":true})", "duplicate field `bypass_ripple`"},
      {R"({"type":"BcryptVerify","plain":"p","plain":"q"})", "duplicate field `plain`"},
      {R"({"type":"RandomToken","bytes":32,"encoding":null,"encoding":"hex","output_field":"o"})",
       "duplicate field `encoding`"},
      {R"({"type":"FindOneAndUpdate","filter":{},"filter":{}})", "duplicate field `filter`"},
      {R"({"type":"CreateSavepoint","name":"a","name":"b"})", "duplicate field `name`"},
      // A bad value before the repetition or a missing field is reported first.
      {R"({"type":"Slugify","input":5,"input":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"FindAll","collection":null})", "invalid type: null, expected a string"},
      // Value types.
      {R"({"type":"HttpRequest","url":"u","method":null})", "invalid type: null, expected a string"},
      {R"({"type":"HttpRequest","url":"u","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"HttpRequest","url":"u","headers":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"BatchDelete","collection":"c","record_ids":[],"bypass_ripple":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"KvQuery","include_expired":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"Project","fields":[],"exclude":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"Insert","collection":"c","record":1,"bypass_ripple":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"EmailSend","html":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"Base64Decode","input":"i","url_safe":"true","output_field":"o"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"TextSearch","collection":"c","query_text":1,"fuzzy":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"type":"BatchDelete","collection":"c","record_ids":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"BatchDelete","collection":"c","record_ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"TextSearch","collection":"c","query_text":1,"fields":"f"})",
       "invalid type: string \"f\", expected a sequence"},
      {R"({"type":"Group","by_fields":[1],"functions":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"CreateSavepoint","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"ForEach","functions":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"If","condition":{"type":"HasRecords"},"then_functions":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"CallFunction","function_label":"f","params":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"JwtSign","claims":null})", "invalid type: null, expected a map"},
      {R"({"type":"JwtSign","claims":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"Return","fields":null})", "invalid type: null, expected a map"},
      {R"({"type":"VectorSearch","query_vector":[1,"2"]})", "invalid type: string \"2\", expected f32"},
      {R"({"type":"VectorSearch","query_vector":{}})", "invalid type: map, expected a sequence"},
      // Integer widths.
      {R"({"type":"BcryptHash","plain":"p","cost":4294967296,"output_field":"o"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"BcryptHash","cost":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"BcryptHash","cost":12.0})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"type":"BcryptHash","cost":"12"})", "invalid type: string \"12\", expected u32"},
      {R"({"type":"TotpVerify","skew":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"TotpVerify","skew":300})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"TotpVerify","period":-30})", "invalid value: integer `-30`, expected u64"},
      {R"({"type":"TotpGenerate","digits":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"type":"RateLimit","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"RateLimit","limit":10.0})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"type":"RateLimit","limit":"10"})", "invalid type: string \"10\", expected u64"},
      {R"({"type":"RateLimit","limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"RandomToken","bytes":16.5})", "invalid type: floating point `16.5`, expected u64"},
      {R"({"type":"IdempotencyClaim","ttl_secs":60.0})", "invalid type: floating point `60.0`, expected u64"},
      {R"({"type":"IdempotencyClaim","ttl_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"HttpRequest","url":"u","timeout_seconds":[]})", "invalid type: sequence, expected u64"},
      {R"({"type":"Return","fields":{},"status_code":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"Return","fields":{},"status_code":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"Return","fields":{},"status_code":2e2})", "invalid type: floating point `200.0`, expected u16"},
      {R"({"type":"Chat","messages":[],"max_tokens":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"Chat","messages":[],"max_tokens":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"JwtSign","expires_in_secs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"JwtSign","expires_in_secs":"60"})", "invalid type: string \"60\", expected i64"},
      // Auxiliary records.
      {R"({"type":"Query","collection":"c","sort":[{"field":"a","ascending":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"Query","collection":"c","sort":[[]]})",
       "invalid length 0, expected struct SortFieldConfig with 2 elements"},
      {R"({"type":"Query","collection":"c","sort":[["a",true,1]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"Query","collection":"c","sort":["a"]})", "invalid type: string \"a\", expected struct SortFieldConfig"},
      {R"({"type":"Query","collection":"c","sort":[{"ascending":true}]})", "missing field `field`"},
      {R"({"type":"Group","by_fields":[],"functions":[["o","Sum"]]})",
       "invalid length 2, expected struct GroupFunctionConfig with 3 elements"},
      {R"({"type":"Group","by_fields":[],"functions":[["o","Sum",null,null]]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"Group","by_fields":[],"functions":[{"output_field":"o","operation":"push"}]})",
       "unknown variant `push`, expected one of `Sum`, `Average`, `Count`, `Min`, `Max`, `First`, `Last`, `Push`"},
      {R"({"type":"Group","by_fields":[],"functions":[{"output_field":"o","operation":{"Pop":null}}]})",
       "unknown variant `Pop`, expected one of `Sum`, `Average`, `Count`, `Min`, `Max`, `First`, `Last`, `Push`"},
      {R"({"type":"Group","by_fields":[],"functions":[{"output_field":"o","operation":{}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"Group","by_fields":[],"functions":[{"output_field":"o","operation":{"Sum":null,"Min":null}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"Group","by_fields":[],"functions":[{"output_field":"o","operation":{"Sum":1}}]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"Group","by_fields":[],"functions":[{"output_field":"o","operation":3}]})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"type":"Group","by_fields":[],"functions":[{"output_field":"o"}]})", "missing field `operation`"},
      {R"({"type":"Group","by_fields":[],"functions":[7]})", "invalid type: integer `7`, expected struct GroupFunctionConfig"},
      {R"({"type":"Chat","messages":[{"role":"r"}]})", "missing field `content`"},
      {R"({"type":"Chat","messages":[{"role":"r","role":"r","content":"c"}]})", "duplicate field `role`"},
      {R"({"type":"Chat","messages":[["r"]]})", "invalid length 1, expected struct ChatMessage with 2 elements"},
      {R"({"type":"Chat","messages":[{"role":null,"content":"c"}]})", "invalid type: null, expected a string"},
      // Array forms: too short at the first field without a default, too long after every element.
      {R"(["FindAll"])", "invalid length 0, expected struct variant Function::FindAll with 1 element"},
      {R"(["UuidGenerate"])", "invalid length 0, expected struct variant Function::UuidGenerate with 1 element"},
      {R"(["UuidGenerate","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ReleaseSavepoint","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Sleep"])", "invalid length 0, expected struct variant Function::Sleep with 1 element"},
      {R"(["Delete","c",{}])", "invalid length 2, expected struct variant Function::Delete with 3 elements"},
      {R"(["FindById","c","r","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["HttpRequest","u"])", "invalid length 2, expected struct variant Function::HttpRequest with 6 elements"},
      {R"(["Parallel",[]])", "invalid length 1, expected struct variant Function::Parallel with 2 elements"},
      {R"(["BatchInsert","c",[]])", "invalid length 2, expected struct variant Function::BatchInsert with 3 elements"},
      {R"(["BatchDelete","c"])", "invalid length 1, expected struct variant Function::BatchDelete with 3 elements"},
      {R"(["BatchDelete","c",[],false,1,2])", "invalid length 5, expected 3 elements in sequence"},
      {R"(["KvExists",1])", "invalid length 1, expected struct variant Function::KvExists with 2 elements"},
      {R"(["KvQuery"])", "invalid length 0, expected struct variant Function::KvQuery with 2 elements"},
      {R"(["KvQuery",null,false,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["CreateSavepoint"])", "invalid length 0, expected struct variant Function::CreateSavepoint with 1 element"},
      {R"(["HexEncode","i"])", "invalid length 1, expected struct variant Function::HexEncode with 2 elements"},
      {R"(["Base64Encode","i",null,"o","x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["TotpVerify","1","s"])", "invalid length 2, expected struct variant Function::TotpVerify with 7 elements"},
      {R"(["Slugify","i"])", "invalid length 1, expected struct variant Function::Slugify with 2 elements"},
      {R"(["Slugify","i","o","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Slugify",5])", "invalid type: integer `5`, expected a string"},
      {R"(["RandomToken",32])", "invalid length 1, expected struct variant Function::RandomToken with 3 elements"},
      {R"(["RateLimit","k",1,2,"x"])", "invalid length 4, expected struct variant Function::RateLimit with 5 elements"},
      {R"(["Return",{}])", "invalid length 1, expected struct variant Function::Return with 2 elements"},
      {R"(["UpdateById","c","r",{}])", "invalid length 3, expected struct variant Function::UpdateById with 5 elements"},
      {R"(["AesDecrypt","c","k","o"])", "invalid length 3, expected struct variant Function::AesDecrypt with 4 elements"},
      {R"(["HmacVerify","i","m","s",null,null])",
       "invalid length 5, expected struct variant Function::HmacVerify with 6 elements"},
      // Nested stage lists fail the stage around them.
      {R"({"type":"TryCatch","try_functions":[{"type":"ForEach","functions":[{"type":"If","then_functions":[]}]}],)"
       R"("catch_functions":[]})",
       "missing field `condition`"},
      {R"({"type":"ForEach","functions":[{"collection":"c"}]})", "missing field `type`"},
      {R"({"type":"ForEach","functions":[{"type":"FindAll","collection":"a"},{"type":"Nope"}]})",
       "unknown variant `Nope`, expected one of `FindAll`, `Query`, `Project`, `Group`, `Count`, `FindById`, "
       "`FindOne`, `Insert`, `Update`, `UpdateById`, `FindOneAndUpdate`, `UpdateWithAction`, `Delete`, "
       "`DeleteById`, `BatchInsert`, `BatchDelete`, `HttpRequest`, `VectorSearch`, `TextSearch`, `HybridSearch`, "
       "`Chat`, `Embed`, `If`, `ForEach`, `CallFunction`, `CreateSavepoint`, `RollbackToSavepoint`, "
       "`ReleaseSavepoint`, `KvGet`, `KvSet`, `KvDelete`, `KvExists`, `KvQuery`, `SWR`, `BcryptHash`, "
       "`BcryptVerify`, `RandomToken`, `JwtSign`, `JwtVerify`, `EmailSend`, `HmacSign`, `HmacVerify`, "
       "`AesEncrypt`, `AesDecrypt`, `UuidGenerate`, `TotpGenerate`, `TotpVerify`, `Base64Encode`, "
       "`Base64Decode`, `HexEncode`, `HexDecode`, `Slugify`, `IdempotencyClaim`, `RateLimit`, `LockAcquire`, "
       "`LockRelease`, `TryCatch`, `Parallel`, `Sleep`, `Return`, `Validate`"},
  };
  // For a short array, the reported length is the position of the first absent element that has no
  // default. For example `["HttpRequest","u"]` reports 2, because `method` at position 1 has a
  // default and `headers` at 2 does not. A long array is refused only after every element is read,
  // so a bad element inside it is reported first.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

// The entry point for a kind's fields, once the tag is read, called directly with content that is
// neither entries nor elements.
TEST(StageReader, ContentThatIsNeitherEntriesNorElementsIsRefused) {
  // The dispatch never hands a kind reader anything else, but its answer is fixed.
  auto stage = read_stage_rest(StageKind::Sleep, Content(true));
  // `ASSERT` guards the `error()` calls below.
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().message, "invalid type: boolean `true`, expected struct variant Function::Sleep");
  // A string content gives the same shape of message, quoted.
  stage = read_stage_rest(StageKind::HmacSign, Content(std::string("x")));
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().message, "invalid type: string \"x\", expected struct variant Function::HmacSign");
}

// At the edges of each width, values are accepted and held unchanged.
TEST(StageReader, AcceptsWhatTheTypeRulesAllow) {
  // Within the widths, nothing further is tested.
  EXPECT_EQ(*read(R"({"type":"BcryptHash","plain":"p","cost":4294967295,"output_field":"o"})")
                 .get<std::uint64_t>("cost"),
            4294967295u);
  // The largest 64-bit value is accepted for `limit`, and a zero `window_secs` is accepted too.
  EXPECT_EQ(*read(R"({"type":"RateLimit","key":"k","limit":18446744073709551615,"window_secs":0,"output_field":"o"})")
                 .get<std::uint64_t>("limit"),
            std::numeric_limits<std::uint64_t>::max());
  // The smallest 64-bit signed value is accepted for `expires_in_secs`.
  EXPECT_EQ(*read(R"({"type":"JwtSign","claims":{},"secret":"s","expires_in_secs":-9223372036854775808,)"
                  R"("output_field":"o"})")
                 .get<std::int64_t>("expires_in_secs"),
            std::numeric_limits<std::int64_t>::min());
  // An integer JSON number is accepted for a float field.
  EXPECT_EQ(*read(R"({"type":"Chat","messages":[],"temperature":1})").get<float>("temperature"), 1.0f);
  // JSON values are held as given, whatever they hold.
  for (std::string_view record : {R"([1])", R"("s")", "null", "2.5", R"({"b":{}})"}) {
    // The record is spliced into an Insert stage.
    const std::string text = R"({"type":"Insert","collection":"c","record":)" + std::string(record) + "}";
    // The held value equals the parsed record.
    EXPECT_EQ(*read(text).get<json::Value>("record"), *json::parse(record)) << record;
  }
  // Content is taken unchanged: empty strings, odd names, zero values.
  EXPECT_EQ(codec::to_json(read(R"({"type":"HttpRequest","url":"","method":""})")),
            R"({"type":"HttpRequest","url":"","method":""})");
  // An optional boolean given as false is held as false, not unset.
  EXPECT_EQ(*read(R"({"type":"Base64Decode","input":"i","url_safe":false,"output_field":"o"})").get<bool>("url_safe"),
            false);
  // The same field given as null is left unset.
  EXPECT_FALSE(read(R"({"type":"Base64Decode","input":"i","url_safe":null,"output_field":"o"})")
                   .find("url_safe")
                   ->is_set());
  // Keys of other kinds are unknown keys here, skipped with their values.
  EXPECT_EQ(codec::to_json(read(R"({"type":"TotpGenerate","code":"1","skew":9,"secret":"s","output_field":"o"})")),
            R"({"type":"TotpGenerate","secret":"s","output_field":"o"})");
  // Query's fields are likewise dropped from a FindAll.
  EXPECT_EQ(codec::to_json(read(R"({"type":"FindAll","collection":"c","filter":{"a":1},"sort":[],"limit":5})")),
            R"({"type":"FindAll","collection":"c"})");
}

// ---------------------------------------------------------------------------
// The dispatch

TEST(StageDispatch, TagFaultsFromText) {
  // Faults met before or while reading the tag at the top level.
  const struct {
    std::string_view input;
    std::string_view message;
  } cases[] = {
      {R"({"collection":"tasks"})", "missing field `type`"},
      {R"({"Type":"FindAll","collection":"c"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"FindAll","type":"FindAll"})", "duplicate field `type`"},
      {R"("FindAll")", "invalid type: string \"FindAll\", expected internally tagged enum Function"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Function"},
      {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum Function"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Function"},
      {"null", "invalid type: null, expected internally tagged enum Function"},
      // Text gives names only: an index is not a tag here.
      {R"({"type":0,"collection":"tasks"})", "invalid type: integer `0`, expected variant identifier"},
      {R"([0,"tasks"])", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":{"FindAll":null}})", "invalid type: map, expected variant identifier"},
      {"nulx", "expected ident"},
      {"", "EOF while parsing a value"},
      {" \n\t", "EOF while parsing a value"},
      {"{]", "key must be a string"},
      // A bad tag is met before whatever follows it is read.
      {R"({"type":"Nope","x":[})", "unknown variant `Nope`, expected one of `FindAll`, `Query`, `Project`, `Group`, "
                                   "`Count`, `FindById`, `FindOne`, `Insert`, `Update`, `UpdateById`, "
                                   "`FindOneAndUpdate`, `UpdateWithAction`, `Delete`, `DeleteById`, `BatchInsert`, "
                                   "`BatchDelete`, `HttpRequest`, `VectorSearch`, `TextSearch`, `HybridSearch`, "
                                   "`Chat`, `Embed`, `If`, `ForEach`, `CallFunction`, `CreateSavepoint`, "
                                   "`RollbackToSavepoint`, `ReleaseSavepoint`, `KvGet`, `KvSet`, `KvDelete`, "
                                   "`KvExists`, `KvQuery`, `SWR`, `BcryptHash`, `BcryptVerify`, `RandomToken`, "
                                   "`JwtSign`, `JwtVerify`, `EmailSend`, `HmacSign`, `HmacVerify`, `AesEncrypt`, "
                                   "`AesDecrypt`, `UuidGenerate`, `TotpGenerate`, `TotpVerify`, `Base64Encode`, "
                                   "`Base64Decode`, `HexEncode`, `HexDecode`, `Slugify`, `IdempotencyClaim`, "
                                   "`RateLimit`, `LockAcquire`, `LockRelease`, `TryCatch`, `Parallel`, `Sleep`, "
                                   "`Return`, `Validate`"},
  };
  // At the top level the tag must be a name: an integer, a map or an array element is refused. An
  // empty array reads as having no `type`. Syntax faults come from the text reader itself. The
  // `Nope` case shows the tag is checked before the rest, since the malformed `"x":[}` is never
  // reached.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
  // Only the opening of the long message is compared: the lowercase name finds no kind.
  EXPECT_EQ(read_error(R"({"type":"findAll"})").substr(0, 53), "unknown variant `findAll`, expected one of `FindAll`,");
}

TEST(StageDispatch, NestedStagesMayNameTheirKindByIndex) {
  // An If stage whose `then_functions` list receives the stage under test.
  const std::string_view prefix = R"({"type":"If","condition":{"type":"HasRecords"},"then_functions":[)";
  // Closes the list and the If object around the inserted stage.
  auto nested = [&](std::string_view stage) { return std::string(prefix) + std::string(stage) + "]}"; };
  // Inside a nested list a kind may be tagged by index: 0 is FindAll and 60 is Validate in array
  // form. A name tag after other keys is accepted as well.
  const Function stage = read(nested(R"({"type":0,"collection":"tasks"},[60,null,"d",null],{"collection":"x","type":"FindAll"})"));
  // The nested list is fetched from the outer stage.
  const auto& list = *stage.get<StageList>("then_functions");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(codec::to_json(list[0]), R"({"type":"FindAll","collection":"tasks"})");
  // In the Validate array, the null `schema` is a required JSON value and is kept, while the null
  // `on_error` leaves that optional field unset, so it is not written.
  EXPECT_EQ(codec::to_json(list[1]), R"({"type":"Validate","schema":null,"data_field":"d"})");
  EXPECT_EQ(codec::to_json(list[2]), R"({"type":"FindAll","collection":"x"})");
  // Faults inside a nested list fail the outer If, and each message is the inner one unchanged.
  const struct {
    std::string_view stage;
    std::string_view message;
  } cases[] = {
      {R"({"type":61})", "invalid value: integer `61`, expected variant index 0 <= i < 61"},
      {R"([61])", "invalid value: integer `61`, expected variant index 0 <= i < 61"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"Count","type":"Count","output_field":"o"})", "duplicate field `type`"},
      {R"({"collection":"c"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"("FindAll")", "invalid type: string \"FindAll\", expected internally tagged enum Function"},
      {R"({"type":"FindAll","collection":"c","collection":"c"})", "duplicate field `collection`"},
  };
  // Unlike at the top level, an out-of-range index (61) is reported against the 61 kinds. A null,
  // negative or float tag is refused as not an identifier.
  for (const auto& c : cases) EXPECT_EQ(read_error(nested(c.stage)), c.message) << c.stage;
}

TEST(StageDispatch, ErrorsCarryThePositionOfTheTextReader) {
  // A missing field is reported once the object is closed.
  auto stage = codec::from_json<Function>(R"({"type":"Slugify"})");
  ASSERT_FALSE(stage);
  // `to_string` adds the reader's position: column 18 is the closing brace, where absent fields
  // are checked.
  EXPECT_EQ(stage.error().to_string(), "missing field `input` at line 1 column 18");
  stage = codec::from_json<Function>("{\n  \"type\": 7\n}");
  ASSERT_FALSE(stage);
  // A bad tag is placed at its own token: the 7 on the second line, column 11.
  EXPECT_EQ(stage.error().to_string(), "invalid type: integer `7`, expected variant identifier at line 2 column 11");
  stage = codec::from_json<Function>(R"({"type":"FindAll","collection":"c"} x)");
  ASSERT_FALSE(stage);
  // Text after a complete stage fails the read even though the stage itself is valid.
  EXPECT_EQ(stage.error().message, "trailing characters");
}

TEST(StageDispatch, ValuesOfUnknownKeysCountTowardsTheNestingLimit) {
  // The rest of a stage is read whole before its kind is known, so every
  // value in it counts, unknown keys included.
  auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 126 nested arrays plus the stage's own object make 127 open levels, the text reader's limit,
  // so the stage reads even though "x" is an unknown key.
  EXPECT_TRUE(codec::from_json<Function>(R"({"type":"FindAll","collection":"c","x":)" + deep(126) + "}"));
  // One more level, 128, exceeds the limit, and the value of an unknown key fails the whole stage.
  EXPECT_EQ(read_error(R"({"type":"FindAll","collection":"c","x":)" + deep(127) + "}"), "recursion limit exceeded");
}

}  // namespace
}  // namespace marlune::functions
