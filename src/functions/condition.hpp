// The predicate an `If` stage carries. The server evaluates it; the client
// only builds, copies, reads and writes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json_value.hpp"

namespace marlune::functions {

// In index order: the order of the names in reader messages, and the number
// an array form may give in place of a name.
enum class ConditionKind : std::uint8_t {
  FieldEquals,
  FieldExists,
  FieldGreaterThan,
  FieldLessThan,
  FieldGreaterThanOrEqual,
  FieldLessThanOrEqual,
  HasRecords,
  CountEquals,
  CountGreaterThan,
  CountLessThan,
  And,
  Or,
  Not,
};

inline constexpr std::array<std::string_view, 13> kConditionNames = {
    "FieldEquals",   "FieldExists",      "FieldGreaterThan", "FieldLessThan", "FieldGreaterThanOrEqual",
    "FieldLessThanOrEqual", "HasRecords", "CountEquals",     "CountGreaterThan", "CountLessThan",
    "And",           "Or",               "Not"};

inline std::string_view condition_name(ConditionKind kind) { return kConditionNames[static_cast<std::size_t>(kind)]; }

// One condition of any kind. Only the members of its kind mean anything; the
// factories set exactly those, so a `Not` always holds its one condition.
class FunctionCondition {
 public:
  FunctionCondition() = default;  // HasRecords

  // FieldEquals, FieldGreaterThan, FieldLessThan, FieldGreaterThanOrEqual,
  // FieldLessThanOrEqual (any other kind is taken as FieldEquals).
  static FunctionCondition compare(ConditionKind kind, std::string field, json::Value value);
  static FunctionCondition field_exists(std::string field);
  static FunctionCondition has_records() { return {}; }
  // CountEquals, CountGreaterThan, CountLessThan (any other kind: CountEquals).
  static FunctionCondition count_is(ConditionKind kind, std::uint64_t count);
  static FunctionCondition all_of(std::vector<FunctionCondition> conditions);  // And
  static FunctionCondition any_of(std::vector<FunctionCondition> conditions);  // Or
  static FunctionCondition negate(FunctionCondition condition);                // Not

  ConditionKind kind() const { return kind_; }
  const std::string& field() const { return field_; }
  const json::Value& value() const { return value_; }
  std::uint64_t count() const { return count_; }
  // And, Or: the list; Not: its one condition.
  const std::vector<FunctionCondition>& conditions() const { return nested_; }
  const FunctionCondition& condition() const { return nested_.front(); }  // Not only

  friend bool operator==(const FunctionCondition&, const FunctionCondition&) = default;

 private:
  ConditionKind kind_ = ConditionKind::HasRecords;
  std::string field_;
  json::Value value_;
  std::uint64_t count_ = 0;
  std::vector<FunctionCondition> nested_;
};

}  // namespace marlune::functions
