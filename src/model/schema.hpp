// Collection schemas and index definitions. The client carries what the
// caller or the server supplies (field type names, bounds, patterns, index
// settings) without checking it, filling in the defaults below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/io.hpp"
#include "codec/json_value.hpp"
#include "model/field_type.hpp"

namespace marlune::schema {

enum class VectorIndexAlgorithm : std::uint8_t { Flat, Hnsw, Ivf };
enum class DistanceMetric : std::uint8_t { Cosine, Euclidean, DotProduct };

std::string default_language();  // "english"

struct TextIndex {
  std::string language = default_language();
  std::optional<std::string> analyzer;
  friend bool operator==(const TextIndex&, const TextIndex&) = default;
};

struct VectorIndex {
  VectorIndexAlgorithm algorithm = VectorIndexAlgorithm::Flat;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::uint64_t m = 16;
  std::uint64_t ef_construction = 200;
  friend bool operator==(const VectorIndex&, const VectorIndex&) = default;
};

struct BTreeIndex {
  friend bool operator==(const BTreeIndex&, const BTreeIndex&) = default;
};
struct HashIndex {
  friend bool operator==(const HashIndex&, const HashIndex&) = default;
};

// Written with its kind under "type": "text", "vector", "btree" or "hash".
struct IndexConfig {
  std::variant<TextIndex, VectorIndex, BTreeIndex, HashIndex> kind;
  friend bool operator==(const IndexConfig&, const IndexConfig&) = default;
};

struct FieldTypeSchema {
  std::string field_type;
  std::optional<types::FieldType> default_value;  // wire key "default"
  bool unique = false;
  bool required = false;
  std::vector<types::FieldType> enums;
  std::optional<types::FieldType> max;
  std::optional<types::FieldType> min;
  std::optional<std::string> regex;
  std::optional<IndexConfig> index;
  friend bool operator==(const FieldTypeSchema&, const FieldTypeSchema&) = default;
};

struct Schema {
  std::map<std::string, FieldTypeSchema> fields;
  std::uint32_t version = 0;
  types::DateTime created_at;
  types::DateTime last_modified;
  bool bypass_ripple = false;

  // A fresh schema for a new collection: version 1, both times now,
  // bypass_ripple on. (A read schema without these keys defaults differently.)
  static Schema make_default();

  friend bool operator==(const Schema&, const Schema&) = default;
};

struct CollectionMetadata {
  Schema collection;
  json::Value analytics;
  friend bool operator==(const CollectionMetadata&, const CollectionMetadata&) = default;
};

}  // namespace marlune::schema
