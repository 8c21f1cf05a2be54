// Rows of Client's batch methods, with their bodies: many records in one
// request, converted at the call so that a bad one raises before anything is sent.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "methods/async_methods.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "methods/outcomes.hpp"
#include "methods/params.hpp"
#include "py/methods.hpp"

namespace marlune::python {

using py::Ref;
using namespace py::kind;

namespace {

using client::Records;
using types::Record;
using namespace row_params;

using IdAndFields = TupleOf<Text, Dict>;

// Converts each dict to a Record in list order and stops at the first that fails; that
// conversion's pending Python error is what the method call then raises, and no partial Records
// are kept. An empty list gives empty Records, and a request with no records is still sent.
py::Result<Records> records_of(const std::vector<Ref>& dicts) {
  Records records;
  // Reserving the size up front means the loop below never reallocates, since there is at most one
  // Record per dict.
  records.reserve(dicts.size());
  for (const Ref& dict : dicts) {
    auto record = dict_to_record(dict.get());
    if (!record) return py::raised();
    records.push_back(std::move(*record));
  }
  return records;
}

// This coroutine holds only values that were already converted, so it needs no GIL and no Python
// objects once it has started. A failure becomes RateLimitError or a RuntimeError carrying the
// row's context text. A success becomes one result per record, built by records_result.
Body batch_insert_body(std::string_view context, client::Client client, std::string collection, Records records,
                       std::optional<bool> bypass_ripple, std::optional<std::string> transaction_id) {
  auto inserted =
      co_await client.batch_insert(std::move(collection), std::move(records), bypass_ripple, std::move(transaction_id));
  // With the context "Batch insert failed", a non-rate-limit error is raised as
  // RuntimeError("Batch insert failed: " followed by the error's text).
  if (!inserted) co_return failed(context, inserted.error());
  co_return records_result(std::move(*inserted));
}

// This is the row's body, so it runs inside the method call while the record dicts are still
// alive. It returns py::Result<Body> so that a dict that cannot be converted makes the call itself
// raise, before any awaitable or request exists.
py::Result<Body> batch_insert(std::string_view context, client::Client client, std::string collection,
                              std::vector<Ref> records, std::optional<bool> bypass_ripple,
                              std::optional<std::string> transaction_id) {
  auto converted = records_of(records);
  if (!converted) return py::raised();
  // The converted Records are moved into the coroutine's parameters, so the Python list and its
  // dicts may change after the call without affecting what is sent.
  return batch_insert_body(context, std::move(client), std::move(collection), std::move(*converted), bypass_ripple,
                           std::move(transaction_id));
}

Body batch_update_body(std::string_view context, client::Client client, std::string collection,
                       std::vector<std::pair<std::string, Record>> updates, std::optional<bool> bypass_ripple,
                       std::optional<std::string> transaction_id) {
  auto updated =
      co_await client.batch_update(std::move(collection), std::move(updates), bypass_ripple, std::move(transaction_id));
  if (!updated) co_return failed(context, updated.error());
  co_return records_result(std::move(*updated));
}

// Each (id, fields) tuple has already been matched as text plus dict by the row's
// ListOf<IdAndFields> parameter. Only the fields still need converting here.
py::Result<Body> batch_update(std::string_view context, client::Client client, std::string collection,
                              std::vector<IdAndFields::Value> updates, std::optional<bool> bypass_ripple,
                              std::optional<std::string> transaction_id) {
  std::vector<std::pair<std::string, Record>> pairs;
  pairs.reserve(updates.size());
  // Pairs keep the order of the list, and an id that appears twice is passed on twice; the server
  // decides what a repeated id does.
  for (auto& [id, fields] : updates) {
    auto converted = dict_to_record(fields.get());
    if (!converted) return py::raised();
    // The id string is moved out of the extracted tuple, which is not read again after this loop.
    pairs.emplace_back(std::move(id), std::move(*converted));
  }
  return batch_update_body(context, std::move(client), std::move(collection), std::move(pairs), bypass_ripple,
                           std::move(transaction_id));
}

// Plain strings need no conversion at the call, so this row returns Body directly rather than
// py::Result<Body>. Its result is the count the server reports, made into a Python int by
// count_result.
Body batch_delete(std::string_view context, client::Client client, std::string collection,
                  std::vector<std::string> ids, std::optional<bool> bypass_ripple,
                  std::optional<std::string> transaction_id) {
  auto deleted =
      co_await client.batch_delete(std::move(collection), std::move(ids), bypass_ripple, std::move(transaction_id));
  if (!deleted) co_return failed(context, deleted.error());
  co_return count_result(*deleted);
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto methods = std::tuple{
    async_method<ClientOwner>("batch_insert", "Batch insert failed",
                              "Inserts the records in one request; one {\"id\": ...} dict per record inserted.",
                              &batch_insert, collection, py::param<ListOf<Dict>>("records"), bypass_ripple,
                              transaction_id),
    async_method<ClientOwner>("batch_update", "Batch update failed",
                              "Applies (id, fields) pairs in one request; one {\"id\": ...} dict per record updated.",
                              &batch_update, collection, py::param<ListOf<IdAndFields>>("updates"), bypass_ripple,
                              transaction_id),
    async_method<ClientOwner>("batch_delete", "Batch delete failed",
                              "Deletes the records of those ids in one request; the number deleted.", &batch_delete,
                              collection, py::param<ListOf<Text>>("ids"), bypass_ripple, transaction_id),
};

}  // namespace

// Builds the PyMethodDef array from the three rows of `methods`, each with the entry point, flags
// and text signature that its AsyncRow produces.
PyMethodDef* batch_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
