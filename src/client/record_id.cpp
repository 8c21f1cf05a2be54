/*
 * Reaches through one typed wrapper {"type": ..., "value": ...} to a field's plain value, and
 * takes a record's id from the first member whose unwrapped value is a string, trying the caller's
 * candidates before "id" and "_id".
 */
#include "client/record_id.hpp"

namespace marlune::utils {
namespace {

const json::Value& unwrapped(const json::Value& value) {
  if (value.is_object()) {
    const auto& object = value.as_object();
    // Both keys must be present, and only one level is removed, so a wrapper nested inside a
    // wrapper comes back as the inner wrapper.
    if (object.find("type")) {
      if (const json::Value* inner = object.find("value")) return *inner;
    }
  }
  return value;
}

std::optional<std::string> member_text(const json::Object& object, std::string_view name) {
  const json::Value* member = object.find(name);
  if (!member) return std::nullopt;
  const json::Value& value = unwrapped(*member);
  if (!value.is_string()) return std::nullopt;
  return value.as_string();
}

}  // namespace

json::Value get_value(const json::Value& value) { return unwrapped(value); }

std::optional<std::string> get_string_value(const json::Value& value) {
  const json::Value& inner = unwrapped(value);
  if (!inner.is_string()) return std::nullopt;
  return inner.as_string();
}

std::optional<std::string> extract_record_id(const json::Value& record, std::span<const std::string> candidates) {
  if (!record.is_object()) return std::nullopt;
  const auto& object = record.as_object();
  for (const auto& name : candidates)
    if (auto id = member_text(object, name)) return id;
  // Reached only when no candidate held text; a numeric id, as in {"id": 7}, is passed over and
  // can end in nullopt.
  for (std::string_view name : {"id", "_id"})
    if (auto id = member_text(object, name)) return id;
  return std::nullopt;
}

}  // namespace marlune::utils
