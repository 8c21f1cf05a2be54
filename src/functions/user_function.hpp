// A stored function (a "script" to Python callers), its declared parameters,
// and the result and statistics of one run.
//
// Reading and writing go through the codec entry points (codec/io.hpp),
// instantiated for these types only, JSON only:
//   codec::from_json<UserFunction>, codec::from_json<std::vector<UserFunction>>,
//   codec::to_json<UserFunction> / write_json (request bodies),
//   codec::to_value<UserFunction>, codec::to_value<std::vector<UserFunction>>,
//   codec::from_json<FunctionResult>, and stats_to_value below;
//   codec::from_json / to_json / to_value of Function and FunctionCondition.
// A copy is deep: every member is a value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/json_value.hpp"
#include "functions/stage.hpp"
#include "model/field_type.hpp"
#include "model/scalars.hpp"

namespace marlune::functions {

struct ParameterDefinition {
  // Read when present, never written: the parameter's name is its key in
  // UserFunction::parameters, and this stays apart from it.
  std::string name;
  bool required = false;
  std::optional<types::FieldType> default_value;  // "default"; a JSON null reads as none
  std::optional<std::string> description;
  friend bool operator==(const ParameterDefinition&, const ParameterDefinition&) = default;
};

struct UserFunction {
  std::optional<std::string> id;
  std::string label;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::map<std::string, ParameterDefinition> parameters;
  StageList functions;
  std::vector<std::string> tags;
  // Filled only by reading; neither writer sends them back.
  std::optional<types::DateTime> created_at;
  std::optional<types::DateTime> updated_at;
  std::optional<std::string> http_method;
  std::optional<std::string> http_path;
  friend bool operator==(const UserFunction&, const UserFunction&) = default;
};

// A count the server reports. Its own type only so that a bad one is named
// "usize" in reader messages; it converts to and from a u64.
struct Count {
  std::uint64_t value = 0;
  constexpr Count() = default;
  constexpr Count(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
};

// Milliseconds, up to 128 bits as the server may report them.
struct Millis {
  unsigned __int128 value = 0;
  friend bool operator==(const Millis&, const Millis&) = default;
};

struct StageStats {
  std::string stage;
  Count input_count;
  Count output_count;
  Millis execution_time_ms;
};

struct FunctionStats {
  Count input_count;
  Count output_count;
  Millis execution_time_ms;
  Count stages_executed;
  std::vector<StageStats> stage_stats;
};

struct FunctionResult {
  std::vector<types::Record> records;
  FunctionStats stats;
};

// The statistics as a JSON value (keys sorted). A time beyond 64 bits has no
// JSON integer here: the whole write fails with "number out of range".
codec::Result<json::Value> stats_to_value(const FunctionStats& stats);

}  // namespace marlune::functions
