// The one stage reader frame, driven by a record's row of the catalogue, the
// stage dispatch over kept-aside content, and the condition reader.
#include "functions/reader.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace marlune::functions {

namespace {

using codec::fail;
using codec::Result;

// These texts go into type and length messages; kConditionPrefix is joined with a kind's name,
// giving "struct variant FunctionCondition::FieldEquals" when a FieldEquals content is not a map.
constexpr std::string_view kStageExpectation = "internally tagged enum Function";
constexpr std::string_view kConditionExpectation = "adjacently tagged enum FunctionCondition";
constexpr std::string_view kConditionPrefix = "struct variant FunctionCondition::";

// Builds the message from the token the cursor would have given, so errors read the same whether a
// value came straight from text or from kept-aside content.
std::string invalid_type(const Content& found, std::string_view expected) {
  return codec::invalid_type(found.token(), expected);
}

std::string invalid_value(const Content& found, std::string_view expected) {
  return codec::invalid_value(found.token(), expected);
}

// Used when an array is longer than expected: 1 gives "1 element in sequence", 3 gives "3 elements
// in sequence".
std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

template <std::size_t N>
std::string names_expectation(const std::array<std::string_view, N>& names) {
  // For the names "Sum" and "Average" this yields "one of `Sum`, `Average`"; callers build it once
  // into a function-local static.
  std::string text = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

// ---------------------------------------------------------------------------
// Values of the field kinds

Result<std::string> read_string(Content&& v) {
  if (auto* s = v.as_string()) return std::move(*s);
  return fail(invalid_type(v, "a string"));
}

Result<bool> read_bool(const Content& v) {
  if (const bool* b = v.as_bool()) return *b;
  return fail(invalid_type(v, "a boolean"));
}

// An integer within [0, max]; a negative one or one above max is a value out
// of range, anything else (a float included) the wrong type.
Result<std::uint64_t> read_unsigned(const Content& v, std::uint64_t max, std::string_view width) {
  // Example with max 255 for u8: 300 is an invalid value, -1 (held as i64, since negatives arrive
  // that way) is an invalid value too, and 2.5 or "7" is the wrong type.
  if (const auto* u = v.as_u64()) {
    if (*u <= max) return *u;
    return fail(invalid_value(v, width));
  }
  if (v.as_i64() != nullptr) return fail(invalid_value(v, width));
  return fail(invalid_type(v, width));
}

Result<std::int64_t> read_signed(const Content& v, std::int64_t min, std::int64_t max, std::string_view width) {
  // Non-negative integers arrive as u64, so only the upper bound applies here; for i32, 3000000000
  // is refused. Negatives arrive as i64, so only the lower bound is checked below.
  if (const auto* u = v.as_u64()) {
    if (*u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(*u);
    return fail(invalid_value(v, width));
  }
  if (const auto* i = v.as_i64()) {
    if (*i >= min) return *i;
    return fail(invalid_value(v, width));
  }
  return fail(invalid_type(v, width));
}

// Any number, to the nearest 32-bit float. A number beyond the 32-bit range
// would become an infinity, which the writers send as null, so it is refused
// here rather than silently lost.
Result<float> read_f32(const Content& v) {
  // Integers pass as well and go through number(), so 3 reads as 3.0f and 1e300 is refused below.
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  // The smallest magnitude that rounds to infinity: FLT_MAX plus half its ulp.
  constexpr double kOverflow = 0x1.ffffffp127;
  const double d = v.number();
  if (std::fabs(d) >= kOverflow) return fail(invalid_value(v, "f32"));
  return static_cast<float>(d);
}

template <class T, class ReadOne>
Result<std::vector<T>> read_list(Content&& v, ReadOne&& read_one) {
  // The first failing element ends the read, and its error is passed on as is, without the
  // element's index.
  auto* items = v.as_array();
  if (items == nullptr) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    auto one = read_one(std::move(item));
    if (!one) return fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// A map whose entries keep their last value when a key repeats.
template <class Map, class ReadOne>
Result<Map> read_map(Content&& v, ReadOne&& read_one) {
  // Entries are read in the order kept, so for keys "a", "b", "a" the second "a" wins; an error in
  // the first "a" still fails the map although its value would have been replaced.
  auto* entries = v.as_object();
  if (entries == nullptr) return fail(invalid_type(v, "a map"));
  Map out;
  for (auto& [key, value] : *entries) {
    auto one = read_one(std::move(value));
    if (!one) return fail(std::move(one.error()));
    out.insert_or_assign(std::move(key), std::move(*one));
  }
  return out;
}

// Never fails: every Content has a JSON form.
Result<json::Value> read_json(Content&& v) { return std::move(v).into_json(); }

// A name out of `names`: a string, or a map of one entry whose key is the
// name and whose value is null or an empty map.
template <std::size_t N>
Result<std::size_t> read_unit_variant(Content&& v, const std::array<std::string_view, N>& names,
                                      const std::string& expectation) {
  // Returns the position in `names`, which callers cast to their enum, so each enum must list its
  // values in the same order as its names.
  auto by_name = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    return fail(codec::unknown_variant(name, expectation));
  };
  if (auto* name = v.as_string()) return by_name(*name);
  if (auto* entries = v.as_object()) {
    // {"Sum": null} and {"Sum": {}} give Sum; {} or two keys are an invalid value; {"Sum": 1} is
    // the wrong type "unit". The name is looked up before the unit is checked, so an unknown name
    // is reported first.
    if (entries->size() != 1) return fail(invalid_value(v, "map with a single key"));
    auto& [key, unit] = entries->front();
    auto index = by_name(key);
    if (!index) return index;
    const auto* inner = unit.as_object();
    if (!unit.is_null() && (inner == nullptr || !inner->empty())) return fail(invalid_type(unit, "unit"));
    return index;
  }
  return fail(invalid_type(v, "string or map"));
}

constexpr std::array<std::string_view, 8> kGroupOpNames = {"Sum", "Average", "Count", "Min",
                                                           "Max", "First",   "Last",  "Push"};

Result<GroupFunctionOp> read_group_op(Content&& v) {
  static const std::string expectation = names_expectation(kGroupOpNames);
  auto index = read_unit_variant(std::move(v), kGroupOpNames, expectation);
  if (!index) return fail(std::move(index.error()));
  // Index i becomes the i-th GroupFunctionOp, which relies on kGroupOpNames following that enum's
  // order.
  return static_cast<GroupFunctionOp>(*index);
}

// ---------------------------------------------------------------------------
// The frame

Result<std::vector<FieldValue>> read_record(const RecordDef& def, Content&& rest);

Result<SortFieldConfig> read_sort_config(Content&& v);
Result<GroupFunctionConfig> read_group_config(Content&& v);
Result<ChatMessage> read_message(Content&& v);

// Moves the typed value into the FieldValue alternative for T, or passes the error through
// unchanged.
template <class T>
Result<FieldValue> as_field(Result<T>&& r) {
  if (!r) return fail(std::move(r.error()));
  return FieldValue(std::move(*r));
}

// Picks the reader for a field by its kind; Condition and Stages fields recurse into whole
// conditions and stages, bounded by the nesting depth the cursor allowed when the content was
// read.
Result<FieldValue> read_value(FieldKind kind, Content&& v) {
  constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  switch (kind) {
    case FieldKind::String: return as_field(read_string(std::move(v)));
    case FieldKind::Bool: return as_field(read_bool(v));
    case FieldKind::U8: return as_field(read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8"));
    case FieldKind::U16: return as_field(read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16"));
    case FieldKind::U32: return as_field(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
    case FieldKind::U64: return as_field(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"));
    case FieldKind::I32: return as_field(read_signed(v, i32_min, i32_max, "i32"));
    case FieldKind::I64: return as_field(read_signed(v, i64_min, i64_max, "i64"));
    case FieldKind::F32: return as_field(read_f32(v));
    case FieldKind::Json: return as_field(read_json(std::move(v)));
    case FieldKind::StringList: return as_field(read_list<std::string>(std::move(v), read_string));
    case FieldKind::F32List:
      return as_field(read_list<float>(std::move(v), [](Content&& item) { return read_f32(item); }));
    case FieldKind::StringMap: return as_field(read_map<StringMap>(std::move(v), read_string));
    case FieldKind::JsonMap: return as_field(read_map<JsonMap>(std::move(v), read_json));
    case FieldKind::SortList: return as_field(read_list<SortFieldConfig>(std::move(v), read_sort_config));
    case FieldKind::GroupList: return as_field(read_list<GroupFunctionConfig>(std::move(v), read_group_config));
    case FieldKind::MessageList: return as_field(read_list<ChatMessage>(std::move(v), read_message));
    case FieldKind::Condition: return as_field(read_condition(std::move(v)));
    case FieldKind::Stages: return as_field(read_list<Function>(std::move(v), read_stage));
    case FieldKind::GroupOp: return as_field(read_group_op(std::move(v)));
  }
  // Reached only for a kind value outside the enumerators, since every enumerator returns above.
  return fail("unknown field kind");
}

Result<FieldValue> read_field(const FieldDef& f, Content&& v) {
  // Null means unset only for optional fields; elsewhere it goes to the kind's reader, so a Json
  // field takes it as JSON null while a String field refuses it as the wrong type.
  if (f.presence == Presence::Optional && v.is_null()) return FieldValue();
  return read_value(f.kind, std::move(v));
}

// Map form: fields by exact key, unknown keys dropped unread, a repeated key
// refused at once, then the first missing required field in declaration order.
Result<std::vector<FieldValue>> read_record_map(const RecordDef& def, Content::Object& entries) {
  const std::size_t n = def.fields.size();
  std::vector<FieldValue> out(n);
  // Sized by kMaxRecordFields, so no RecordDef may declare more fields than that.
  std::array<bool, kMaxRecordFields> seen{};
  for (auto& [key, value] : entries) {
    // position gives n for an undeclared key; such entries are skipped without looking at their
    // values, so errors inside them are never reported.
    const std::size_t p = def.position(key);
    if (p == n) continue;
    // Checked before reading, so a repeated key fails even when its first value was valid.
    if (seen[p]) return fail(codec::duplicate_field(def.fields[p].key));
    seen[p] = true;
    auto v = read_field(def.fields[p], std::move(value));
    if (!v) return fail(std::move(v.error()));
    out[p] = std::move(*v);
  }
  // Missing fields are checked only after every present entry is read, so an error in a present
  // value is reported before any missing field.
  for (std::size_t p = 0; p < n; ++p) {
    if (seen[p]) continue;
    const FieldDef& f = def.fields[p];
    if (f.presence == Presence::Required) return fail(codec::missing_field(f.key));
    out[p] = initial_value(f);  // unset, or the default
  }
  return out;
}

// Array form: one element per field in declaration order; only defaulted
// fields may be missing at the end, then excess elements are refused.
Result<std::vector<FieldValue>> read_record_array(const RecordDef& def, Content::Array& items) {
  const std::size_t n = def.fields.size();
  std::vector<FieldValue> out(n);
  for (std::size_t p = 0; p < n; ++p) {
    const FieldDef& f = def.fields[p];
    if (p >= items.size()) {
      // With the sort record's fields, ["x"] takes ascending as its default, while [] fails as
      // invalid length 0 because field is required.
      if (f.presence != Presence::Defaulted) return fail(codec::invalid_length(p, def.length_text()));
      out[p] = initial_value(f);
      continue;
    }
    auto v = read_field(f, std::move(items[p]));
    if (!v) return fail(std::move(v.error()));
    out[p] = std::move(*v);
  }
  // Checked only after every field is read, so a bad element comes before the length error; ["x",
  // true, 1] for a sort config fails as 3 where "2 elements in sequence" was expected.
  if (items.size() > n) return fail(codec::invalid_length(items.size(), elements_in_sequence(n)));
  return out;
}

Result<std::vector<FieldValue>> read_record(const RecordDef& def, Content&& rest) {
  // The shape alone picks the form; a scalar fails with the record's own expectation text.
  if (auto* entries = rest.as_object()) return read_record_map(def, *entries);
  if (auto* items = rest.as_array()) return read_record_array(def, *items);
  return fail(invalid_type(rest, def.expecting()));
}

// ---------------------------------------------------------------------------
// The small records of stages, read by the same frame

constexpr FieldDef kSortFields[] = {{"field", FieldKind::String, Presence::Required},
                                     {"ascending", FieldKind::Bool, Presence::Defaulted, /*default_flag=*/true}};
// input_field is optional: absent or null leaves an empty FieldValue, which read_group_config
// turns into nullopt.
constexpr FieldDef kGroupFields[] = {{"output_field", FieldKind::String, Presence::Required},
                                      {"operation", FieldKind::GroupOp, Presence::Required},
                                      {"input_field", FieldKind::String, Presence::Optional}};
constexpr FieldDef kMessageFields[] = {{"role", FieldKind::String, Presence::Required},
                                        {"content", FieldKind::String, Presence::Required}};
// Sort, group and message records go through read_record exactly like a stage's row, so they
// accept both the map and the array form under the same rules.
constexpr RecordDef kSortDef{"SortFieldConfig", "struct ", kSortFields};
constexpr RecordDef kGroupDef{"GroupFunctionConfig", "struct ", kGroupFields};
constexpr RecordDef kMessageDef{"ChatMessage", "struct ", kMessageFields};

template <class T>
T take(FieldValue& v) {
  return std::move(*v.get_if<T>());
}

Result<SortFieldConfig> read_sort_config(Content&& v) {
  auto f = read_record(kSortDef, std::move(v));
  if (!f) return fail(std::move(f.error()));
  // Indexes 0 and 1 follow the order of kSortFields; reordering that array means changing these.
  return SortFieldConfig{take<std::string>((*f)[0]), take<bool>((*f)[1])};
}

Result<GroupFunctionConfig> read_group_config(Content&& v) {
  auto f = read_record(kGroupDef, std::move(v));
  if (!f) return fail(std::move(f.error()));
  GroupFunctionConfig out{take<std::string>((*f)[0]), take<GroupFunctionOp>((*f)[1]), std::nullopt};
  if (auto* input = (*f)[2].get_if<std::string>()) out.input_field = std::move(*input);
  return out;
}

Result<ChatMessage> read_message(Content&& v) {
  auto f = read_record(kMessageDef, std::move(v));
  if (!f) return fail(std::move(f.error()));
  return ChatMessage{take<std::string>((*f)[0]), take<std::string>((*f)[1])};
}

// ---------------------------------------------------------------------------
// Stage tags

Result<StageKind> stage_by_name(std::string_view name) {
  // An unknown name is reported with the full list of stage names as the expectation.
  if (auto kind = find_stage_kind(name)) return *kind;
  return fail(codec::unknown_variant(name, stage_names_expectation()));
}

// Kept-aside content may name a kind by its index as well.
Result<StageKind> read_content_tag(const Content& tag) {
  // Only unsigned integers serve as indexes: one at or past kStageKindCount is an invalid value,
  // while a negative integer or a float is the wrong type.
  if (const auto* u = tag.as_u64()) {
    if (*u < kStageKindCount) return static_cast<StageKind>(*u);
    return fail(invalid_value(tag, "variant index 0 <= i < 61"));
  }
  if (const auto* name = tag.as_string()) return stage_by_name(*name);
  return fail(invalid_type(tag, "variant identifier"));
}

// ---------------------------------------------------------------------------
// Conditions

// The fields of a condition kind's content, in declaration order.
enum class ConditionField : std::uint8_t { Field, Value, Count, Conditions, Condition };
// Indexed by ConditionField, so the keys must stay in that enum's order.
constexpr std::array<std::string_view, 5> kConditionFieldKeys = {"field", "value", "count", "conditions",
                                                                 "condition"};

// No kind needs more than two fields, which is what lets read_condition_content track them with
// two flags; HasRecords needs none because its content is null.
std::span<const ConditionField> condition_fields(ConditionKind kind) {
  static constexpr ConditionField kCompare[] = {ConditionField::Field, ConditionField::Value};
  static constexpr ConditionField kExists[] = {ConditionField::Field};
  static constexpr ConditionField kCount[] = {ConditionField::Count};
  static constexpr ConditionField kList[] = {ConditionField::Conditions};
  static constexpr ConditionField kOne[] = {ConditionField::Condition};
  switch (kind) {
    case ConditionKind::FieldExists: return kExists;
    case ConditionKind::HasRecords: return {};
    case ConditionKind::CountEquals:
    case ConditionKind::CountGreaterThan:
    case ConditionKind::CountLessThan: return kCount;
    case ConditionKind::And:
    case ConditionKind::Or: return kList;
    case ConditionKind::Not: return kOne;
    // FieldEquals and the four orderings all take a field name and a value.
    default: return kCompare;
  }
}

Result<ConditionKind> condition_by_name(std::string_view name) {
  static const std::string expectation = names_expectation(kConditionNames);
  for (std::size_t i = 0; i < kConditionNames.size(); ++i)
    if (kConditionNames[i] == name) return static_cast<ConditionKind>(i);
  return fail(codec::unknown_variant(name, expectation));
}

// "type" in the map form: a name, or a map of one entry naming it.
Result<ConditionKind> read_map_tag(Content&& tag) {
  static const std::string expectation = names_expectation(kConditionNames);
  auto index = read_unit_variant(std::move(tag), kConditionNames, expectation);
  if (!index) return fail(std::move(index.error()));
  return static_cast<ConditionKind>(*index);
}

// The first element of the array form: a name or an index.
Result<ConditionKind> read_array_tag(Content& tag) {
  if (const auto* u = tag.as_u64()) {
    // [0, {...}] reads as FieldEquals; 13 or more is an invalid value, and the 13 in the message
    // matches kConditionNames.size().
    if (*u < kConditionNames.size()) return static_cast<ConditionKind>(*u);
    return fail(invalid_value(tag, "variant index 0 <= i < 13"));
  }
  if (auto* name = tag.as_string()) return condition_by_name(*name);
  return fail(invalid_type(tag, "variant identifier"));
}

// Builds a condition of `kind` from its fields as read.
struct ConditionParts {
  // Collects fields as they come; assemble then uses only the members of the kind.
  std::string field;
  json::Value value;
  std::uint64_t count = 0;
  std::vector<FunctionCondition> conditions;
};

FunctionCondition assemble(ConditionKind kind, ConditionParts&& parts) {
  switch (kind) {
    case ConditionKind::FieldExists: return FunctionCondition::field_exists(std::move(parts.field));
    case ConditionKind::HasRecords: return FunctionCondition::has_records();
    case ConditionKind::CountEquals:
    case ConditionKind::CountGreaterThan:
    case ConditionKind::CountLessThan: return FunctionCondition::count_is(kind, parts.count);
    case ConditionKind::And: return FunctionCondition::all_of(std::move(parts.conditions));
    case ConditionKind::Or: return FunctionCondition::any_of(std::move(parts.conditions));
    // Not's only field is "condition", which read_condition_field stores as the single element of
    // the list, and read_condition_content fails before this point when that field is missing.
    case ConditionKind::Not: return FunctionCondition::negate(std::move(parts.conditions.front()));
    default: return FunctionCondition::compare(kind, std::move(parts.field), std::move(parts.value));
  }
}

// Fills the member for one field; any error comes back unchanged, and the two nested fields
// recurse through read_condition.
Result<void> read_condition_field(ConditionField which, Content&& v, ConditionParts& parts) {
  switch (which) {
    case ConditionField::Field: {
      auto s = read_string(std::move(v));
      if (!s) return fail(std::move(s.error()));
      parts.field = std::move(*s);
      return {};
    }
    // Any JSON is accepted, so this field never fails.
    case ConditionField::Value: parts.value = std::move(v).into_json(); return {};
    case ConditionField::Count: {
      // Any integer from 0 to the u64 maximum; a negative count is an invalid value, a float the
      // wrong type.
      auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return fail(std::move(n.error()));
      parts.count = *n;
      return {};
    }
    case ConditionField::Conditions: {
      auto list = read_list<FunctionCondition>(std::move(v), read_condition);
      if (!list) return fail(std::move(list.error()));
      parts.conditions = std::move(*list);
      return {};
    }
    case ConditionField::Condition: {
      auto one = read_condition(std::move(v));
      if (!one) return fail(std::move(one.error()));
      // Cleared so that the list always ends with exactly one element.
      parts.conditions.clear();
      parts.conditions.push_back(std::move(*one));
      return {};
    }
  }
  // Reached only for a value outside ConditionField's enumerators.
  return {};
}

// The content under "value" (or the second element), by the rule of the kind.
Result<FunctionCondition> read_condition_content(ConditionKind kind, Content&& v) {
  // HasRecords takes only null here: {"type": "HasRecords", "value": {}} fails as the wrong type.
  if (kind == ConditionKind::HasRecords) {
    if (v.is_null()) return FunctionCondition::has_records();
    return fail(invalid_type(v, "unit variant FunctionCondition::HasRecords"));
  }
  auto* entries = v.as_object();
  if (entries == nullptr) {
    std::string expected(kConditionPrefix);
    expected += condition_name(kind);
    return fail(invalid_type(v, expected));
  }
  const auto fields = condition_fields(kind);
  // p indexes the kind's own fields, at most two, so two flags suffice.
  std::array<bool, 2> seen{};
  ConditionParts parts;
  for (auto& [key, value] : *entries) {
    std::size_t p = 0;
    while (p < fields.size() && kConditionFieldKeys[static_cast<std::size_t>(fields[p])] != key) ++p;
    if (p == fields.size()) continue;
    if (seen[p]) return fail(codec::duplicate_field(key));
    seen[p] = true;
    if (auto r = read_condition_field(fields[p], std::move(value), parts); !r) return fail(std::move(r.error()));
  }
  for (std::size_t p = 0; p < fields.size(); ++p)
    if (!seen[p]) return fail(codec::missing_field(kConditionFieldKeys[static_cast<std::size_t>(fields[p])]));
  // E.g. FieldGreaterThan with {"field": "age", "value": 18} becomes compare(FieldGreaterThan,
  // "age", 18).
  return assemble(kind, std::move(parts));
}

// Map form: "type" and "value" in either order, other keys skipped; the
// content is read as soon as both the kind and it are known.
Result<FunctionCondition> read_condition_map(Content::Object& entries) {
  std::optional<ConditionKind> kind;
  // Points into entries, which the loop never resizes, so it stays valid until "type" arrives.
  Content* kept = nullptr;  // "value" met before "type"
  bool has_content = false;
  std::optional<FunctionCondition> result;
  for (auto& [key, value] : entries) {
    // Keys other than "type" and "value" are ignored.
    if (key == "type") {
      if (kind) return fail(codec::duplicate_field("type"));
      auto k = read_map_tag(std::move(value));
      if (!k) return fail(std::move(k.error()));
      kind = *k;
      if (kept != nullptr) {
        // The content is read as soon as the type arrives, so an error in it is reported before a
        // later repeated "type".
        auto r = read_condition_content(*kind, std::move(*kept));
        if (!r) return r;
        result = std::move(*r);
      }
    } else if (key == "value") {
      if (has_content) return fail(codec::duplicate_field("value"));
      has_content = true;
      if (!kind) {
        kept = &value;
        continue;
      }
      auto r = read_condition_content(*kind, std::move(value));
      if (!r) return r;
      result = std::move(*r);
    }
  }
  if (!kind) return fail(codec::missing_field("type"));
  if (!has_content) {
    // {"type": "HasRecords"} alone is accepted; every other kind needs "value".
    if (*kind == ConditionKind::HasRecords) return FunctionCondition::has_records();
    return fail(codec::missing_field("value"));
  }
  // has_content and kind both set means result was filled, either when "value" followed "type" or
  // when "type" met the kept value.
  return std::move(*result);
}

Result<FunctionCondition> read_condition_array(Content::Array& items) {
  // [] and ["HasRecords"] both fail here, so the array form of HasRecords needs an explicit null
  // second element.
  if (items.size() < 2) return fail(codec::invalid_length(items.size(), kConditionExpectation));
  auto kind = read_array_tag(items[0]);
  if (!kind) return fail(std::move(kind.error()));
  auto result = read_condition_content(*kind, std::move(items[1]));
  if (!result) return result;
  // Excess elements are refused only after the content was read, so a content error is reported
  // first.
  if (items.size() > 2) return fail(codec::invalid_length(items.size(), elements_in_sequence(2)));
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

Result<Function> read_stage_rest(StageKind kind, Content&& rest) {
  // stage_def gives the kind's row; the values come back in its declaration order for
  // StageAccess::make.
  auto fields = read_record(stage_def(kind), std::move(rest));
  if (!fields) return fail(std::move(fields.error()));
  return StageAccess::make(kind, std::move(*fields));
}

// Reads a stage nested in kept-aside content. In the map form every "type" entry is removed and
// the other entries keep their order; in the array form the first element is the tag and the rest
// are positional fields. Unlike the text path, the tag may also be an index.
Result<Function> read_stage(Content&& stage) {
  if (auto* entries = stage.as_object()) {
    std::optional<StageKind> kind;
    Content::Object rest;
    rest.reserve(entries->size());
    for (auto& entry : *entries) {
      if (entry.first != "type") {
        rest.push_back(std::move(entry));
        continue;
      }
      if (kind) return fail(codec::duplicate_field("type"));
      auto k = read_content_tag(entry.second);
      if (!k) return fail(std::move(k.error()));
      kind = *k;
    }
    if (!kind) return fail(codec::missing_field("type"));
    return read_stage_rest(*kind, Content(std::move(rest)));
  }
  if (auto* items = stage.as_array()) {
    // An empty array has no tag, so it is reported as a missing "type".
    if (items->empty()) return fail(codec::missing_field("type"));
    auto kind = read_content_tag(items->front());
    if (!kind) return fail(std::move(kind.error()));
    // Removing the tag shifts the fields so that the first one sits at position 0, as
    // read_record_array expects.
    items->erase(items->begin());
    return read_stage_rest(*kind, Content(std::move(*items)));
  }
  return fail(invalid_type(stage, kStageExpectation));
}

Result<StageKind> read_text_tag(const codec::Token& tag) {
  // Only a name is taken from text; a numeric tag there is the wrong type.
  if (tag.kind == codec::Kind::String) return stage_by_name(tag.text);
  return fail(codec::invalid_type(tag, "variant identifier"));
}

Result<FunctionCondition> read_condition(Content&& content) {
  // A map takes "type" and "value" in any order, an array takes tag then content; any other shape
  // is the wrong type.
  if (auto* entries = content.as_object()) return read_condition_map(*entries);
  if (auto* items = content.as_array()) return read_condition_array(*items);
  return fail(invalid_type(content, kConditionExpectation));
}

}  // namespace marlune::functions
