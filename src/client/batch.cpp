// Batch insert, update and delete: many records of one collection per request.
#include "client/operation.hpp"

namespace marlune::client {
namespace {

// The three batch routes differ in method, path family and body; the answer
// is the same list of ids done (and of failures, which are dropped).
struct BatchRoute {
  // The HTTP method of the batch request.
  http::Method method;
  // The path segment after "batch" that names the operation; batch_endpoint places the collection
  // after it.
  std::string_view kind;
  std::string_view path_key;
};
// One route per operation: insert is a POST, update a PUT and delete a DELETE.
constexpr BatchRoute kInsert{http::Method::Post, "insert", "/api/batch/insert/"};
constexpr BatchRoute kUpdate{http::Method::Put, "update", "/api/batch/update/"};
constexpr BatchRoute kDelete{http::Method::Delete, "delete", "/api/batch/delete/"};

// Builds the request from the segments batch, kind and collection, with a Record answer; the
// transaction id becomes a query pair only when one is given, and the body is encoded by the
// client's transport.
template <class Body>
Endpoint batch_endpoint(const http::HttpClient& http, const BatchRoute& route, std::string collection,
                        std::optional<std::string> transaction_id, const Body& body) {
  Endpoint e = endpoint(route.method, {"batch", std::string(route.kind), std::move(collection)}, Answer::Record,
                        route.path_key);
  add_text(e, "transaction_id", transaction_id);
  set_body(e, http, body);
  return e;
}

// One minimal record, {"id": id}, per id the server reports as done.
Result<Records> id_records(Result<BatchOperationResult> result) {
  // An error result is passed on as it is, with no records.
  if (!result) return error::fail(std::move(result.error()));
  Records records;
  // For example, three ids done give three records, each holding only its id as a string field.
  records.reserve(result->successful.size());
  for (auto& id : result->successful) {
    Record r;
    r.insert_or_assign("id", types::FieldType::string(std::move(id)));
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

// Each record becomes one insert item carrying the same bypass_ripple flag; the records are moved
// into the body.
Task<Records> Client::batch_insert(std::string collection, Records records, std::optional<bool> bypass_ripple,
                                   std::optional<std::string> transaction_id) const {
  BatchInsertQuery body;
  body.inserts.reserve(records.size());
  for (auto& r : records) body.inserts.push_back({std::move(r), bypass_ripple});
  auto e = batch_endpoint(*http_, kInsert, std::move(collection), std::move(transaction_id), body);
  // The answer is the done ids as minimal records, not the stored records themselves.
  co_return id_records(co_await perform<BatchOperationResult>(std::move(e)));
}

Task<Records> Client::batch_update(std::string collection, std::vector<std::pair<std::string, Record>> updates,
                                   std::optional<bool> bypass_ripple,
                                   std::optional<std::string> transaction_id) const {
  BatchUpdateQuery body;
  body.updates.reserve(updates.size());
  // Each (id, record) pair becomes one update item with the shared flag.
  for (auto& [id, r] : updates) body.updates.push_back({std::move(id), std::move(r), bypass_ripple});
  auto e = batch_endpoint(*http_, kUpdate, std::move(collection), std::move(transaction_id), body);
  co_return id_records(co_await perform<BatchOperationResult>(std::move(e)));
}

Task<std::uint64_t> Client::batch_delete(std::string collection, std::vector<std::string> ids,
                                         std::optional<bool> bypass_ripple,
                                         std::optional<std::string> transaction_id) const {
  BatchDeleteQuery body;
  body.deletes.reserve(ids.size());
  for (auto& id : ids) body.deletes.push_back({std::move(id), bypass_ripple});
  auto e = batch_endpoint(*http_, kDelete, std::move(collection), std::move(transaction_id), body);
  // Delete reports only a count, so the ids are not wrapped in records.
  auto result = co_await perform<BatchOperationResult>(std::move(e));
  if (!result) co_return error::fail(std::move(result.error()));
  // This counts only the ids the server lists as done: five ids sent with two not done give 3.
  co_return result->successful.size();
}

}  // namespace marlune::client
