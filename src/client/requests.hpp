// Bodies and answers that only the client's operations exchange with the
// server. Each is described once (requests.cpp) for every format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/json_value.hpp"
#include "model/field_type.hpp"

namespace marlune::client {

struct UpdateWithActionBody {
  std::string field;
  types::FieldType value;
};

// (action, field, value); a sequence is sent as a bare list of these.
using ActionEntry = std::tuple<std::string, std::string, types::FieldType>;
using ActionSequence = std::vector<ActionEntry>;

struct BatchInsertItem {
  types::Record data;
  std::optional<bool> bypass_ripple;
};
struct BatchUpdateItem {
  std::string id;
  types::Record data;
  std::optional<bool> bypass_ripple;
};
struct BatchDeleteItem {
  std::string id;
  std::optional<bool> bypass_ripple;
};
struct BatchInsertQuery {
  std::vector<BatchInsertItem> inserts;
};
struct BatchUpdateQuery {
  std::vector<BatchUpdateItem> updates;
};
struct BatchDeleteQuery {
  std::vector<BatchDeleteItem> deletes;
};
struct BatchOperationResult {
  std::vector<std::string> successful;
  std::vector<json::Value> failed;
};

struct CollectionsResponse {
  std::vector<std::string> collections;
};

struct KvSetRequest {
  json::Value value;
  std::optional<std::string> ttl;
};
struct KvFindRequest {
  std::optional<std::string> pattern;
  bool include_expired = false;
};
struct KvKeysRequest {  // the batch get and batch delete bodies
  std::vector<std::string> keys;
};
struct KvBatchSetRequest {
  std::vector<std::string> keys;
  std::vector<types::Record> values;
  std::optional<std::int64_t> ttl;
};
struct KvGetResponse {
  std::optional<json::Value> value;
};
// (key, flag) as the batch write and delete answer them.
using KeyFlag = std::tuple<std::string, bool>;

// A member of a small answer that the server may leave out or send in another
// kind: either reads as no value, never as a failure of the whole answer.
template <class T>
struct Lenient {
  std::optional<T> value;
};

// The answers of the restores and of a begin. Each is read only from an
// object: any other answer holds none of its members.
struct RestoreCollectionAnswer {
  Lenient<std::uint64_t> records_restored;
};
struct RestoreRecordAnswer {
  Lenient<bool> restored;
};
struct BeginTransactionAnswer {
  Lenient<std::string> transaction_id;
};

// An answer of one of these kinds, or the empty answer when it is no object.
template <class T>
T read_lenient_answer(const json::Value& answer);

struct BeginTransactionRequest {
  std::string isolation_level;
};
struct SavepointRequest {
  std::string name;
};

}  // namespace marlune::client
