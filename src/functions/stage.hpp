// One stage of a stored function's pipeline: a kind out of 61 and one value
// per field of that kind. Every kind is a row of one catalogue (name, fields
// with key, type, presence and default), and that row alone drives the
// stage's reader, its writers and its checks; no kind has code of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "codec/json_value.hpp"
#include "functions/condition.hpp"

namespace marlune::functions {

// ---------------------------------------------------------------------------
// The small records that Query, Group and Chat stages hold in lists

struct SortFieldConfig {
  std::string field;
  bool ascending = true;
  friend bool operator==(const SortFieldConfig&, const SortFieldConfig&) = default;
};

// In index order. `Count` here has nothing to do with the stage kind Count.
enum class GroupFunctionOp : std::uint8_t { Sum, Average, Count, Min, Max, First, Last, Push };

struct GroupFunctionConfig {
  std::string output_field;
  GroupFunctionOp operation = GroupFunctionOp::Sum;
  std::optional<std::string> input_field;
  friend bool operator==(const GroupFunctionConfig&, const GroupFunctionConfig&) = default;
};

// A message of a Chat stage (not a chat-session message).
struct ChatMessage {
  std::string role;
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// ---------------------------------------------------------------------------
// Stage kinds and field types

// In catalogue order: the index is the kind's number wherever a kind is
// addressed by number, and orders the names in reader messages.
enum class StageKind : std::uint8_t {
  FindAll, Query, Project, Group, Count, FindById, FindOne, Insert, Update, UpdateById,
  FindOneAndUpdate, UpdateWithAction, Delete, DeleteById, BatchInsert, BatchDelete, HttpRequest, VectorSearch,
  TextSearch, HybridSearch, Chat, Embed, If, ForEach, CallFunction, CreateSavepoint, RollbackToSavepoint,
  ReleaseSavepoint, KvGet, KvSet, KvDelete, KvExists, KvQuery, SWR, BcryptHash, BcryptVerify, RandomToken,
  JwtSign, JwtVerify, EmailSend, HmacSign, HmacVerify, AesEncrypt, AesDecrypt, UuidGenerate, TotpGenerate,
  TotpVerify, Base64Encode, Base64Decode, HexEncode, HexDecode, Slugify, IdempotencyClaim, RateLimit,
  LockAcquire, LockRelease, TryCatch, Parallel, Sleep, Return, Validate,
};
inline constexpr std::size_t kStageKindCount = 61;

// The type of a field. Integer widths are kept apart because the reader
// enforces them; the value of every unsigned width is held as a u64 and of
// every signed one as an i64.
enum class FieldKind : std::uint8_t {
  String,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I32,
  I64,
  F32,
  Json,         // any JSON value, carried unchanged
  StringList,
  F32List,
  StringMap,
  JsonMap,
  SortList,     // list of SortFieldConfig
  GroupList,    // list of GroupFunctionConfig
  MessageList,  // list of ChatMessage
  Condition,    // FunctionCondition
  Stages,       // stage list
  GroupOp,      // a GroupFunctionConfig's operation (auxiliary records only)
};

enum class Presence : std::uint8_t {
  Required,   // a map must hold the key; an array must reach the field
  Optional,   // absent or null: unset; an array must still hold its element
  Defaulted,  // absent (or past the end of an array): the default; null is refused
};

class Function;
using StageList = std::vector<Function>;
// Unordered in the model: written in whatever order the map iterates, which
// here is ascending key order.
using StringMap = std::map<std::string, std::string>;
using JsonMap = std::map<std::string, json::Value>;

// The value of one field: unset (optional fields only) or the alternative of
// the field's kind (see FieldKind).
class FieldValue {
 public:
  using Storage = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, float, json::Value,
                               std::vector<std::string>, std::vector<float>, StringMap, JsonMap,
                               std::vector<SortFieldConfig>, std::vector<GroupFunctionConfig>,
                               std::vector<ChatMessage>, FunctionCondition, StageList, GroupFunctionOp>;

  FieldValue() = default;  // unset
  // Exactly one of the alternatives (a json::Value for a JSON field, a float
  // for a 32-bit float field, and so on).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, FieldValue> &&
             !std::is_same_v<std::remove_cvref_t<T>, const char*> && std::is_constructible_v<Storage, T &&>)
  FieldValue(T&& value) : v_(std::forward<T>(value)) {}
  FieldValue(const char* text);  // defined below Function, where every alternative is complete

  bool is_set() const { return v_.index() != 0; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Storage& storage() const { return v_; }

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  Storage v_;
};

// ---------------------------------------------------------------------------
// The catalogue

struct FieldDef {
  std::string_view key;
  FieldKind kind;
  Presence presence;
  bool default_flag = false;      // the default of a defaulted boolean
  std::string_view default_text;  // the default of a defaulted string
  bool null_when_unset = false;   // unset is written as null rather than left out
};

// No record has more fields than this (the widest stages have nine).
inline constexpr std::size_t kMaxRecordFields = 16;

// A record read by the stage reader frame: a stage kind, or one of the small
// records of stages.
struct RecordDef {
  std::string_view name;
  std::string_view prefix;  // "struct variant Function::" or "struct "
  std::span<const FieldDef> fields;

  // The field a key names (exact, byte for byte), or fields.size() for none.
  std::size_t position(std::string_view key) const;
  std::string expecting() const;    // "struct variant Function::Slugify"
  std::string length_text() const;  // "struct variant Function::Slugify with 2 elements"
};

const RecordDef& stage_def(StageKind kind);
std::string_view stage_name(StageKind kind);
// The kind of an exact (case-sensitive) name.
std::optional<StageKind> find_stage_kind(std::string_view name);
// "one of `FindAll`, `Query`, ... `Validate`": the unknown-variant expectation.
const std::string& stage_names_expectation();

// The value a field holds before anything is set: a defaulted field's
// default, unset for an optional one, the empty value of its type otherwise.
FieldValue initial_value(const FieldDef& field);

// ---------------------------------------------------------------------------
// A stage

class Function {
 public:
  Function() : Function(StageKind::FindAll) {}
  // Every field at its initial value (see initial_value).
  explicit Function(StageKind kind);

  StageKind kind() const { return kind_; }
  std::string_view name() const { return stage_name(kind_); }
  const RecordDef& def() const { return stage_def(kind_); }

  // One value per field of the kind, in declaration order.
  const std::vector<FieldValue>& fields() const { return fields_; }
  // The field under `key`; nullptr when the kind has no such field.
  const FieldValue* find(std::string_view key) const;
  // The field's value when it is set and of type T.
  template <class T>
  const T* get(std::string_view key) const {
    const FieldValue* f = find(key);
    return f != nullptr ? f->get_if<T>() : nullptr;
  }

  // Sets a field. Refused: a key the kind lacks, a value of another type, an
  // integer outside the field's width (either signedness is taken within
  // it), and unset for a field that is not optional.
  codec::Result<void> set(std::string_view key, FieldValue value);

  friend bool operator==(const Function&, const Function&) = default;

 private:
  friend struct StageAccess;
  Function(StageKind kind, std::vector<FieldValue> fields) : kind_(kind), fields_(std::move(fields)) {}

  StageKind kind_;
  std::vector<FieldValue> fields_;
};

inline FieldValue::FieldValue(const char* text) : v_(std::string(text)) {}

// For the reader, which builds a stage's fields itself and has checked them.
struct StageAccess {
  static Function make(StageKind kind, std::vector<FieldValue> fields) { return Function(kind, std::move(fields)); }
};

}  // namespace marlune::functions
