// Batch insert, update and delete: many records of one collection per request.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

Endpoint batch_endpoint(http::Method method, std::string_view kind, std::string_view path_key, std::string collection,
                        std::optional<std::string> transaction_id) {
  Endpoint e{method, {"batch", std::string(kind), std::move(collection)}};
  e.path_key = path_key;
  add_text(e, "transaction_id", transaction_id);
  return e;
}

// One minimal record, {"id": id}, per id the server reports as done.
Records id_records(std::vector<std::string> ids) {
  Records records;
  records.reserve(ids.size());
  for (auto& id : ids) {
    Record r;
    r.insert_or_assign("id", types::FieldType::string(std::move(id)));
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

Task<Records> Client::batch_insert(std::string collection, Records records, std::optional<bool> bypass_ripple,
                                   std::optional<std::string> transaction_id) const {
  constexpr std::string_view key = "/api/batch/insert/";
  BatchInsertQuery body;
  body.inserts.reserve(records.size());
  for (auto& r : records) body.inserts.push_back({std::move(r), bypass_ripple});
  Endpoint e = batch_endpoint(http::Method::Post, "insert", key, std::move(collection), std::move(transaction_id));
  e.body = http_->serialize(key, body);
  auto result = co_await perform<BatchOperationResult>(std::move(e));
  if (!result) co_return error::fail(std::move(result.error()));
  co_return id_records(std::move(result->successful));
}

Task<Records> Client::batch_update(std::string collection, std::vector<std::pair<std::string, Record>> updates,
                                   std::optional<bool> bypass_ripple,
                                   std::optional<std::string> transaction_id) const {
  constexpr std::string_view key = "/api/batch/update/";
  BatchUpdateQuery body;
  body.updates.reserve(updates.size());
  for (auto& [id, r] : updates) body.updates.push_back({std::move(id), std::move(r), bypass_ripple});
  Endpoint e = batch_endpoint(http::Method::Put, "update", key, std::move(collection), std::move(transaction_id));
  e.body = http_->serialize(key, body);
  auto result = co_await perform<BatchOperationResult>(std::move(e));
  if (!result) co_return error::fail(std::move(result.error()));
  co_return id_records(std::move(result->successful));
}

Task<std::uint64_t> Client::batch_delete(std::string collection, std::vector<std::string> ids,
                                         std::optional<bool> bypass_ripple,
                                         std::optional<std::string> transaction_id) const {
  constexpr std::string_view key = "/api/batch/delete/";
  BatchDeleteQuery body;
  body.deletes.reserve(ids.size());
  for (auto& id : ids) body.deletes.push_back({std::move(id), bypass_ripple});
  Endpoint e = batch_endpoint(http::Method::Delete, "delete", key, std::move(collection), std::move(transaction_id));
  e.body = http_->serialize(key, body);
  auto result = co_await perform<BatchOperationResult>(std::move(e));
  if (!result) co_return error::fail(std::move(result.error()));
  co_return result->successful.size();
}

}  // namespace marlune::client
