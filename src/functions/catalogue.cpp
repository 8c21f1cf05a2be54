// The catalogue of stage kinds: one row per kind, read by the one stage
// reader frame and written by the one stage writer.
#include <array>
#include <limits>

#include "functions/stage.hpp"

namespace marlune::functions {

namespace {

using enum FieldKind;

// Builds one catalogue row; req and opt differ only in presence, and leave the default members at
// their declared defaults.
constexpr FieldDef req(std::string_view key, FieldKind kind) { return {key, kind, Presence::Required}; }
constexpr FieldDef opt(std::string_view key, FieldKind kind) { return {key, kind, Presence::Optional}; }
// The value goes into the fourth FieldDef member, which initial_value returns for a Bool field, so
// a fresh stage already holds it.
constexpr FieldDef defaulted_flag(std::string_view key, bool value) {
  return {key, Bool, Presence::Defaulted, value};
}
// The value goes into the fifth member, the default_text that initial_value copies into a
// std::string for a String field.
constexpr FieldDef defaulted_text(std::string_view key, std::string_view value) {
  return {key, String, Presence::Defaulted, false, value};
}

// The one read default of a method: a stage that names no method asks for GET.
constexpr std::string_view kDefaultMethod = "GET";

// Field lists, in declaration order (the write order and the array-form
// order). Kinds with the same fields share one list.
constexpr FieldDef kCollectionOnly[] = {req("collection", String)};
// A list's order is its field order: Function keeps one value per entry at the same index, and
// RecordDef::position maps a key back to that index.
constexpr FieldDef kQuery[] = {req("collection", String), opt("filter", Json), opt("sort", SortList),
                                opt("limit", Json), opt("skip", Json)};
constexpr FieldDef kProject[] = {req("fields", StringList), req("exclude", Bool)};
constexpr FieldDef kGroup[] = {req("by_fields", StringList), req("functions", GroupList)};
constexpr FieldDef kOutputFieldOnly[] = {req("output_field", String)};
constexpr FieldDef kFindById[] = {req("collection", String), req("record_id", String)};
constexpr FieldDef kFindOne[] = {req("collection", String), req("key", String), req("value", Json)};
constexpr FieldDef kInsert[] = {req("collection", String), req("record", Json), opt("bypass_ripple", Bool),
                                 opt("ttl", Json)};
// Shared by Update and FindOneAndUpdate, so a change here changes both kinds.
constexpr FieldDef kUpdate[] = {req("collection", String), req("filter", Json), req("updates", Json),
                                 opt("bypass_ripple", Bool), opt("ttl", Json)};
constexpr FieldDef kUpdateById[] = {req("collection", String), req("record_id", String), req("updates", Json),
                                     opt("bypass_ripple", Bool), opt("ttl", Json)};
constexpr FieldDef kUpdateWithAction[] = {req("collection", String), req("filter", Json), req("actions", Json),
                                           opt("bypass_ripple", Bool)};
constexpr FieldDef kDelete[] = {req("collection", String), req("filter", Json), opt("bypass_ripple", Bool)};
constexpr FieldDef kDeleteById[] = {req("collection", String), req("record_id", String),
                                     opt("bypass_ripple", Bool)};
constexpr FieldDef kBatchInsert[] = {req("collection", String), req("records", Json), opt("bypass_ripple", Bool)};
// Unlike the other write kinds, bypass_ripple is Defaulted here: a new BatchDelete holds false,
// and set() refuses to unset it.
constexpr FieldDef kBatchDelete[] = {req("collection", String), req("record_ids", StringList),
                                      defaulted_flag("bypass_ripple", false)};
// Because method is Defaulted, a new HttpRequest Function already holds "GET"; SWR below makes
// method Required instead.
constexpr FieldDef kHttpRequest[] = {req("url", String),          defaulted_text("method", kDefaultMethod),
                                      opt("headers", StringMap),   opt("body", Json),
                                      opt("timeout_seconds", U64), opt("output_field", String)};
constexpr FieldDef kVectorSearch[] = {req("query_vector", F32List), opt("options", Json)};
constexpr FieldDef kTextSearch[] = {req("collection", String), req("query_text", Json), opt("fields", StringList),
                                     opt("limit", Json), opt("fuzzy", Bool)};
constexpr FieldDef kHybridSearch[] = {req("text_query", String), req("vector_query", F32List),
                                       opt("options", Json)};
constexpr FieldDef kChat[] = {req("messages", MessageList), opt("model", String), opt("temperature", F32),
                               opt("max_tokens", I32)};
constexpr FieldDef kEmbed[] = {req("input_field", String), req("output_field", String), opt("model", String)};
constexpr FieldDef kIf[] = {req("condition", Condition), req("then_functions", Stages),
                             opt("else_functions", Stages)};
constexpr FieldDef kForEach[] = {req("functions", Stages)};
// The only row that spells out a FieldDef in full, being the only one that sets null_when_unset to
// true.
constexpr FieldDef kCallFunction[] = {req("function_label", String),
                                       {"params", JsonMap, Presence::Optional, false, {}, /*null_when_unset=*/true}};
constexpr FieldDef kSavepoint[] = {req("name", String)};
constexpr FieldDef kKeyOnly[] = {req("key", Json)};
constexpr FieldDef kKvSet[] = {req("key", Json), req("value", Json), opt("ttl", Json)};
constexpr FieldDef kKvExists[] = {req("key", Json), opt("output_field", String)};
// Has no Required field: pattern starts unset and include_expired starts false.
constexpr FieldDef kKvQuery[] = {opt("pattern", Json), defaulted_flag("include_expired", false)};
// Together with kEmailSend, the longest lists in the catalogue, at nine fields each.
constexpr FieldDef kSwr[] = {req("cache_key", String),      req("ttl", Json),          req("url", String),
                              req("method", String),         opt("headers", StringMap), opt("body", Json),
                              opt("timeout_seconds", U64),   opt("output_field", String), opt("collection", String)};
constexpr FieldDef kBcryptHash[] = {req("plain", String), opt("cost", U32), req("output_field", String)};
constexpr FieldDef kBcryptVerify[] = {req("plain", String), req("hash_field", String), req("output_field", String)};
constexpr FieldDef kRandomToken[] = {req("bytes", U64), opt("encoding", String), req("output_field", String)};
constexpr FieldDef kJwtSign[] = {req("claims", JsonMap), req("secret", String), opt("algorithm", String),
                                  opt("expires_in_secs", I64), req("output_field", String)};
constexpr FieldDef kJwtVerify[] = {req("token_field", String), req("secret", String), opt("algorithm", String),
                                    req("output_field", String)};
// The required api_key stands between the optional reply_to and provider.
constexpr FieldDef kEmailSend[] = {req("to", String),       req("subject", String),  req("body", String),
                                    req("from", String),     opt("reply_to", String), req("api_key", String),
                                    opt("provider", String), opt("html", Bool),       opt("output_field", String)};
// HmacSign declares output_field before encoding, HmacVerify after it.
constexpr FieldDef kHmacSign[] = {req("input", String), req("secret", String), opt("algorithm", String),
                                   req("output_field", String), opt("encoding", String)};
// Same fields as HmacSign plus provided_mac, but with output_field last.
constexpr FieldDef kHmacVerify[] = {req("input", String),      req("provided_mac", String), req("secret", String),
                                     opt("algorithm", String),  opt("encoding", String),     req("output_field", String)};
constexpr FieldDef kAesEncrypt[] = {req("plaintext", String), req("key", String), opt("key_encoding", String),
                                     req("output_field", String)};
constexpr FieldDef kAesDecrypt[] = {req("ciphertext_field", String), req("key", String),
                                     opt("key_encoding", String), req("output_field", String)};
constexpr FieldDef kTotpGenerate[] = {req("secret", String), opt("digits", U32), opt("period", U64),
                                       opt("algorithm", String), req("output_field", String)};
constexpr FieldDef kTotpVerify[] = {req("code", String),      req("secret", String), opt("digits", U32),
                                     opt("period", U64),       opt("algorithm", String), opt("skew", U8),
                                     req("output_field", String)};
constexpr FieldDef kBase64[] = {req("input", String), opt("url_safe", Bool), req("output_field", String)};
constexpr FieldDef kInputOutput[] = {req("input", String), req("output_field", String)};
constexpr FieldDef kKeyTtlOutput[] = {req("key", String), req("ttl_secs", U64), req("output_field", String)};
constexpr FieldDef kRateLimit[] = {req("key", String), req("limit", U64), req("window_secs", U64),
                                    opt("on_exceed", String), req("output_field", String)};
constexpr FieldDef kLockRelease[] = {req("key", String), req("token", String), req("output_field", String)};
constexpr FieldDef kTryCatch[] = {req("try_functions", Stages), req("catch_functions", Stages),
                                   opt("output_error_field", String)};
constexpr FieldDef kParallel[] = {req("functions", Stages), req("wait_for_all", Bool)};
constexpr FieldDef kSleep[] = {req("duration_ms", Json)};
constexpr FieldDef kReturn[] = {req("fields", JsonMap), opt("status_code", U16)};
constexpr FieldDef kValidate[] = {req("schema", Json), req("data_field", String), opt("on_error", Stages)};

// Prepended to a stage name by RecordDef::expecting, so FindAll is named "struct variant
// Function::FindAll" in error texts.
constexpr std::string_view kStagePrefix = "struct variant Function::";

// Every row in the catalogue shares kStagePrefix; only the name and field list vary.
constexpr RecordDef stage(std::string_view name, std::span<const FieldDef> fields) {
  return {name, kStagePrefix, fields};
}

// In StageKind order.
constexpr std::array<RecordDef, kStageKindCount> kCatalogue = {
    stage("FindAll", kCollectionOnly),
    stage("Query", kQuery),
    stage("Project", kProject),
    stage("Group", kGroup),
    stage("Count", kOutputFieldOnly),
    stage("FindById", kFindById),
    stage("FindOne", kFindOne),
    stage("Insert", kInsert),
    stage("Update", kUpdate),
    stage("UpdateById", kUpdateById),
    stage("FindOneAndUpdate", kUpdate),
    stage("UpdateWithAction", kUpdateWithAction),
    stage("Delete", kDelete),
    stage("DeleteById", kDeleteById),
    stage("BatchInsert", kBatchInsert),
    stage("BatchDelete", kBatchDelete),
    stage("HttpRequest", kHttpRequest),
    stage("VectorSearch", kVectorSearch),
    stage("TextSearch", kTextSearch),
    stage("HybridSearch", kHybridSearch),
    stage("Chat", kChat),
    stage("Embed", kEmbed),
    stage("If", kIf),
    stage("ForEach", kForEach),
    stage("CallFunction", kCallFunction),
    stage("CreateSavepoint", kSavepoint),
    stage("RollbackToSavepoint", kSavepoint),
    stage("ReleaseSavepoint", kSavepoint),
    stage("KvGet", kKeyOnly),
    stage("KvSet", kKvSet),
    stage("KvDelete", kKeyOnly),
    stage("KvExists", kKvExists),
    stage("KvQuery", kKvQuery),
    stage("SWR", kSwr),
    stage("BcryptHash", kBcryptHash),
    stage("BcryptVerify", kBcryptVerify),
    stage("RandomToken", kRandomToken),
    stage("JwtSign", kJwtSign),
    stage("JwtVerify", kJwtVerify),
    stage("EmailSend", kEmailSend),
    stage("HmacSign", kHmacSign),
    stage("HmacVerify", kHmacVerify),
    stage("AesEncrypt", kAesEncrypt),
    stage("AesDecrypt", kAesDecrypt),
    stage("UuidGenerate", kOutputFieldOnly),
    stage("TotpGenerate", kTotpGenerate),
    stage("TotpVerify", kTotpVerify),
    stage("Base64Encode", kBase64),
    stage("Base64Decode", kBase64),
    stage("HexEncode", kInputOutput),
    stage("HexDecode", kInputOutput),
    stage("Slugify", kInputOutput),
    stage("IdempotencyClaim", kKeyTtlOutput),
    stage("RateLimit", kRateLimit),
    stage("LockAcquire", kKeyTtlOutput),
    stage("LockRelease", kLockRelease),
    stage("TryCatch", kTryCatch),
    stage("Parallel", kParallel),
    stage("Sleep", kSleep),
    stage("Return", kReturn),
    stage("Validate", kValidate),
};
// Fails the build when a field list is longer than kMaxRecordFields, the bound the other record
// code relies on.
static_assert([] {
  for (const auto& s : kCatalogue)
    if (s.fields.size() > kMaxRecordFields) return false;
  return true;
}());
// kCatalogue is indexed by the StageKind value, so rows must stay in enum order; an inserted or
// dropped row moves Slugify off index 51 or leaves Validate off the end. A kStageKindCount above
// the row count would leave default rows at the back and fail the first check.
static_assert(kCatalogue.back().name == "Validate" && kCatalogue[static_cast<std::size_t>(StageKind::Slugify)].name == "Slugify");

// Lists every name in catalogue order in the form unknown_variant expects, e.g. "one of `FindAll`,
// `Query`, ..., `Validate`".
std::string build_names_expectation() {
  std::string text = "one of ";
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (i != 0) text += ", ";
    text += '`';
    text += kCatalogue[i].name;
    text += '`';
  }
  return text;
}

// Only the six integer kinds pass; a value held as anything other than uint64_t or int64_t, a
// float say, yields false.
bool integer_fits(FieldKind kind, const FieldValue& value) {
  std::uint64_t max_unsigned = 0;
  std::int64_t min_signed = 0, max_signed = 0;
  switch (kind) {
    case U8: max_unsigned = std::numeric_limits<std::uint8_t>::max(); break;
    case U16: max_unsigned = std::numeric_limits<std::uint16_t>::max(); break;
    case U32: max_unsigned = std::numeric_limits<std::uint32_t>::max(); break;
    case U64: max_unsigned = std::numeric_limits<std::uint64_t>::max(); break;
    case I32:
      min_signed = std::numeric_limits<std::int32_t>::min();
      max_signed = std::numeric_limits<std::int32_t>::max();
      break;
    case I64:
      min_signed = std::numeric_limits<std::int64_t>::min();
      max_signed = std::numeric_limits<std::int64_t>::max();
      break;
    default: return false;
  }
  // Every unsigned maximum is nonzero and the signed cases leave max_unsigned at 0, so it tells
  // the two groups apart.
  const bool is_unsigned_kind = max_unsigned != 0;
  // An unsigned value for a signed kind is checked against max_signed: 3000000000 for I32 exceeds
  // 2147483647 and fails.
  if (const auto* u = value.get_if<std::uint64_t>())
    return is_unsigned_kind ? *u <= max_unsigned : *u <= static_cast<std::uint64_t>(max_signed);
  // A negative value never fits an unsigned kind: -1 for U8 fails on the *i >= 0 test.
  if (const auto* i = value.get_if<std::int64_t>())
    return is_unsigned_kind ? *i >= 0 && static_cast<std::uint64_t>(*i) <= max_unsigned
                            : *i >= min_signed && *i <= max_signed;
  // Reached when the value holds neither integer alternative.
  return false;
}

// The stored form of an integer that integer_fits accepted.
FieldValue stored_integer(FieldKind kind, const FieldValue& value) {
  // Unsigned kinds are stored as uint64_t and signed ones as int64_t, whatever alternative the
  // caller passed; the casts keep the number because integer_fits already bounded it.
  const bool is_unsigned_kind = kind == U8 || kind == U16 || kind == U32 || kind == U64;
  if (const auto* u = value.get_if<std::uint64_t>()) {
    // E.g. I64 given uint64_t 5 stores int64_t 5.
    return is_unsigned_kind ? FieldValue(*u) : FieldValue(static_cast<std::int64_t>(*u));
  }
  // Precondition: a value that is not uint64_t holds int64_t, the only other form integer_fits
  // accepts; E.g. U16 given int64_t 7 stores uint64_t 7.
  const std::int64_t i = *value.get_if<std::int64_t>();
  return is_unsigned_kind ? FieldValue(static_cast<std::uint64_t>(i)) : FieldValue(i);
}

}  // namespace

