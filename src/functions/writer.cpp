// The one stage writer, driven by the catalogue, for both written forms: the
// compact text (keys in declaration order) and the JSON value (keys sorted by
// the value itself). The two differ only in their sink.
#include "codec/describe.hpp"
#include "functions/codec.hpp"

namespace marlune::functions {

namespace {

// The names are indexed by GroupFunctionOp's numeric value, so their order must match the enum's
// declaration order. Push, at index 7, is the last entry.
constexpr std::array<std::string_view, 8> kGroupOpNames = {"Sum", "Average", "Count", "Min",
                                                           "Max", "First",   "Last",  "Push"};

// A 32-bit float: the text form writes its own shortest digits, the value
// form the double of exactly the same value; non-finite is null in both.
template <codec::Sink S>
void write_f32(S& s, float f) {
  // A sink with its own f32 method, the text writer, writes the float's shortest digits. Any other
  // sink receives the exactly equal double.
  if constexpr (requires { s.f32(f); }) s.f32(f);
  else s.f64(static_cast<double>(f));
}

template <codec::Sink S>
void write_json(S& s, const json::Value& v) {
  codec::Codec<json::Value>::write(s, v);
}

template <codec::Sink S, class T, class WriteOne>
void write_list(S& s, const std::vector<T>& items, WriteOne&& write_one) {
  // The element count is given up front, before any element is written.
  s.begin_array(items.size());
  for (const auto& item : items) write_one(s, item);
  s.end_array();
}

template <codec::Sink S, class Map, class WriteOne>
void write_map(S& s, const Map& map, WriteOne&& write_one) {
  // Entries come out in the map's iteration order, which for std::map is ascending by key.
  s.begin_map(map.size());
  for (const auto& [key, value] : map) {
    s.key(key);
    write_one(s, value);
  }
  s.end_map();
}

template <codec::Sink S>
void write_sort_config(S& s, const SortFieldConfig& v) {
  // Both fields are always written, so ascending appears even at its default of true.
  s.begin_struct(2);
  s.field("field");
  s.string(v.field);
  s.field("ascending");
  s.boolean(v.ascending);
  s.end_struct();
}

template <codec::Sink S>
void write_group_config(S& s, const GroupFunctionConfig& v) {
  // The member count must match what follows. An absent input_field is left out entirely, not
  // written as null, which gives 2 instead of 3.
  s.begin_struct(v.input_field ? 3 : 2);
  s.field("output_field");
  s.string(v.output_field);
  s.field("operation");
  s.string(kGroupOpNames[static_cast<std::size_t>(v.operation)]);
  if (v.input_field) {
    s.field("input_field");
    s.string(*v.input_field);
  }
  s.end_struct();
}

template <codec::Sink S>
void write_message(S& s, const ChatMessage& v) {
  s.begin_struct(2);
  s.field("role");
  s.string(v.role);
  s.field("content");
  s.string(v.content);
  s.end_struct();
}

// One set value; its alternative is the one of the field's kind (the reader,
// Function::set and the initial values keep it so). A mismatch, which cannot
// arise through those, writes null rather than anything undefined.
template <codec::Sink S>
void write_value(S& s, FieldKind kind, const FieldValue& v) {
  // Every unsigned width shares the u64 alternative and every signed width shares the i64 one, so
  // the width here only selects the case.
  switch (kind) {
    case FieldKind::String:
      if (auto* x = v.get_if<std::string>()) return s.string(*x);
      break;
    case FieldKind::Bool:
      if (auto* x = v.get_if<bool>()) return s.boolean(*x);
      break;
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32:
    case FieldKind::U64:
      if (auto* x = v.get_if<std::uint64_t>()) return s.u64(*x);
      break;
    case FieldKind::I32:
    case FieldKind::I64:
      if (auto* x = v.get_if<std::int64_t>()) return s.i64(*x);
      break;
    case FieldKind::F32:
      if (auto* x = v.get_if<float>()) return write_f32(s, *x);
      break;
    case FieldKind::Json:
      if (auto* x = v.get_if<json::Value>()) return write_json(s, *x);
      break;
    case FieldKind::StringList:
      if (auto* x = v.get_if<std::vector<std::string>>())
        return write_list(s, *x, [](S& o, const std::string& e) { o.string(e); });
      break;
    case FieldKind::F32List:
      if (auto* x = v.get_if<std::vector<float>>())
        return write_list(s, *x, [](S& o, float e) { write_f32(o, e); });
      break;
    case FieldKind::StringMap:
      if (auto* x = v.get_if<StringMap>())
        return write_map(s, *x, [](S& o, const std::string& e) { o.string(e); });
      break;
    case FieldKind::JsonMap:
      // The write_json<S> instantiation is passed directly as the per-value writer.
      if (auto* x = v.get_if<JsonMap>()) return write_map(s, *x, write_json<S>);
      break;
    case FieldKind::SortList:
      if (auto* x = v.get_if<std::vector<SortFieldConfig>>())
        return write_list(s, *x, write_sort_config<S>);
      break;
    case FieldKind::GroupList:
      if (auto* x = v.get_if<std::vector<GroupFunctionConfig>>())
        return write_list(s, *x, write_group_config<S>);
      break;
    case FieldKind::MessageList:
      if (auto* x = v.get_if<std::vector<ChatMessage>>()) return write_list(s, *x, write_message<S>);
      break;
    case FieldKind::Condition:
      if (auto* x = v.get_if<FunctionCondition>()) return write_condition(s, *x);
      break;
    case FieldKind::Stages:
      // A nested stage list writes each element through write_stage, so If, ForEach and similar
      // kinds write their inner stages recursively.
      if (auto* x = v.get_if<StageList>()) return write_list(s, *x, write_stage<S>);
      break;
    case FieldKind::GroupOp:
      if (auto* x = v.get_if<GroupFunctionOp>())
        return s.string(kGroupOpNames[static_cast<std::size_t>(*x)]);
      break;
  }
  // This is reached only when the held alternative differs from the field's kind.
  s.null();
}

// A field appears in the output when it is set, or when it is unset but its definition asks for
// null.
bool is_written(const FieldDef& f, const FieldValue& v) { return v.is_set() || f.null_when_unset; }

}  // namespace

template <codec::Sink S>
void write_stage(S& s, const Function& stage) {
  const RecordDef& def = stage.def();
  const auto& values = stage.fields();
  // The member count must be known before begin_struct. For example, a kind with three fields, one
  // set, one unset with null_when_unset and one unset optional, gives 1 + 2 = 3.
  std::size_t written = 1;  // the tag
  for (std::size_t p = 0; p < def.fields.size(); ++p) written += is_written(def.fields[p], values[p]);
  s.begin_struct(written);
  // The tag always comes first, ahead of every field, which are written in declaration order.
  s.field("type");
  s.string(def.name);
  for (std::size_t p = 0; p < def.fields.size(); ++p) {
    const FieldDef& f = def.fields[p];
    if (!is_written(f, values[p])) continue;
    s.field(f.key);
    // An unset field reaches here only through null_when_unset, so it is written as null.
    if (values[p].is_set()) write_value(s, f.kind, values[p]);
    else s.null();
  }
  s.end_struct();
}

template <codec::Sink S>
void write_condition(S& s, const FunctionCondition& c) {
  // HasRecords is the only condition written as just its tag; every other kind adds a "value"
  // struct.
  const bool has_content = c.kind() != ConditionKind::HasRecords;
  s.begin_struct(has_content ? 2 : 1);
  s.field("type");
  s.string(condition_name(c.kind()));
  if (has_content) {
    s.field("value");
    // Each case opens the inner struct with the member count it writes. The single end_struct
    // after the switch closes it.
    switch (c.kind()) {
      case ConditionKind::FieldExists:
        s.begin_struct(1);
        s.field("field");
        s.string(c.field());
        break;
      case ConditionKind::CountEquals:
      case ConditionKind::CountGreaterThan:
      case ConditionKind::CountLessThan:
        s.begin_struct(1);
        s.field("count");
        s.u64(c.count());
        break;
      case ConditionKind::And:
      case ConditionKind::Or:
        s.begin_struct(1);
        s.field("conditions");
        write_list(s, c.conditions(), write_condition<S>);
        break;
      case ConditionKind::Not:
        s.begin_struct(1);
        s.field("condition");
        write_condition(s, c.condition());
        break;
      // Every kind not named above carries a field name plus a JSON value to compare against.
      default:
        s.begin_struct(2);
        s.field("field");
        s.string(c.field());
        s.field("value");
        write_json(s, c.value());
        break;
    }
    s.end_struct();
  }
  s.end_struct();
}

// Both sinks are instantiated here, the compact text writer and the JSON value builder, so the
// stage and condition writers exist for exactly these two.
template void write_stage(codec::JsonTextWriter&, const Function&);
template void write_stage(json::JsonValueBuilder&, const Function&);
template void write_condition(codec::JsonTextWriter&, const FunctionCondition&);
template void write_condition(json::JsonValueBuilder&, const FunctionCondition&);

}  // namespace marlune::functions
