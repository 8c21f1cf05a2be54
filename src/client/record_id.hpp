// Picking a record's id out of a record given as JSON, looking through the
// typed wrapper {"type": ..., "value": ...} in which the server may return a
// field.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "codec/json_value.hpp"

namespace marlune::utils {

// The member "value" of a typed wrapper (an object with both "type" and
// "value"); otherwise the value itself.
json::Value get_value(const json::Value& value);
// get_value, then its text when it is a string (numbers are not turned into text).
std::optional<std::string> get_string_value(const json::Value& value);
// The first candidate member holding text, then "id", then "_id".
std::optional<std::string> extract_record_id(const json::Value& record, std::span<const std::string> candidates);

}  // namespace marlune::utils