// Linear scan that returns the first match, or fields.size() when the key is absent, the sentinel
// that find and set test for.
std::size_t RecordDef::position(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return i;
  return fields.size();
}

// Prefix plus name, used as the expected-type text of reader errors.
std::string RecordDef::expecting() const {
  std::string text(prefix);
  text += name;
  return text;
}

// FindAll gives "struct variant Function::FindAll with 1 element"; Query, with five fields, "...
// with 5 elements".
std::string RecordDef::length_text() const {
  return expecting() + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
}

// kind must be below kStageKindCount; there is no range check on the index.
const RecordDef& stage_def(StageKind kind) { return kCatalogue[static_cast<std::size_t>(kind)]; }

std::string_view stage_name(StageKind kind) { return stage_def(kind).name; }

// Exact, case-sensitive match; the row index converts back to StageKind only because rows follow
// enum order.
std::optional<StageKind> find_stage_kind(std::string_view name) {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    if (kCatalogue[i].name == name) return static_cast<StageKind>(i);
  return std::nullopt;
}

// Built once, on the first call, and shared afterwards.
const std::string& stage_names_expectation() {
  static const std::string text = build_names_expectation();
  return text;
}

// Optional fields start unset; Required and Defaulted ones start as the kind's alternative, zero
// or empty, or the row's default for Defaulted text and flags. set() also calls it to learn which
// alternative a kind holds.
FieldValue initial_value(const FieldDef& field) {
  if (field.presence == Presence::Optional) return {};
  switch (field.kind) {
    case FieldKind::String: return std::string(field.default_text);
    case FieldKind::Bool: return field.default_flag;
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32:
    // All unsigned kinds share uint64_t, as stored_integer stores them.
    case FieldKind::U64: return std::uint64_t{0};
    case FieldKind::I32:
    // Both signed kinds share int64_t.
    case FieldKind::I64: return std::int64_t{0};
    case FieldKind::F32: return 0.0f;
    case FieldKind::Json: return json::Value();
    case FieldKind::StringList: return std::vector<std::string>{};
    case FieldKind::F32List: return std::vector<float>{};
    case FieldKind::StringMap: return functions::StringMap{};
    case FieldKind::JsonMap: return functions::JsonMap{};
    case FieldKind::SortList: return std::vector<SortFieldConfig>{};
    case FieldKind::GroupList: return std::vector<GroupFunctionConfig>{};
    case FieldKind::MessageList: return std::vector<ChatMessage>{};
    case FieldKind::Condition: return FunctionCondition{};
    case FieldKind::Stages: return StageList{};
    // Sum stands as the starting operation of a GroupOp field.
    case FieldKind::GroupOp: return GroupFunctionOp::Sum;
  }
  // Reached only for a FieldKind value outside the cases above.
  return {};
}

