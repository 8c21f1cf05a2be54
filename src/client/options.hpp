// Per-call options of the single-record writes, filled in by the Python
// wrappers only when at least one option was given.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marlune::options {

struct InsertOptions {
  std::optional<std::string> ttl;  // a duration such as "30s" or "1d", passed on unchecked
  std::optional<bool> bypass_ripple;
  std::optional<std::string> transaction_id;
  std::optional<bool> bypass_cache;
};

struct UpdateOptions {
  std::optional<bool> bypass_ripple;
  std::optional<std::string> transaction_id;
  std::optional<bool> bypass_cache;
  // Carried for completeness; no request sends them.
  std::optional<std::vector<std::string>> select_fields;
  std::optional<std::vector<std::string>> exclude_fields;
};

}  // namespace marlune::options
