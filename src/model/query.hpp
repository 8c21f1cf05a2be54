// Find options: which records, in what order, how many, joined with what and
// which fields come back. Filter, sort and join are the server's business and
// are carried as free JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/io.hpp"
#include "codec/json_value.hpp"

namespace marlune::types {

struct Query {
  std::optional<json::Value> filter;
  std::optional<json::Value> sort;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> skip;
  std::optional<json::Value> join;
  std::optional<bool> bypass_cache;
  std::optional<std::vector<std::string>> select_fields;
  std::optional<std::vector<std::string>> exclude_fields;
  std::optional<bool> bypass_ripple;

  friend bool operator==(const Query&, const Query&) = default;
};

}  // namespace marlune::types
