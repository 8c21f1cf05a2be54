// Search and distinct-value requests and answers. The client passes every
// request value through unchanged; the server interprets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/io.hpp"
#include "codec/json_value.hpp"

namespace marlune::search {

struct SearchQuery {
  std::string query;
  std::optional<std::string> language;
  std::optional<bool> case_sensitive;
  std::optional<bool> fuzzy;
  std::optional<double> min_score;
  std::optional<std::string> fields;
  std::optional<std::string> weights;  // "field:weight,field2:weight2"
  std::optional<bool> enable_stemming;
  std::optional<bool> boost_exact;
  std::optional<std::uint32_t> max_edit_distance;
  std::optional<bool> bypass_ripple;
  std::optional<bool> bypass_cache;
  std::optional<std::uint64_t> limit;
  std::optional<std::vector<double>> vector_values;  // wire key "vector"
  std::optional<std::string> vector_field;
  std::optional<std::string> vector_metric;
  std::optional<std::uint64_t> vector_k;
  std::optional<double> vector_threshold;
  std::optional<double> text_weight;
  std::optional<double> vector_weight;
  std::optional<std::vector<std::string>> select_fields;
  std::optional<std::vector<std::string>> exclude_fields;
  std::optional<json::Value> filters;

  static SearchQuery make(std::string query);
  // Sets the query vector (replacing any earlier one) and returns the query.
  SearchQuery vector(std::vector<double> values) &&;
};

struct SearchResult {
  json::Value record;
  double score = 0;
  std::vector<std::string> matched_fields;
};

struct SearchResponse {
  std::vector<SearchResult> results;
  std::uint64_t total = 0;
  std::uint64_t execution_time_ms = 0;
};

struct DistinctValuesQuery {
  std::optional<json::Value> filter_value;  // wire key "filter"
  std::optional<bool> bypass_ripple;
  std::optional<bool> bypass_cache;

  // Sets the filter (replacing any earlier one) and returns the query.
  DistinctValuesQuery filter(json::Value value) &&;
};

struct DistinctValuesResponse {
  std::string collection;
  std::string field;
  std::vector<json::Value> values;
  std::uint64_t count = 0;
};

}  // namespace marlune::search
