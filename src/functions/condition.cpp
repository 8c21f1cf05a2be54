/*
 * Factories that build each FunctionCondition kind by setting only the members that kind reads,
 * leaving the rest at their defaults so that the defaulted equality compares like with like. A
 * kind passed outside a factory's group is folded into that group's equality kind, and negate
 * always stores exactly one nested condition, which condition() then reads through front().
 */
#include "functions/condition.hpp"

namespace marlune::functions {

FunctionCondition FunctionCondition::compare(ConditionKind kind, std::string field, json::Value value) {
  FunctionCondition c;
  switch (kind) {
    case ConditionKind::FieldGreaterThan:
    case ConditionKind::FieldLessThan:
    case ConditionKind::FieldGreaterThanOrEqual:
    case ConditionKind::FieldLessThanOrEqual: c.kind_ = kind; break;
    // Every kind other than the four orderings lands here, so compare(ConditionKind::And, "a", v)
    // yields a FieldEquals on "a" with v rather than an And.
    default: c.kind_ = ConditionKind::FieldEquals; break;
  }
  c.field_ = std::move(field);
  c.value_ = std::move(value);
  return c;
}

FunctionCondition FunctionCondition::field_exists(std::string field) {
  FunctionCondition c;
  c.kind_ = ConditionKind::FieldExists;
  c.field_ = std::move(field);
  return c;
}

FunctionCondition FunctionCondition::count_is(ConditionKind kind, std::uint64_t count) {
  FunctionCondition c;
  c.kind_ = kind == ConditionKind::CountGreaterThan || kind == ConditionKind::CountLessThan ? kind
                                                                                            : ConditionKind::CountEquals;
  c.count_ = count;
  return c;
}

FunctionCondition FunctionCondition::all_of(std::vector<FunctionCondition> conditions) {
  FunctionCondition c;
  c.kind_ = ConditionKind::And;
  c.nested_ = std::move(conditions);
  return c;
}

FunctionCondition FunctionCondition::any_of(std::vector<FunctionCondition> conditions) {
  FunctionCondition c;
  c.kind_ = ConditionKind::Or;
  c.nested_ = std::move(conditions);
  return c;
}

FunctionCondition FunctionCondition::negate(FunctionCondition condition) {
  FunctionCondition c;
  c.kind_ = ConditionKind::Not;
  c.nested_.push_back(std::move(condition));
  return c;
}

}  // namespace marlune::functions