// One value per field in list order, so fields_[p] always lines up with position(key).
Function::Function(StageKind kind) : kind_(kind) {
  const auto& fields = stage_def(kind).fields;
  fields_.reserve(fields.size());
  for (const auto& f : fields) fields_.push_back(initial_value(f));
}

// Returns nullptr for a key this kind does not have, which is distinct from a pointer to an unset
// Optional value.
const FieldValue* Function::find(std::string_view key) const {
  const auto& s = def();
  const std::size_t p = s.position(key);
  return p < s.fields.size() ? &fields_[p] : nullptr;
}

// Checks run in order: key known, then unset allowed, then integer range, then exact alternative;
// a failure leaves the stored value unchanged.
codec::Result<void> Function::set(std::string_view key, FieldValue value) {
  const auto& s = def();
  const std::size_t p = s.position(key);
  // E.g. "no field `x` in FindAll".
  if (p == s.fields.size()) return codec::fail("no field `" + std::string(key) + "` in " + std::string(name()));
  const FieldDef& f = s.fields[p];
  // Only Optional fields may be cleared; Required and Defaulted ones must always hold a value.
  if (!value.is_set()) {
    if (f.presence != Presence::Optional) return codec::fail("field `" + std::string(key) + "` cannot be unset");
    fields_[p] = std::move(value);
    return {};
  }
  // The integer kinds take either integer alternative and are normalized through stored_integer
  // rather than matched exactly.
  switch (f.kind) {
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32:
    case FieldKind::U64:
    case FieldKind::I32:
    case FieldKind::I64:
      // A wrong type for an integer field, a string say, is also reported as out of range, since
      // integer_fits returns false for it.
      if (!integer_fits(f.kind, value)) return codec::fail("value out of range for field `" + std::string(key) + "`");
      fields_[p] = stored_integer(f.kind, value);
      return {};
    default: break;
  }
  // Anything else must be exactly the alternative that the field's kind
  // holds, the one its initial value has.
  if (value.storage().index() != initial_value({key, f.kind, Presence::Required}).storage().index())
    return codec::fail("wrong type for field `" + std::string(key) + "`");
  // Exact alternative match confirmed, so the value is stored as given.
  fields_[p] = std::move(value);
  return {};
}

}  // namespace marlune::functions
